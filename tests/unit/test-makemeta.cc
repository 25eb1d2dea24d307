#include "libquenlit/makemeta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "libquenlit/bencode.h"
#include "libquenlit/utils.h"
#include "support/tempdir.h"

using quenlit_test::TempDirTest;

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

TEST(MakemetaPieceSize, Table) {
    struct Case {
        uint64_t total;
        uint32_t piece;
    } cases[] = {
        {0, 32 * KiB},          {50 * MiB - 1, 32 * KiB}, {50 * MiB, 64 * KiB},
        {100 * MiB, 64 * KiB},  {150 * MiB, 128 * KiB},   {350 * MiB - 1, 128 * KiB},
        {350 * MiB, 256 * KiB}, {512 * MiB, 512 * KiB},   {1024 * MiB - 1, 512 * KiB},
        {1024 * MiB, 1 * MiB},  {2048 * MiB, 2 * MiB},    {uint64_t(1) << 40, 2 * MiB},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ql_makemetaPieceSize(c.total), c.piece) << c.total;
}

class Makemeta : public TempDirTest {
  protected:
    // Runs the builder to the end (bounded) and returns its result.
    int run(ql_makemeta* b, const std::string& output, std::vector<ql_trackerInfoTier> trackers,
            const char* comment = "", bool isPrivate = false) {
        ql_makemetaStart(b, output.c_str(), trackers.data(), int(trackers.size()), comment, isPrivate);
        for (int i = 0; i < 1000 && !b->isDone; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(b->isDone);
        return b->result;
    }

    ql_benc load(const std::string& path) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(ql_loadFile(path.c_str(), bytes));
        ql_benc top{};
        EXPECT_EQ(ql_bencLoad(bytes.data(), bytes.size(), &top, nullptr), 0);
        return top;
    }

    static std::string sha1(const std::string& data) {
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
        return std::string(reinterpret_cast<char*>(digest), 20);
    }
};

TEST_F(Makemeta, FolderLeavesOutHiddenAndEmptyFiles) {
    std::string a(40000, 'a');
    std::string b(30000, 'b');
    dir.write("src/sub/b.bin", b);
    dir.write("src/a.bin", a);
    dir.write("src/.hidden", "secret");
    dir.write("src/.git/config", "x");
    dir.write("src/empty", "");
    ql_makemeta* m = ql_makemetaNew((dir.str() + "/src").c_str());
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_FALSE(m->isSingleFile);
    EXPECT_EQ(m->totalSize, 70000u);
    EXPECT_EQ(m->pieceSize, 32 * KiB);
    EXPECT_EQ(m->pieceCount, 3u);

    ASSERT_EQ(run(m, "", {{0, "http://127.0.0.1:6969/announce"}, {1, "http://127.0.0.2/announce"}}, "hello"),
              QL_MAKEMETA_OK);
    EXPECT_EQ(m->pieceIndex, 3u);
    ql_benc top = load(dir.str() + "/src.torrent");
    const char* text = nullptr;
    ASSERT_TRUE(ql_bencDictFindStr(&top, "announce", &text));
    EXPECT_STREQ(text, "http://127.0.0.1:6969/announce");
    ql_benc* tiers = nullptr;
    ASSERT_TRUE(ql_bencDictFindList(&top, "announce-list", &tiers));
    EXPECT_EQ(ql_bencListSize(tiers), 2);
    ASSERT_TRUE(ql_bencDictFindStr(&top, "comment", &text));
    EXPECT_STREQ(text, "hello");
    ASSERT_TRUE(ql_bencDictFindStr(&top, "created by", &text));
    EXPECT_STREQ(text, "Quenlit/1.40+ (7132)");

    ql_benc* info = nullptr;
    ASSERT_TRUE(ql_bencDictFindDict(&top, "info", &info));
    int64_t n = -1;
    ASSERT_TRUE(ql_bencDictFindInt(info, "private", &n));
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(ql_bencDictFindStr(info, "name", &text));
    EXPECT_STREQ(text, "src");
    ql_benc* files = nullptr;
    ASSERT_TRUE(ql_bencDictFindList(info, "files", &files));
    ASSERT_EQ(ql_bencListSize(files), 2);
    ql_benc* path = nullptr;
    ASSERT_TRUE(ql_bencDictFindList(ql_bencListChild(files, 1), "path", &path));
    ASSERT_EQ(ql_bencListSize(path), 2);
    EXPECT_EQ(std::string(ql_bencListChild(path, 0)->string.bytes), "sub");
    EXPECT_EQ(std::string(ql_bencListChild(path, 1)->string.bytes), "b.bin");

    const uint8_t* pieces = nullptr;
    size_t len = 0;
    ASSERT_TRUE(ql_bencDictFindRaw(info, "pieces", &pieces, &len));
    std::string stream = a + b;
    std::string expected = sha1(stream.substr(0, 32 * KiB)) + sha1(stream.substr(32 * KiB, 32 * KiB)) +
                           sha1(stream.substr(64 * KiB));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pieces), len), expected);
    ql_bencFree(&top);
    ql_makemetaFree(m);
}

TEST_F(Makemeta, SingleFilePrivateWithOutputName) {
    dir.write("one.iso", std::string(1000, 'z'));
    ql_makemeta* m = ql_makemetaNew((dir.str() + "/one.iso").c_str());
    EXPECT_TRUE(m->isSingleFile);
    std::string out = dir.str() + "/named.torrent";
    ASSERT_EQ(run(m, out, {{0, "https://tracker.test:8443/a?b=c"}}, "", true), QL_MAKEMETA_OK);
    ql_benc top = load(out);
    EXPECT_EQ(ql_bencDictFind(&top, "announce-list"), nullptr);
    EXPECT_EQ(ql_bencDictFind(&top, "comment"), nullptr);
    ql_benc* info = nullptr;
    ASSERT_TRUE(ql_bencDictFindDict(&top, "info", &info));
    int64_t n = 0;
    ASSERT_TRUE(ql_bencDictFindInt(info, "length", &n));
    EXPECT_EQ(n, 1000);
    ASSERT_TRUE(ql_bencDictFindInt(info, "private", &n));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ql_bencDictFind(info, "files"), nullptr);
    ql_bencFree(&top);
    ql_makemetaFree(m);
}

TEST_F(Makemeta, InvalidAnnounceUrlWritesNothing) {
    dir.write("f", "data");
    for (const char* url : {"http://tracker with space/announce", "udp://tracker", "http:///x"}) {
        ql_makemeta* m = ql_makemetaNew((dir.str() + "/f").c_str());
        EXPECT_EQ(run(m, "", {{0, url}}), QL_MAKEMETA_URL) << url;
        EXPECT_FALSE(std::filesystem::exists(dir.str() + "/f.torrent"));
        ql_makemetaFree(m);
    }
}

TEST_F(Makemeta, ReadFailuresAreReported) {
    dir.write("src/a", std::string(5000, 'a'));
    dir.write("src/b", std::string(5000, 'b'));
    ql_makemeta* gone = ql_makemetaNew((dir.str() + "/src").c_str());
    std::filesystem::remove(dir.str() + "/src/b");
    EXPECT_EQ(run(gone, "", {}), QL_MAKEMETA_IO_READ);
    EXPECT_EQ(gone->errfile, dir.str() + "/src/b");
    EXPECT_EQ(gone->myErrno, ENOENT);
    ql_makemetaFree(gone);

    ql_makemeta* shrunk = ql_makemetaNew((dir.str() + "/src").c_str());
    truncate((dir.str() + "/src/a").c_str(), 100);
    EXPECT_EQ(run(shrunk, "", {}), QL_MAKEMETA_IO_READ);
    EXPECT_EQ(shrunk->errfile, dir.str() + "/src/a");
    EXPECT_FALSE(std::filesystem::exists(dir.str() + "/src.torrent"));
    ql_makemetaFree(shrunk);
}

TEST_F(Makemeta, LinkLoopIsWalkedOnce) {
    dir.write("src/x/file", "payload");
    std::filesystem::create_directory_symlink(dir.str() + "/src", dir.str() + "/src/x/loop");
    testing::internal::CaptureStderr();
    std::filesystem::create_symlink(dir.str() + "/nowhere", dir.str() + "/src/dangling");
    ql_makemeta* m = ql_makemetaNew((dir.str() + "/src").c_str());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].filename, dir.str() + "/src/x/file");
    EXPECT_NE(log.find("Torrent Creator is skipping file \"" + dir.str() + "/src/dangling\""),
              std::string::npos)
        << log;
    ql_makemetaFree(m);
}

TEST_F(Makemeta, CancelStopsHashing) {
    dir.write("big", std::string(32 * MiB, 'q'));
    ql_makemeta* m = ql_makemetaNew((dir.str() + "/big").c_str());
    std::vector<ql_trackerInfoTier> none;
    ql_makemetaStart(m, "", none.data(), 0, "", false);
    m->abortFlag = true;  // long before the worker hashes 32 MiB
    for (int i = 0; i < 1000 && !m->isDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(m->isDone);
    EXPECT_EQ(m->result, QL_MAKEMETA_CANCELLED);
    EXPECT_LT(m->pieceIndex, m->pieceCount);
    EXPECT_FALSE(std::filesystem::exists(dir.str() + "/big.torrent"));
    ql_makemetaFree(m);
}

}  // namespace
