#include "libquenlit/bencode.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/utils.h"
#include "support/tempdir.h"

using quenlit_test::TempDirTest;

namespace {

// Owns a tree for the length of a test.
struct Tree {
    ql_benc v{};
    ~Tree() { ql_bencFree(&v); }
};

// Parses `text` from a heap buffer of exactly its size, so that a read past the end is caught
// by the sanitizers.
int parse(const std::string& text, ql_benc* v, size_t* stopOffset = nullptr) {
    auto copy = std::make_unique<uint8_t[]>(text.size());
    std::copy(text.begin(), text.end(), copy.get());
    const uint8_t* stop = nullptr;
    int err = ql_bencParse(copy.get(), copy.get() + text.size(), v, &stop);
    if (stopOffset != nullptr) *stopOffset = size_t(stop - copy.get());
    return err;
}

std::string keyOf(const ql_benc* dict, int pair) {
    const ql_benc& key = dict->container.children[pair * 2];
    return std::string(key.string.bytes, size_t(key.string.len));
}

}  // namespace

TEST(Bencode, ParseResults) {
    struct Case {
        std::string in;
        int result;
        std::string saved;  // the tree written back, for result 0
    } cases[] = {
        {"i-3e", 0, "i-3e"},
        {"i03e", EILSEQ, ""},
        {"i0e", 0, "i0e"},
        {"i00e", 0, "i0e"},
        {"ie", 0, "i0e"},
        {"i+5e", 0, "i5e"},
        {"i 7e", 0, "i7e"},
        {"i-0e", 0, "i0e"},
        {"i e", EILSEQ, ""},
        {"i-e", EILSEQ, ""},
        {"i1xe", EILSEQ, ""},
        {"i12", EILSEQ, ""},
        {"i9223372036854775807e", 0, "i9223372036854775807e"},
        {"i-9223372036854775808e", 0, "i-9223372036854775808e"},
        {"i9223372036854775808e", EILSEQ, ""},
        {"i-9223372036854775809e", EILSEQ, ""},
        {"i99999999999999999999999999e", EILSEQ, ""},
        {"4:spam", 0, "4:spam"},
        {"5:spam", EILSEQ, ""},
        {"0:", 0, "0:"},
        {"4spam", EILSEQ, ""},
        {"4", EILSEQ, ""},
        {"4294967295:x", EILSEQ, ""},
        {"4294967296:x", EILSEQ, ""},
        {"2147483648:x", EILSEQ, ""},
        {"18446744073709551617:x", EILSEQ, ""},
        {std::string("3:a\0b", 5), 0, std::string("3:a\0b", 5)},
        {"d3:fooi1ee", 0, "d3:fooi1ee"},
        {"di1ei2ee", EILSEQ, ""},
        {"d3:fooe", EILSEQ, ""},
        {"dlee", EILSEQ, ""},
        {"dde", EILSEQ, ""},
        {"d1:ad1:bleee", 0, "d1:ad1:bleee"},
        {"l", 1, ""},
        {"", 1, ""},
        {"   ", 1, ""},
        {"li1e", 1, ""},
        {"d3:foo", 1, ""},
        {"e", EILSEQ, ""},
        // Only bytes before the value are skipped: inside a container every byte is bencode.
        {" \ni1e", 0, "i1e"},
        {"l i1e i2e e", EILSEQ, ""},
        {"d1:ax1:bi1ee", EILSEQ, ""},
        {"lllleeee", 0, "lllleeee"},
        {"d1:b1:x1:a1:ye", 0, "d1:a1:y1:b1:xe"},
    };
    for (const auto& c : cases) {
        Tree t;
        EXPECT_EQ(parse(c.in, &t.v), c.result) << c.in;
        if (c.result == 0) {
            EXPECT_EQ(ql_bencSave(&t.v), c.saved) << c.in;
        }
    }
}

TEST(Bencode, StopPointsPastTheValue) {
    struct Case {
        std::string in;
        size_t stop;
    } cases[] = {
        {"i1e junk", 3},
        {"4:spamxyz", 6},
        {"li1eexyz", 5},
        {"  d1:ai1ee", 10},
    };
    for (const auto& c : cases) {
        Tree t;
        size_t stop = 0;
        ASSERT_EQ(parse(c.in, &t.v, &stop), 0) << c.in;
        EXPECT_EQ(stop, c.stop) << c.in;
    }
    Tree t;
    ASSERT_EQ(parse("i1e junk", &t.v), 0);
    EXPECT_EQ(t.v.type, QL_TYPE_INT);
    EXPECT_EQ(t.v.integer, 1);
}

TEST(Bencode, LoadFreesThePartialTree) {
    ql_benc v;
    const char text[] = "d3:fool4:spam";
    EXPECT_EQ(ql_bencLoad(text, sizeof text - 1, &v, nullptr), 1);
    EXPECT_EQ(v.type, 0);
    EXPECT_EQ(ql_bencLoad("d3:fooe", 7, &v, nullptr), EILSEQ);
    EXPECT_EQ(v.type, 0);
    const uint8_t* stop = nullptr;
    ASSERT_EQ(ql_bencLoad("l4:spami42ee", 12, &v, &stop), 0);
    ASSERT_EQ(ql_bencListSize(&v), 2);
    EXPECT_EQ(std::string(ql_bencListChild(&v, 0)->string.bytes), "spam");
    EXPECT_EQ(ql_bencListChild(&v, 1)->integer, 42);
    EXPECT_EQ(ql_bencListChild(&v, 2), nullptr);
    ql_bencFree(&v);
    EXPECT_EQ(v.type, 0);
}

TEST(Bencode, BuildAndRoundTrip) {
    Tree t;
    ql_bencInitDict(&t.v, 4);
    ql_bencDictAddInt(&t.v, "zeta", -12);
    ql_bencDictAddStr(&t.v, "name", "quenlit");
    ql_bencDictAddDouble(&t.v, "ratio", 0.5);
    ql_benc* list = ql_bencDictAddList(&t.v, "list", 2);
    for (int i = 0; i < 20; ++i)
        ql_bencListAddInt(list, i);
    ql_bencListAddStr(list, "x");
    ql_benc* inner = ql_bencListAddDict(list, 1);
    ql_bencDictAddKey(inner, "a\0b", 3);
    ql_bencListAddList(list, 0);
    ql_bencInitStr(ql_bencListAdd(list), "\xff\0\x01", 3);
    ql_bencDictAddDict(&t.v, "empty", 0);

    std::string text = ql_bencSave(&t.v);
    EXPECT_EQ(text.substr(0, 28), "d5:emptyde4:listli0ei1ei2ei3");
    EXPECT_NE(text.find("5:ratio8:0.500000"), std::string::npos);
    EXPECT_NE(text.find(std::string("d3:a\0bi0ee", 10)), std::string::npos);

    Tree back;
    ASSERT_EQ(parse(text, &back.v), 0);
    EXPECT_EQ(ql_bencSave(&back.v), text);
}

TEST(Bencode, DictionaryKeysAreSortedOnWrite) {
    Tree t;
    ql_bencInitDict(&t.v, 0);
    ql_bencDictAddInt(&t.v, "b", 2);
    ql_bencDictAddInt(&t.v, "a", 1);
    ql_bencDictAddInt(&t.v, "ab", 3);
    EXPECT_EQ(ql_bencSave(&t.v), "d1:ai1e2:abi3e1:bi2ee");
    EXPECT_EQ(keyOf(&t.v, 0), "b");  // storage keeps the insertion order

    // Containers inside a dictionary do not disturb the order of the keys after them.
    Tree nested;
    ASSERT_EQ(parse("d1:dli1ee1:cd1:zle1:yi0ee1:bi2e1:ali3eee", &nested.v), 0);
    EXPECT_EQ(ql_bencSave(&nested.v), "d1:ali3ee1:bi2e1:cd1:yi0e1:zlee1:dli1eee");

    // Keys equal as text keep their storage order, so that writing again gives the same text.
    Tree twins;
    ql_bencInitDict(&twins.v, 0);
    std::string expected = "d";
    for (int i = 0; i < 40; ++i) {
        ql_bencInitInt(ql_bencDictAddKey(&twins.v, i % 2 ? "k\0" : "k", 1 + i % 2), i);
        expected += (i % 2 ? std::string("2:k\0", 4) : "1:k") + "i" + std::to_string(i) + "e";
    }
    EXPECT_EQ(ql_bencSave(&twins.v), expected + "e");
}

TEST(Bencode, DictRemoveMovesTheLastPair) {
    Tree t;
    ql_bencInitDict(&t.v, 3);
    ql_bencDictAddStr(&t.v, "first", "1");
    ql_bencDictAddInt(&t.v, "second", 2);
    ql_bencDictAddInt(&t.v, "third", 3);
    EXPECT_FALSE(ql_bencDictRemove(&t.v, "fourth"));
    EXPECT_TRUE(ql_bencDictRemove(&t.v, "first"));
    ASSERT_EQ(t.v.container.count, 4);
    EXPECT_EQ(keyOf(&t.v, 0), "third");
    EXPECT_EQ(keyOf(&t.v, 1), "second");
    EXPECT_EQ(ql_bencDictFind(&t.v, "first"), nullptr);
    EXPECT_TRUE(ql_bencDictRemove(&t.v, "second"));
    EXPECT_TRUE(ql_bencDictRemove(&t.v, "third"));
    EXPECT_EQ(t.v.container.count, 0);
    EXPECT_FALSE(ql_bencDictRemove(&t.v, "third"));
    ql_benc notDict;
    ql_bencInitInt(&notDict, 1);
    EXPECT_FALSE(ql_bencDictRemove(&notDict, "x"));
}

TEST(Bencode, RoomGrowsInStepsOfEight) {
    Tree list;
    ql_bencInitList(&list.v, 3);
    EXPECT_EQ(list.v.container.room, 8);
    for (int i = 0; i < 9; ++i)
        ql_bencListAdd(&list.v);
    EXPECT_EQ(list.v.container.room, 16);
    EXPECT_EQ(ql_bencListSize(&list.v), 9);

    Tree dict;
    ql_bencInitDict(&dict.v, 5);
    EXPECT_EQ(dict.v.container.room, 16);
    Tree empty;
    ql_bencInitList(&empty.v, 0);
    EXPECT_EQ(empty.v.container.room, 0);
    EXPECT_EQ(empty.v.container.children, nullptr);
}

TEST(Bencode, TypedLookups) {
    Tree t;
    ql_bencInitDict(&t.v, 5);
    ql_bencDictAddInt(&t.v, "int", -7);
    ql_bencInitStr(ql_bencDictAdd(&t.v, "raw"), "a\0b", 3);
    ql_bencListAddInt(ql_bencDictAddList(&t.v, "list", 1), 1);
    ql_bencDictAddInt(ql_bencDictAddDict(&t.v, "dict", 1), "x", 1);
    ql_bencInitStr(ql_bencDictAdd(&t.v, "null"), nullptr, 0);

    int64_t n = 99;
    EXPECT_TRUE(ql_bencDictFindInt(&t.v, "int", &n));
    EXPECT_EQ(n, -7);
    n = 99;
    EXPECT_FALSE(ql_bencDictFindInt(&t.v, "raw", &n));
    EXPECT_FALSE(ql_bencDictFindInt(&t.v, "missing", &n));
    EXPECT_EQ(n, 99);

    const uint8_t* bytes = nullptr;
    size_t len = 0;
    EXPECT_TRUE(ql_bencDictFindRaw(&t.v, "raw", &bytes, &len));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), len), std::string("a\0b", 3));
    const char* text = nullptr;
    EXPECT_TRUE(ql_bencDictFindStr(&t.v, "null", &text));
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(ql_bencDictFindStr(&t.v, "int", &text));

    ql_benc* found = nullptr;
    EXPECT_TRUE(ql_bencDictFindList(&t.v, "list", &found));
    EXPECT_EQ(ql_bencListSize(found), 1);
    EXPECT_FALSE(ql_bencDictFindList(&t.v, "dict", &found));
    EXPECT_TRUE(ql_bencDictFindDict(&t.v, "dict", &found));
    EXPECT_TRUE(ql_bencDictFindInt(found, "x", &n));
    EXPECT_EQ(ql_bencDictFindType(&t.v, "dict", QL_TYPE_LIST), nullptr);
    EXPECT_NE(ql_bencDictFindType(&t.v, "dict", QL_TYPE_DICT), nullptr);

    EXPECT_EQ(ql_bencDictFind(nullptr, "int"), nullptr);
    EXPECT_EQ(ql_bencDictFind(found, nullptr), nullptr);
    EXPECT_EQ(ql_bencDictFind(ql_bencDictFind(&t.v, "list"), "x"), nullptr);
    EXPECT_EQ(ql_bencListSize(&t.v), 0);
    EXPECT_EQ(ql_bencListChild(&t.v, 0), nullptr);
    EXPECT_EQ(ql_bencListAdd(&t.v), nullptr);
    EXPECT_EQ(ql_bencDictAdd(ql_bencDictFind(&t.v, "list"), "x"), nullptr);
}

TEST(Bencode, TrailingKeyWithoutValueIsNotFound) {
    Tree t;
    ASSERT_EQ(parse("d1:ai1e1:b", &t.v), 1);
    ASSERT_EQ(t.v.container.count, 3);
    EXPECT_NE(ql_bencDictFind(&t.v, "a"), nullptr);
    EXPECT_EQ(ql_bencDictFind(&t.v, "b"), nullptr);
    EXPECT_EQ(ql_bencSave(&t.v), "d1:ai1ee");
}

TEST(Bencode, WalkerOrderAndInvalidNodes) {
    Tree t;
    ASSERT_EQ(parse("d1:bli1ee1:ad1:c0:ee", &t.v), 0);
    ql_benc* typeless = ql_bencListAdd(ql_bencDictFind(&t.v, "b"));
    typeless->type = 0;

    std::string trace;
    ql_bencWalkFuncs funcs = {
        [](const ql_benc* v, void* u) { *static_cast<std::string*>(u) += "i" + std::to_string(v->integer); },
        [](const ql_benc* v, void* u) {
            *static_cast<std::string*>(u) += "s" + std::string(v->string.bytes);
        },
        [](const ql_benc*, void* u) { *static_cast<std::string*>(u) += "{"; },
        [](const ql_benc*, void* u) { *static_cast<std::string*>(u) += "["; },
        [](const ql_benc*, void* u) { *static_cast<std::string*>(u) += "}"; },
    };
    ql_setMessageLevel(QL_MSG_ERR);
    ql_setMessageQueuing(true);
    ql_bencWalk(&t.v, &funcs, &trace);
    ql_setMessageQueuing(false);
    EXPECT_EQ(trace, "{sa{scs}sb[i1}}");
    auto messages = ql_getQueuedMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Invalid metadata");
    EXPECT_EQ(messages[0].level, QL_MSG_ERR);
    ql_setMessageLevel(0);
}

// Nesting is accepted up to the limit, and refused beyond it, however deep.
TEST(Bencode, NestingIsBounded) {
    constexpr size_t kDepth = QL_BENC_MAX_DEPTH;
    std::string open(kDepth, 'l');
    Tree unfinished;
    EXPECT_EQ(parse(open, &unfinished.v), 1);

    std::string text = open + std::string(kDepth, 'e');
    Tree t;
    ASSERT_EQ(parse(text, &t.v), 0);
    EXPECT_EQ(ql_bencSave(&t.v), text);

    Tree dicts;
    std::string nested;
    for (size_t i = 0; i < kDepth; ++i)
        nested += "d1:k";
    EXPECT_EQ(parse(nested + "i1e" + std::string(kDepth, 'e'), &dicts.v), 0);

    for (size_t depth : {kDepth + 1, size_t(100000)}) {
        Tree deeper;
        EXPECT_EQ(parse(std::string(depth, 'l') + std::string(depth, 'e'), &deeper.v), EILSEQ) << depth;
    }
}

TEST(Bencode, EveryTruncationFails) {
    const std::string text =
        "d4:infod6:lengthi1024e4:name5:a.txt6:pieces20:01234567890123456789e8:url-listl0:ee";
    Tree whole;
    ASSERT_EQ(parse(text, &whole.v), 0);
    for (size_t len = 0; len < text.size(); ++len) {
        Tree t;
        int err = parse(text.substr(0, len), &t.v);
        EXPECT_TRUE(err == 1 || err == EILSEQ) << len << ": " << err;
    }
}

TEST(Bencode, RandomInputNeverBreaksTheParser) {
    std::mt19937 random(20261222);
    const std::string alphabet = "ilde0123456789:- xe";
    for (int round = 0; round < 20000; ++round) {
        std::string text(random() % 48, ' ');
        for (char& c : text)
            c = round % 4 == 0 ? char(random()) : alphabet[random() % alphabet.size()];
        Tree t;
        int err = parse(text, &t.v);
        ASSERT_TRUE(err == 0 || err == 1 || err == EILSEQ) << text;
        if (err != 0) continue;
        std::string saved = ql_bencSave(&t.v);
        Tree back;
        ASSERT_EQ(parse(saved, &back.v), 0) << text;
        EXPECT_EQ(ql_bencSave(&back.v), saved) << text;
    }
}

using BencodeFile = TempDirTest;

TEST_F(BencodeFile, SaveReplacesTheFileWhole) {
    Tree t;
    ql_bencInitDict(&t.v, 1);
    ql_bencDictAddStr(&t.v, "key", "value");
    std::string path = dir.write("resume.benc", "old contents that are longer than the new ones");
    ASSERT_EQ(ql_bencSaveFile(path.c_str(), &t.v), 0);
    std::vector<uint8_t> contents;
    ASSERT_TRUE(ql_loadFile(path.c_str(), contents));
    EXPECT_EQ(std::string(contents.begin(), contents.end()), "d3:key5:valuee");

    ASSERT_EQ(ql_bencSaveJSONFile(path.c_str(), &t.v), 0);
    ASSERT_TRUE(ql_loadFile(path.c_str(), contents));
    EXPECT_EQ(std::string(contents.begin(), contents.end()), "{\n    \"key\": \"value\"\n}\n");

    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.exists();
    EXPECT_EQ(files, 1u);  // no temporary file is left behind
}

TEST_F(BencodeFile, SavingWhatTheFileHoldsLeavesItAlone) {
    Tree t;
    ql_bencInitDict(&t.v, 1);
    ql_bencDictAddStr(&t.v, "key", "value");
    const std::string path = dir.write("resume.benc", "d3:key5:valuee");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(ql_bencSaveFile(path.c_str(), &t.v), 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a new file

    // The same length with other bytes is a change.
    dir.write("resume.benc", "d3:kez5:valuee");
    ASSERT_EQ(ql_bencSaveFile(path.c_str(), &t.v), 0);
    std::vector<uint8_t> contents;
    ASSERT_TRUE(ql_loadFile(path.c_str(), contents));
    EXPECT_EQ(std::string(contents.begin(), contents.end()), "d3:key5:valuee");
}

TEST_F(BencodeFile, SaveIntoMissingFolderFails) {
    Tree t;
    ql_bencInitInt(&t.v, 1);
    std::string path = dir.str() + "/missing/settings.json";
    ql_setMessageLevel(QL_MSG_ERR);
    ql_setMessageQueuing(true);
    EXPECT_EQ(ql_bencSaveJSONFile(path.c_str(), &t.v), ENOENT);
    ql_setMessageQueuing(false);
    auto messages = ql_getQueuedMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Couldn't open \"" + path + "\": " + ql_strerror(ENOENT));
    ql_setMessageLevel(0);
}

TEST_F(BencodeFile, FailedWriteKeepsTheOldFile) {
    // A file-size limit makes the write fail part way, as a full disk would. It is set in a
    // child process so that the limit does not outlive this test.
    std::string path = dir.write("stats.json", "{\"good\": 1}\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        ql_benc v;
        ql_bencInitStr(&v, std::string(4096, 'x').c_str(), -1);
        ql_setMessageLevel(QL_MSG_ERR);
        ql_setMessageQueuing(true);
        int err = ql_bencSaveJSONFile(path.c_str(), &v);
        auto messages = ql_getQueuedMessages();
        bool logged = messages.size() == 1 &&
                      messages[0].text == "Couldn't save file \"" + path + "\": " + ql_strerror(EFBIG);
        _exit(err == EFBIG && logged ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<uint8_t> contents;
    ASSERT_TRUE(ql_loadFile(path.c_str(), contents));
    EXPECT_EQ(std::string(contents.begin(), contents.end()), "{\"good\": 1}\n");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files += entry.exists();
    EXPECT_EQ(files, 1u);
}
