#include "libquenlit/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

using quenlit_test::TempDirTest;

TEST(Utils, StripPositionalArgs) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Couldn't read \"%1$s\": %2$s", "Couldn't read \"%s\": %s"},
        {"%%1$s", "%%s"},
        {"%12$d of %3$lld", "%d of %lld"},
        {"100% sure", "100% sure"},
        {"%1s", "%1s"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(ql_stripPositionalArgs(c.in), c.out) << c.in;
}

TEST(Utils, MessageLevelFromEnvironment) {
    setenv("QL_DEBUG", "1", 1);
    ql_setMessageLevel(-3);
    EXPECT_EQ(ql_getMessageLevel(), 0);
    testing::internal::CaptureStderr();
    ql_msg(__FILE__, __LINE__, QL_MSG_DBG, "x", "hidden");
    ql_inf("quenlit-daemon", "shown %d", 7);
    ql_err(nullptr, "plain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quenlit-daemon: shown 7\nplain\n");
    EXPECT_EQ(ql_getMessageLevel(), 2);
    unsetenv("QL_DEBUG");
    ql_setMessageLevel(0);
}

TEST(Utils, QueuedMessages) {
    ql_setMessageLevel(QL_MSG_INF);
    ql_setMessageQueuing(true);
    ql_inf("torrent", "%1$s is %2$d%%", "half", 50);
    ql_inf("torrent", "%s", "");  // an empty text is never queued
    ql_setMessageQueuing(false);
    auto queued = ql_getQueuedMessages();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].name, "torrent");
    EXPECT_EQ(queued[0].text, "half is 50%");
    EXPECT_EQ(queued[0].level, QL_MSG_INF);
    EXPECT_TRUE(ql_getQueuedMessages().empty());
    ql_setMessageLevel(0);
}

TEST(Utils, StringHelpers) {
    EXPECT_EQ(ql_strndup("abcdef", 3), "abc");
    EXPECT_EQ(ql_strndup("ab", 5), "ab");
    EXPECT_EQ(ql_strndup(nullptr, 3), "");
    char buf[4];
    EXPECT_EQ(ql_strlcpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    char padded[] = " \t x y \n";
    EXPECT_STREQ(ql_strstrip(padded), "x y");
    EXPECT_EQ(ql_strstrip(nullptr), nullptr);
    EXPECT_STREQ(ql_strerror(ENOENT), "No such file or directory");
    EXPECT_STREQ(ql_strerror(123456), "Unknown Error");
    EXPECT_EQ(ql_strdupPrintf("%s-%03d", "a", 7), "a-007");
}

TEST(Utils, Ratio) {
    EXPECT_EQ(ql_getRatio(5, 0), QL_RATIO_INF);
    EXPECT_EQ(ql_getRatio(0, 0), QL_RATIO_NA);
    EXPECT_DOUBLE_EQ(ql_getRatio(1, 4), 0.25);
}

TEST(Utils, CommaSeparatedLists) {
    using List = std::vector<std::string>;
    EXPECT_EQ(ql_splitList("", false), List{""});
    EXPECT_EQ(ql_splitList("a,b", false), (List{"a", "b"}));
    EXPECT_EQ(ql_splitList(" a , b,,", false), (List{" a ", " b", "", ""}));
    EXPECT_EQ(ql_splitList(" a , b,,", true), (List{"a", "b", "", ""}));
}

TEST(Utils, PathsAndNames) {
    EXPECT_EQ(ql_buildPath({"/q", "Resume"}), "/q/Resume");
    EXPECT_EQ(ql_buildPath({"a", "", "b"}), "a//b");
    EXPECT_EQ(ql_buildPath({"only"}), "only");
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    } cases[] = {
        {"/a/b/", "b", "/a"}, {"file", "file", "."}, {"", ".", "."},
        {"/", "/", "/"},      {"/x", "x", "/"},      {"a//b", "b", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ql_basename(c.path), c.base) << c.path;
        EXPECT_EQ(ql_dirname(c.path), c.dir) << c.path;
    }
}

TEST(Utils, Sha1ToHex) {
    uint8_t digest[20];
    for (int i = 0; i < 20; ++i)
        digest[i] = uint8_t(i * 13);
    char hex[41];
    ql_sha1ToHex(hex, digest);
    EXPECT_STREQ(hex, "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7");
}

TEST(Utils, Base64WrappedAndUnwrapped) {
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    std::string text = ql_base64Encode(bytes.data(), int(bytes.size()));
    ASSERT_EQ(text.size(), 64u + 1 + 64 + 1 + 8 + 1);
    EXPECT_EQ(text[64], '\n');
    EXPECT_EQ(text[129], '\n');
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(ql_base64Decode(text.c_str(), int(text.size())), bytes);
    std::string unwrapped;
    for (char c : text)
        if (c != '\n') unwrapped += c;
    EXPECT_EQ(ql_base64Decode(unwrapped.c_str(), -1), bytes);
    EXPECT_EQ(ql_base64Encode("Hello, world", 0), "SGVsbG8sIHdvcmxk\n");
    EXPECT_TRUE(ql_base64Decode("!!!!", -1).empty());
}

TEST(Utils, UrlEscape) {
    struct Case {
        std::string_view bytes;
        const char* alsoKept;
        const char* escaped;
    } cases[] = {
        {"Az09", "", "Az09"},
        {"a b/c~", "", "a%20b%2Fc%7E"},
        {"a b/c~", "/~", "a%20b/c~"},
        {std::string_view("\x00\xff-", 3), "-", "%00%FF-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ql_urlEscape(c.bytes, c.alsoKept), c.escaped) << c.escaped;
}

TEST(Utils, HttpUrls) {
    struct Case {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://tracker.example/announce", true}, {"https://host:8443", true},
        {"udp://tracker.example:80", false},       {"http:///announce", false},
        {"tracker.example/announce", false},       {"http://:80/x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ql_httpIsValidURL(c.url), c.valid) << c.url;
    EXPECT_FALSE(ql_httpIsValidURL(nullptr));
}

class UtilsFiles : public TempDirTest {};

TEST_F(UtilsFiles, LoadFile) {
    std::vector<uint8_t> data;
    std::string path = dir.write("a.bin", std::string("x\0y", 3));
    ASSERT_TRUE(ql_loadFile(path.c_str(), data));
    EXPECT_EQ(data, (std::vector<uint8_t>{'x', 0, 'y'}));

    EXPECT_FALSE(ql_loadFile((dir.str() + "/missing").c_str(), data));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(ql_loadFile(dir.str().c_str(), data));
    EXPECT_EQ(errno, EISDIR);
    std::string empty = dir.write("empty", "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ql_loadFile(empty.c_str(), data));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't read"), std::string::npos);
}

TEST_F(UtilsFiles, MkdirP) {
    std::string deep = dir.str() + "/a/b/c";
    ASSERT_EQ(ql_mkdirp(deep.c_str()), 0);
    struct stat sb;
    EXPECT_EQ(stat(deep.c_str(), &sb), 0);
    EXPECT_EQ(ql_mkdirp(deep.c_str()), 0);

    dir.write("f/g", "in the way");
    std::string blocked = dir.str() + "/f/g/h";
    testing::internal::CaptureStderr();
    EXPECT_EQ(ql_mkdirp(blocked.c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Couldn't create \"" + blocked + "\": File \"" + dir.str() + "/f/g\" is in the way"),
              std::string::npos)
        << log;
}

// Text from torrents, trackers and peers keeps what a terminal shows and loses what it would obey.
TEST(Utils, TerminalSafeTextReplacesControlCharacters) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, tabs and line feeds", "name\twith\nlines", "name\twith\nlines"},
        {"a screen clear", "\x1b[2J\x1b[Hgone", "?[2J?[Hgone"},
        {"a window title", "\x1b]0;owned\x07", "?]0;owned?"},
        {"carriage return, backspace, DEL", "a\rb\bc\x7f", "a?b?c?"},
        {"a zero byte", std::string("a\0b", 3), "a?b"},
        {"UTF-8 letters stay", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {"a C1 control in UTF-8",
         "a\xc2\x9b"
         "2Jb",
         "a?2Jb"},
        {"a C1 control as a lone byte",
         "a\x9b"
         "2Jb",
         "a?2Jb"},
        {"U+00A0 stays", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"a cut sequence keeps its other bytes", "\xe2\x82", "\xe2?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ql_strTerminalSafe(c.in), c.out) << c.what;
}
