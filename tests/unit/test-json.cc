#include "libquenlit/json.h"

#include <cerrno>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"

namespace {

struct Tree {
    ql_benc v{};
    ~Tree() { ql_bencFree(&v); }
};

// Reads `text` from a heap buffer of exactly its size, so that a read past the end is caught
// by the sanitizers.
int read(const std::string& text, ql_benc* v) {
    auto copy = std::make_unique<char[]>(text.size());
    std::copy(text.begin(), text.end(), copy.get());
    return ql_jsonParse(copy.get(), ptrdiff_t(text.size()), v);
}

// The tree as bencode: a compact way to say what was read.
std::string bencodeOf(const std::string& json) {
    Tree t;
    EXPECT_EQ(read(json, &t.v), 0) << json;
    return ql_bencSave(&t.v);
}

std::string jsonString(const std::string& bytes) {
    Tree t;
    ql_bencInitStr(&t.v, bytes.data(), int(bytes.size()));
    return ql_bencToJSON(&t.v);
}

// Reads JSON text that must be valid and writes it back.
std::string rewrite(const std::string& json) {
    Tree t;
    EXPECT_EQ(read(json, &t.v), 0) << json;
    return ql_bencToJSON(&t.v);
}

}  // namespace

TEST(JsonRead, Values) {
    struct Case {
        std::string in;
        std::string tree;  // as bencode
    } cases[] = {
        {R"({"a": 1, "b": [true, false, null]})", "d1:ai1e1:bli1ei0e0:ee"},
        {R"({"x": 1.5})", "d1:x8:1.500000e"},
        {"[1, 2", "li1ei2ee"},
        {"[1, 2,", "li1ei2ee"},
        {R"({"a": [1, {"b": "c)", "d1:ali1edeee"},  // the unfinished string is left out
        {"{} \t\r\n ", "de"},
        {"\n [ ] ", "le"},
        {R"(["a\tb"])", "l3:a\tbe"},
        {R"(["\"\\\/\b\f\n\r\t"])", "l8:\"\\/\b\f\n\r\te"},
        {R"(["\ud83d\ude00"])",
         "l4:\xF0\x9F\x98\x80"
         "e"},
        {R"(["\uD83D\uDE00"])",
         "l4:\xF0\x9F\x98\x80"
         "e"},
        {R"(["\u00e9\u20AC"])",
         "l5:\xC3\xA9\xE2\x82\xAC"
         "e"},
        {R"(["\u0000"])", std::string("l1:\0e", 5)},
        {R"({"k\u0000z": 1})", std::string("d3:k\0zi1ee", 10)},
        {"[\"\xff\xfe\x7f*\"]", "l4:\xff\xfe\x7f*e"},
        {R"([0, -0, -12, 9223372036854775807, -9223372036854775808])",
         "li0ei0ei-12ei9223372036854775807ei-9223372036854775808ee"},
        {"[99999999999999999999]", "li9223372036854775807ee"},
        {"[1., 1.e2, 1E-2, 0.5, -2.25e+1]", "l8:1.00000010:100.0000008:0.0100008:0.50000010:-22.500000e"},
        {R"({"a":{"b":[[],{}]}})", "d1:ad1:blledeeee"},
        {"[null]", "l0:e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bencodeOf(c.in), c.tree) << c.in;
}

TEST(JsonRead, RejectedText) {
    const char* cases[] = {
        R"("abc")",
        "12",
        "true",
        "null",  // only a container at the top
        "[\"a\tb\"]",
        "[\"a\nb\"]",
        "[\"a\x01\"]",
        "[\x01]",  // raw control characters
        R"(["\x"])",
        R"(["\u12"])",
        R"(["\u12G4"])",
        R"(["\U0041"])",  // bad escapes
        R"(["\ude00"])",
        R"(["\ud83d"])",
        R"(["\ud83dx"])",
        R"(["\ud83d\n"])",  // lone surrogates
        R"(["\ud83d\u0041"])",
        R"(["\ud83d\ud83d"])",  // high surrogate not followed by a low one
        R"({"a": 01})",
        R"({"a": 0e5})",
        "[00]",
        "[-]",
        "[1e]",
        "[1e+]",  // malformed numbers
        "[.5]",
        "[+1]",
        "[1.5.2]",
        "[--1]",
        "[0x10]",  //
        "{} x",
        "{},",
        "{}{}",
        "[] 1",
        "[1] ]",  // text after the value
        R"({"a":1,})",
        "[1,]",
        "[,1]",
        R"({"a" 1})",
        "{1:2}",
        R"({"a":})",  // grammar
        "[}",
        "{]",
        "[1}",
        R"({"a":1])",
        "[1 2]",
        R"(["a" "b"])",  //
        "[tru]",
        "[trUe]",
        "[nul]",
        "[fals]",
        "[True]",  // literals
        "[/* c */1]",
        "[1]//",
        "//\n[1]",  // comments
    };
    for (const char* text : cases) {
        Tree t;
        EXPECT_EQ(read(text, &t.v), EILSEQ) << text;
    }
}

TEST(JsonRead, EmptyTextGivesNoValue) {
    for (const char* text : {"", "   ", "\n\t"}) {
        Tree t;
        ql_bencInitInt(&t.v, 5);
        EXPECT_EQ(read(text, &t.v), 0);
        EXPECT_EQ(t.v.type, 0);
    }
    Tree t;
    EXPECT_EQ(ql_jsonParse(nullptr, 0, &t.v), 0);
    EXPECT_EQ(t.v.type, 0);
}

TEST(JsonRead, LengthOfATerminatedText) {
    Tree t;
    ASSERT_EQ(ql_jsonParse("[1, \"two\"] ", -1, &t.v), 0);
    EXPECT_EQ(ql_bencSave(&t.v), "li1e3:twoe");
}

TEST(JsonRead, KeysKeepDocumentOrder) {
    Tree t;
    ASSERT_EQ(read(R"({"b": 1, "a": 2, "b": 3})", &t.v), 0);
    ASSERT_EQ(t.v.container.count, 6);
    EXPECT_STREQ(t.v.container.children[0].string.bytes, "b");
    EXPECT_STREQ(t.v.container.children[2].string.bytes, "a");
    int64_t n = 0;
    EXPECT_TRUE(ql_bencDictFindInt(&t.v, "b", &n));
    EXPECT_EQ(n, 1);
}

TEST(JsonRead, RejectionKeepsWhatWasRead) {
    Tree t;
    ASSERT_EQ(read(R"({"method": "torrent-get", "tag": 7, "arguments": x})", &t.v), EILSEQ);
    const char* method = nullptr;
    EXPECT_TRUE(ql_bencDictFindStr(&t.v, "method", &method));
    EXPECT_STREQ(method, "torrent-get");
    EXPECT_EQ(ql_bencDictFind(&t.v, "arguments"), nullptr);
}

TEST(JsonRead, LongTokensAndDeepNesting) {
    std::string big(100000, 'x');
    Tree t;
    ASSERT_EQ(read("{\"" + big + "\": \"" + big + "\"}", &t.v), 0);
    const char* text = nullptr;
    ASSERT_TRUE(ql_bencDictFindStr(&t.v, big.c_str(), &text));
    EXPECT_EQ(std::string(text), big);

    // Nesting is accepted up to the limit, and a deeper text is refused where it passes it.
    constexpr size_t kDepth = QL_BENC_MAX_DEPTH;
    Tree unfinished;
    EXPECT_EQ(read(std::string(kDepth, '['), &unfinished.v), 0);
    Tree closed;
    EXPECT_EQ(read(std::string(kDepth, '[') + std::string(kDepth, ']'), &closed.v), 0);
    Tree objects;
    std::string nested;
    for (size_t i = 0; i < kDepth; ++i)
        nested += "{\"k\":";
    EXPECT_EQ(read(nested + "1" + std::string(kDepth, '}'), &objects.v), 0);
    Tree mismatched;
    EXPECT_EQ(read(std::string(kDepth, '[') + "}", &mismatched.v), EILSEQ);
    for (size_t depth : {kDepth + 1, size_t(100000)}) {
        Tree deeper;
        EXPECT_EQ(read(std::string(depth, '[') + std::string(depth, ']'), &deeper.v), EILSEQ) << depth;
        Tree deeperObjects;
        std::string text;
        for (size_t i = 0; i < depth; ++i)
            text += "{\"k\":";
        EXPECT_EQ(read(text + "1" + std::string(depth, '}'), &deeperObjects.v), EILSEQ) << depth;
    }
}

// A tree deeper than any reader accepts (built in code) is written in proportion to its size:
// the indentation stops growing at the readers' limit.
TEST(JsonWrite, DeepTreeIsWrittenInLinearSpace) {
    constexpr int kDepth = 2000;
    Tree t;
    ql_benc* node = ql_bencInitList(&t.v, 1);
    for (int i = 1; i < kDepth; ++i)
        node = ql_bencListAddList(node, 1);
    ql_bencListAddInt(node, 7);
    const std::string text = ql_bencToJSON(&t.v);
    const size_t widestLine = QL_BENC_MAX_DEPTH * 4 + 3;
    EXPECT_LT(text.size(), size_t(2 * kDepth + 1) * widestLine);
    EXPECT_NE(text.find(std::string(QL_BENC_MAX_DEPTH * 4, ' ') + "7\n"), std::string::npos);
}

TEST(JsonRead, EveryTruncationIsSafe) {
    const std::string text =
        R"({"arguments": {"ids": [1, 2.5e3, -7], "name": "\u00e9\ud83d\ude00\n", "ok": true, "x": null}})";
    for (size_t len = 0; len <= text.size(); ++len) {
        Tree t;
        EXPECT_EQ(read(text.substr(0, len), &t.v), 0) << len;
    }
}

TEST(JsonWrite, RpcAnswerText) {
    Tree t;
    ql_bencInitDict(&t.v, 2);
    ql_bencDictAddStr(&t.v, "result", "success");
    ql_bencDictAddDict(&t.v, "arguments", 0);
    EXPECT_EQ(ql_bencToJSON(&t.v), "{\n    \"arguments\": {}, \n    \"result\": \"success\"\n}\n");
}

TEST(JsonWrite, Layout) {
    struct Case {
        std::string json;  // read, then written back
        std::string written;
    } cases[] = {
        {"{}", "{\n}\n"},
        {"[]", "[\n]\n"},
        {"[[], {}]", "[\n    [], \n    {}\n]\n"},
        {R"([1, "x", [2, {"b": 1, "a": -3}]])",
         "[\n    1, \n    \"x\", \n    [\n        2, \n        {\n            \"a\": -3, \n"
         "            \"b\": 1\n        }\n    ]\n]\n"},
        {R"({"x": 1.5, "t": true, "n": null})",
         "{\n    \"n\": \"\", \n    \"t\": 1, \n    \"x\": \"1.500000\"\n}\n"},
        {R"(["\ud83d\ude00"])", "[\n    \"\\ud83d\\ude00\"\n]\n"},
    };
    for (const auto& c : cases) {
        Tree t;
        ASSERT_EQ(read(c.json, &t.v), 0) << c.json;
        EXPECT_EQ(ql_bencToJSON(&t.v), c.written) << c.json;
    }
    Tree number;
    ql_bencInitInt(&number.v, -42);
    EXPECT_EQ(ql_bencToJSON(&number.v), "-42\n");
    Tree none;
    EXPECT_EQ(ql_bencToJSON(&none.v), "");
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string bytes;
        std::string written;
    } cases[] = {
        {"plain text", R"("plain text")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\"/\\", R"("\"\/\\")"},
        {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"\xC3\xA9", R"("\u00e9")"},
        {"\xE2\x82\xAC", R"("\u20ac")"},
        {"\xEF\xBF\xBF", R"("\uffff")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
        {"\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
        {"\xff", R"("")"},                      // never valid
        {"a\xC3", R"("a")"},                    // truncated
        {"\xC3(", R"("(")"},                    // no continuation byte
        {"\xC0\xAF", R"("")"},                  // overlong
        {"\xE0\x80\x80", R"("")"},              // overlong
        {"\xED\xA0\x80", R"("")"},              // an encoded surrogate
        {"\xF4\x90\x80\x80", R"("")"},          // above U+10FFFF
        {"\xE2\x82x\xC3\xA9", R"("x\u00e9")"},  // decoding resumes after a lost byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonString(c.bytes), c.written + "\n") << c.bytes;
}

TEST(JsonWrite, DeepTreesAreWrittenWithoutRecursion) {
    constexpr size_t kDepth = QL_BENC_MAX_DEPTH;  // the deepest text the reader takes back
    Tree t;
    ASSERT_EQ(read(std::string(kDepth, '[') + "1" + std::string(kDepth, ']'), &t.v), 0);
    std::string text = ql_bencToJSON(&t.v);
    Tree back;
    ASSERT_EQ(read(text, &back.v), 0);
    EXPECT_EQ(ql_bencSave(&back.v), ql_bencSave(&t.v));
}

TEST(JsonWrite, RandomTextRoundTrips) {
    std::mt19937 random(20261222);
    const char* pieces[] = {
        "{", "}",    "[",   "]",    ":",    ",",       " ", "\"k\"",    "\"\\u00e9\"", "\"\\ud83d\\ude00\"",
        "1", "-0.5", "2e3", "true", "null", "\"\\n\"", "0", "\"\xff\"", "\"\xed\":"};
    size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        size_t count = random() % 24;
        for (size_t i = 0; i < count; ++i) {
            if (round % 5 == 0)
                text += char(random());
            else
                text += pieces[random() % std::size(pieces)];
        }
        Tree t;
        int err = read(text, &t.v);
        ASSERT_TRUE(err == 0 || err == EILSEQ) << text;
        if (err != 0 || t.v.type == 0) continue;
        ++accepted;
        // Writing drops invalid UTF-8 bytes, which can move a key in the sorted order; from
        // the first written text on, reading and writing again must change nothing.
        std::string once = rewrite(ql_bencToJSON(&t.v));
        EXPECT_EQ(rewrite(once), once) << text;
    }
    EXPECT_GT(accepted, 100u);
}
