#include "libquenlit/disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "libquenlit/fdlimit.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "support/torrent-maker.h"

using quenlit_test::makeMetainfo;
using quenlit_test::runOnEventThread;
using quenlit_test::testData;
using quenlit_test::waitFor;

namespace {

constexpr uint32_t PIECE = 65536;
constexpr uint32_t BLOCK = 16384;

// A disk of its own on the test's session, whose results the test collects.
class DiskTest : public quenlit_test::SessionTest {
  protected:
    // Two files, 40000 and 90000 bytes: piece 0 (65536 bytes) spans both, piece 1 (64464
    // bytes) lies in the second.
    void SetUp() override {
        SessionTest::SetUp();
        data = testData(130000, 3);
        tor = addTorrent(makeMetainfo("t", PIECE, {{"a", 40000}, {"b", 90000}}, data), true);
        ASSERT_NE(tor, nullptr);
        disk = ql_diskNew(session, collect, this);
        ASSERT_NE(disk, nullptr);
    }
    void TearDown() override {
        if (disk != nullptr) runOnEventThread(session, [&] { ql_diskFree(disk); });
        SessionTest::TearDown();
    }

    static void collect(void* user, const ql_diskResult& result) {
        auto* test = static_cast<DiskTest*>(user);
        std::lock_guard lock(test->mutex);
        test->results.push_back(result);
    }

    std::vector<ql_diskResult> delivered() {
        std::lock_guard lock(mutex);
        return results;
    }

    std::string bytes(uint32_t piece, uint32_t offset, uint32_t length) const {
        return data.substr(uint64_t(piece) * PIECE + offset, length);
    }

    // Writes `content`; what the disk left in the caller's buffer goes to `left` (unless null).
    int write(uint32_t piece, uint32_t offset, const std::string& content,
              std::vector<uint8_t>* left = nullptr) {
        int err = 0;
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            std::vector<uint8_t> buffer(content.begin(), content.end());
            err = ql_diskWrite(disk, tor, piece, offset, buffer);
            if (left != nullptr) *left = std::move(buffer);
        });
        return err;
    }

    void check(uint32_t piece) {
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            ql_diskCheckPiece(disk, tor, piece);
        });
    }

    // Waits for the torrent's work and returns what it delivered meanwhile.
    std::vector<ql_diskResult> flush() {
        runOnEventThread(session, [&] { ql_diskFlush(disk, tor); });
        return delivered();
    }

    std::string path(const char* file) const { return downloadDir() + "/t/" + file; }

    std::string fileContent(const char* file) const {
        std::ifstream in(path(file), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Keeps the first file checked out, so that the worker waits in its first write and the
    // writes queued meanwhile reach it together.
    int holdFirstFile() {
        const int fd =
            ql_fdFileCheckout(session->fdCache, downloadDir().c_str(), "t/a", true, false, 0, nullptr);
        EXPECT_GE(fd, 0);
        return fd;
    }

    std::string data;
    ql_torrent* tor = nullptr;
    ql_disk* disk = nullptr;
    std::mutex mutex;
    std::vector<ql_diskResult> results;
};

TEST_F(DiskTest, APieceIsHashedFromItsBlocksAndReadBackOnlyWhenOneWasWrittenAgain) {
    struct Case {
        const char* what;
        std::vector<uint32_t> order;  // block numbers of piece 0, as written
        bool spoilDisk;               // the file changes after the writes, before the check
        int wrongWrite;               // the write (an index into `order`) that has wrong bytes, or -1
        bool passed;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, false, -1, true},
        {"in order, hashed as written", {0, 1, 2, 3}, true, -1, true},
        {"a block ahead, held until the gap fills", {0, 2, 1, 3}, true, -1, true},
        {"backwards, held until the first block", {3, 2, 1, 0}, true, -1, true},
        {"a block written again, read back", {0, 1, 0, 2, 3}, false, -1, true},
        {"a block written again, read back and spoilt", {0, 1, 0, 2, 3}, true, -1, false},
        {"a wrong block", {0, 1, 2, 3}, false, 1, false},
        {"a wrong block, out of order", {1, 0, 3, 2}, false, 0, false},
        {"a wrong block held ahead", {0, 2, 1, 3}, false, 1, false},
        // The file has the second bytes, so the held first ones must not be hashed.
        {"a held block written again", {0, 2, 2, 1, 3}, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = delivered().size();
        for (size_t i = 0; i < c.order.size(); ++i) {
            const uint32_t block = c.order[i];
            std::string content = bytes(0, block * BLOCK, BLOCK);
            if (int(i) == c.wrongWrite) content[5] ^= 1;
            ASSERT_EQ(write(0, block * BLOCK, content), 0);
        }
        // Written (a flush would also forget the hash made so far).
        ASSERT_TRUE(waitFor([&] { return ql_diskUnwrittenPieces(disk, tor).empty(); }));
        if (c.spoilDisk) {
            std::fstream out(path("b"), std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(100);
            out.put('!');
            ASSERT_TRUE(out.good());
        }
        check(0);
        const std::vector<ql_diskResult> got = flush();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().type, QL_DISK_CHECKED);
        EXPECT_EQ(got.back().tor, tor);
        EXPECT_EQ(got.back().piece, 0u);
        EXPECT_EQ(got.back().passed, c.passed);
    }
    // The last piece, across nothing but the second file, written in one go.
    ASSERT_EQ(write(1, 0, bytes(1, 0, 64464)), 0);
    check(1);
    ASSERT_TRUE(flush().back().passed);
    EXPECT_EQ(fileContent("b").substr(PIECE - 40000), data.substr(PIECE));
}

TEST_F(DiskTest, BlocksHeldAheadOfTheirPiecesStayWithinTheirBoundAndTheRestIsReadBack) {
    constexpr uint32_t BIG_PIECE = 1 << 20;
    constexpr uint32_t BLOCKS = BIG_PIECE / BLOCK;
    const std::string big = testData(2 * BIG_PIECE, 5);
    tor = addTorrent(makeMetainfo("big.bin", BIG_PIECE, {{"", 2 * BIG_PIECE}}, big), true);
    ASSERT_NE(tor, nullptr);
    const auto blockOf = [&](uint32_t piece, uint32_t block) {
        return big.substr(uint64_t(piece) * BIG_PIECE + block * BLOCK, BLOCK);
    };
    // Both pieces without their first block: piece 0's other blocks are all held, piece 1's
    // only as far as the bound allows.
    for (uint32_t piece = 0; piece < 2; ++piece)
        for (uint32_t block = 1; block < BLOCKS; ++block)
            ASSERT_EQ(write(piece, block * BLOCK, blockOf(piece, block)), 0);
    ASSERT_TRUE(waitFor([&] { return ql_diskBacklog(disk) <= QL_DISK_HELD_AHEAD_LIMIT; }));
    EXPECT_EQ(ql_diskBacklog(disk), QL_DISK_HELD_AHEAD_LIMIT);
    // The last block of each piece changes on the disk: piece 0 is hashed from what was held,
    // piece 1 is read back.
    for (uint32_t piece = 0; piece < 2; ++piece) {
        std::fstream out(downloadDir() + "/big.bin", std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(std::streamoff(piece) * BIG_PIECE + (BLOCKS - 1) * BLOCK + 7);
        out.put('!');
        ASSERT_TRUE(out.good());
    }
    for (uint32_t piece = 0; piece < 2; ++piece) {
        ASSERT_EQ(write(piece, 0, blockOf(piece, 0)), 0);
        check(piece);
    }
    const std::vector<ql_diskResult> got = flush();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].passed);
    EXPECT_FALSE(got[1].passed);
    EXPECT_EQ(ql_diskBacklog(disk), 0u);
}

TEST_F(DiskTest, AdjacentBlocksQueuedTogetherGoOutInOneWritePerFile) {
    const uint64_t before = ql_diskFileWrites(disk);
    const int held = holdFirstFile();
    ASSERT_EQ(write(0, 0, bytes(0, 0, BLOCK)), 0);
    // Piece 0's other blocks, then piece 1: blocks 1 and 2 cross from "a" into "b", and all
    // of "b" from there on follows on.
    for (uint32_t block = 1; block < 4; ++block)
        ASSERT_EQ(write(0, block * BLOCK, bytes(0, block * BLOCK, BLOCK)), 0);
    ASSERT_EQ(write(1, 0, bytes(1, 0, 64464)), 0);
    ql_fdFileCheckin(session->fdCache, held);
    flush();
    // One write per file, and perhaps one more for the first block if the worker took it
    // alone; block by block it would be six (the third block crosses into "b").
    EXPECT_GE(ql_diskFileWrites(disk) - before, 2u);
    EXPECT_LE(ql_diskFileWrites(disk) - before, 3u);
    EXPECT_EQ(fileContent("a") + fileContent("b"), data);
    check(0);
    check(1);
    const std::vector<ql_diskResult> got = flush();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].passed && got[1].passed);
}

TEST_F(DiskTest, TheBacklogBoundSaysWhenToStopAskingAndWhenToAskAgain) {
    const int held = holdFirstFile();
    const std::string whole = bytes(0, 0, PIECE);
    uint64_t queued = 0;
    while (queued <= QL_DISK_BACKLOG_LIMIT) {
        EXPECT_FALSE(ql_diskIsBusy(disk)) << queued;
        ASSERT_EQ(write(0, 0, whole), 0);
        queued += PIECE;
    }
    EXPECT_TRUE(ql_diskIsBusy(disk));
    EXPECT_GE(ql_diskBacklog(disk), QL_DISK_BACKLOG_LIMIT);
    ql_fdFileCheckin(session->fdCache, held);
    flush();
    EXPECT_FALSE(ql_diskIsBusy(disk));
    EXPECT_EQ(ql_diskBacklog(disk), 0u);
    // Said once, when the backlog came back to the bound.
    ASSERT_TRUE(waitFor([&] { return !delivered().empty(); }));
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].type, QL_DISK_READY);
    EXPECT_EQ(delivered()[0].tor, nullptr);
}

TEST_F(DiskTest, TheBufferOfAWrittenBlockComesBackToBeFilledAgain) {
    std::vector<uint8_t> left;
    ASSERT_EQ(write(0, 0, bytes(0, 0, BLOCK), &left), 0);
    EXPECT_TRUE(left.empty());
    flush();
    // The first block's buffer, emptied, is what the caller gets back for the next one.
    ASSERT_EQ(write(0, BLOCK, bytes(0, BLOCK, BLOCK), &left), 0);
    EXPECT_TRUE(left.empty());
    EXPECT_GE(left.capacity(), BLOCK);
    // A refused write keeps the caller's bytes.
    EXPECT_EQ(write(0, PIECE - 10, bytes(0, 0, BLOCK), &left), EINVAL);
    EXPECT_EQ(std::string(left.begin(), left.end()), bytes(0, 0, BLOCK));
    flush();
    EXPECT_EQ(fileContent("a").substr(0, 2 * BLOCK), data.substr(0, 2 * BLOCK));
}

TEST_F(DiskTest, PiecesWithWritesNotYetDoneAreNamedUntilTheWritesAreDone) {
    EXPECT_EQ(ql_diskUnwrittenPieces(disk, tor), std::vector<uint32_t>{});
    const int held = holdFirstFile();
    ASSERT_EQ(write(1, BLOCK, bytes(1, BLOCK, BLOCK)), 0);
    ASSERT_EQ(write(0, 0, bytes(0, 0, BLOCK)), 0);
    ASSERT_EQ(write(1, 0, bytes(1, 0, BLOCK)), 0);
    check(1);
    EXPECT_EQ(ql_diskUnwrittenPieces(disk, tor), (std::vector<uint32_t>{0, 1}));
    ql_fdFileCheckin(session->fdCache, held);
    flush();
    EXPECT_EQ(ql_diskUnwrittenPieces(disk, tor), std::vector<uint32_t>{});
    EXPECT_EQ(fileContent("a").substr(0, BLOCK), bytes(0, 0, BLOCK));
}

TEST_F(DiskTest, AFailedWriteIsDeliveredWithTheFileAndItsPieceFailsItsCheck) {
    // A folder where the second file should be.
    std::filesystem::create_directories(path("b"));
    EXPECT_EQ(write(0, PIECE, "x"), EINVAL) << "outside the piece";
    ASSERT_EQ(write(1, 0, bytes(1, 0, 64464)), 0);
    check(1);
    const std::vector<ql_diskResult> got = flush();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, QL_DISK_WRITE_FAILED);
    EXPECT_EQ(got[0].err, EISDIR);
    EXPECT_EQ(got[0].errorText, "Couldn't write \"" + path("b") + "\": " + ql_strerror(EISDIR));
    EXPECT_EQ(got[1].type, QL_DISK_CHECKED);
    EXPECT_FALSE(got[1].passed);
}

TEST_F(DiskTest, ResultsArriveOnTheirOwnAndQueuedWorkIsFinishedAtTheEnd) {
    ASSERT_EQ(write(1, 0, bytes(1, 0, 64464)), 0);
    check(1);
    // Without a flush: the worker posts its results to the event thread.
    ASSERT_TRUE(waitFor([&] { return delivered().size() == 1; }));
    EXPECT_TRUE(delivered()[0].passed);

    const int held = holdFirstFile();
    for (uint32_t block = 0; block < 4; ++block)
        ASSERT_EQ(write(0, block * BLOCK, bytes(0, block * BLOCK, BLOCK)), 0);
    check(0);
    ql_fdFileCheckin(session->fdCache, held);
    runOnEventThread(session, [&] {
        ql_diskFree(disk);
        disk = nullptr;
    });
    // Every queued write was made; the check's result went with the disk.
    EXPECT_EQ(fileContent("a") + fileContent("b"), data);
}

}  // namespace
