#include "libquenlit/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/completion.h"
#include "libquenlit/crypto.h"
#include "libquenlit/torrent.h"
#include "support/local-data.h"

using namespace quenlit_test;

namespace {

// A torrent of `pieces` pieces of 1 MiB zeros, whose file can be made sparse: hashing it
// takes a while without writing anything.
constexpr uint32_t ZERO_PIECE_SIZE = 1 << 20;
std::string zeroMetainfo(uint32_t pieces) {
    const std::vector<uint8_t> zeros(ZERO_PIECE_SIZE, 0);
    uint8_t digest[QL_SHA1_DIGEST_LEN];
    ql_sha1(digest, {{zeros.data(), zeros.size()}});
    std::string hashes;
    for (uint32_t i = 0; i < pieces; ++i)
        hashes.append(reinterpret_cast<const char*>(digest), sizeof digest);
    ql_benc top;
    ql_bencInitDict(&top, 2);
    ql_bencDictAddStr(&top, "announce", "http://127.0.0.1:6969/announce");
    ql_benc* info = ql_bencDictAddDict(&top, "info", 4);
    ql_bencDictAddInt(info, "length", int64_t(pieces) * ZERO_PIECE_SIZE);
    ql_bencDictAddStr(info, "name", "zeros.bin");
    ql_bencDictAddInt(info, "piece length", ZERO_PIECE_SIZE);
    ql_bencInitStr(ql_bencDictAdd(info, "pieces"), hashes.data(), int(hashes.size()));
    std::string bytes = ql_bencSave(&top);
    ql_bencFree(&top);
    return bytes;
}

class VerifyTest : public LocalDataTest {
  protected:
    // 2 GiB of sparse zeros: long enough to catch its verification half-way.
    ql_torrent* addZeros() {
        constexpr uint32_t pieces = 2048;
        const std::string path = downloadDir() + "/zeros.bin";
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, off_t(pieces) * ZERO_PIECE_SIZE), 0);
        close(fd);
        return addTorrent(zeroMetainfo(pieces), false);
    }
};

const std::vector<bool> ALL_HELD = {true, true, true, true};

TEST_F(VerifyTest, CompleteDataOnDiskIsFoundPieceByPiece) {
    writeThreeContent();
    const uint64_t hashedBefore = ql_verifyHashedPieceCount();
    ql_torrent* tor = addThree();
    ASSERT_NE(tor, nullptr);
    waitVerified(tor);
    EXPECT_EQ(heldPieces(tor), ALL_HELD);
    EXPECT_EQ(uncheckedPieces(tor), 0u);
    EXPECT_EQ(ql_verifyHashedPieceCount() - hashedBefore, 4u) << "a piece spanning two files is hashed once";
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->status, QL_STATUS_SEED);
    EXPECT_NE(st->startDate, 0);
}

TEST_F(VerifyTest, RestartWithResumeFileHashesNothing) {
    writeThreeContent();
    waitVerified(addThree());
    restart();

    const uint64_t hashedBefore = ql_verifyHashedPieceCount();
    ql_torrent* tor = addThree();
    ASSERT_NE(tor, nullptr);
    EXPECT_FALSE(ql_verifyInProgress(tor)) << "nothing to check: started at once";
    drainEventThread();
    EXPECT_EQ(ql_verifyHashedPieceCount(), hashedBefore);
    EXPECT_EQ(heldPieces(tor), ALL_HELD);
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_SEED);
}

TEST_F(VerifyTest, ChangedFileIsHashedAgainWithTheSharedPiecesOfItsNeighbours) {
    struct Case {
        int file;
        uint32_t hashed;  // the file's pieces, shared ones included
    };
    for (const Case c : {Case{0, 2}, Case{2, 3}, Case{3, 1}}) {
        SCOPED_TRACE(threeFiles()[c.file].name);
        std::filesystem::remove_all(downloadDir());
        writeThreeContent();
        waitVerified(addThree());
        restart();

        struct stat sb;
        ASSERT_EQ(stat(contentPath(c.file).c_str(), &sb), 0);
        const timespec times[2] = {{sb.st_mtime - 100, 0}, {sb.st_mtime - 100, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, contentPath(c.file).c_str(), times, 0), 0);

        const uint64_t hashedBefore = ql_verifyHashedPieceCount();
        ql_torrent* tor = addThree();
        waitVerified(tor);
        EXPECT_EQ(ql_verifyHashedPieceCount() - hashedBefore, c.hashed);
        EXPECT_EQ(heldPieces(tor), ALL_HELD);
        ql_torrentRemove(tor);
        drainEventThread();
    }
}

TEST_F(VerifyTest, MissingSecondFileLosesEveryPieceTouchingIt) {
    writeThreeContent();
    ql_torrent* tor = addThree();
    waitVerified(tor);
    ql_torrentStop(tor);
    drainEventThread();

    std::filesystem::remove(contentPath(2));
    ql_torrentVerify(tor);
    waitVerified(tor);
    EXPECT_EQ(heldPieces(tor), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(uncheckedPieces(tor), 0u);
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_STOPPED) << "verifying leaves the run state alone";
}

TEST_F(VerifyTest, MissingEmptyFileCostsNoPiece) {
    writeThreeContent();
    std::filesystem::remove(contentPath(1));
    ql_torrent* tor = addThree();
    waitVerified(tor);
    EXPECT_EQ(heldPieces(tor), ALL_HELD);
}

TEST_F(VerifyTest, OneChangedByteLosesOnlyItsPiece) {
    writeThreeContent();
    {
        const int fd = open(contentPath(2).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // c.bin starts at torrent byte 20000: its byte 20000 is in piece 2.
        ASSERT_EQ(pwrite(fd, "\x01\x02", 2, 20000), 2);
        close(fd);
    }
    ql_torrent* tor = addThree();
    waitVerified(tor);
    EXPECT_EQ(heldPieces(tor), (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_DOWNLOAD);
}

TEST_F(VerifyTest, SecondTorrentWaitsWhileTheFirstIsChecked) {
    writeThreeContent();
    ql_torrent* zeros = addZeros();
    ql_torrent* three = addThree();
    ql_sessionLock(session);
    EXPECT_EQ(zeros->verifyState, QL_VERIFY_NOW);
    EXPECT_EQ(three->verifyState, QL_VERIFY_WAIT);
    ql_sessionUnlock(session);
    EXPECT_EQ(ql_torrentStat(three)->status, QL_STATUS_CHECK_WAIT);

    ql_torrentStop(zeros);
    waitVerified(three);
    EXPECT_EQ(heldPieces(three), ALL_HELD);
    EXPECT_EQ(ql_torrentStat(three)->status, QL_STATUS_SEED);
}

TEST_F(VerifyTest, ForcedCheckOfATorrentWaitingToStartKeepsItsStart) {
    writeThreeContent();
    ql_torrent* zeros = addZeros();
    ql_torrent* three = addThree();
    ql_torrentVerify(three);
    EXPECT_TRUE(ql_verifyInProgress(three));
    ql_torrentStop(zeros);
    waitVerified(three);
    const ql_stat* st = ql_torrentStat(three);
    EXPECT_EQ(st->status, QL_STATUS_SEED);
    EXPECT_NE(st->startDate, 0) << "started once its check was done";
}

TEST_F(VerifyTest, StoppedHalfWayItIsNeverStarted) {
    ql_torrent* tor = addZeros();
    const uint32_t pieces = uint32_t(tor->info.pieces.size());
    ASSERT_TRUE(waitFor([&] { return uncheckedPieces(tor) < pieces; }));

    EXPECT_NE(ql_verifyRemove(tor), nullptr) << "its start, which will now not run";
    EXPECT_FALSE(ql_verifyInProgress(tor));
    EXPECT_EQ(ql_verifyRemove(tor), nullptr);
    const uint64_t hashedAtStop = ql_verifyHashedPieceCount();
    const uint32_t uncheckedAtStop = uncheckedPieces(tor);
    EXPECT_GT(uncheckedAtStop, 0u) << "the check was to be caught half-way";

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    drainEventThread();
    EXPECT_EQ(ql_verifyHashedPieceCount(), hashedAtStop) << "the thread let go of the torrent";
    EXPECT_EQ(uncheckedPieces(tor), uncheckedAtStop);
    EXPECT_EQ(tor->startDate, 0) << "the start after verification never ran";
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_DOWNLOAD) << "running, but not checking any more";
}

TEST_F(VerifyTest, RemovedWhileCheckedItIsFreedSafely) {
    ql_torrent* tor = addZeros();
    const uint32_t pieces = uint32_t(tor->info.pieces.size());
    ASSERT_TRUE(waitFor([&] { return uncheckedPieces(tor) < pieces; }));
    ql_torrentRemove(tor);
    drainEventThread();
    EXPECT_EQ(session->torrentCount, 0);
    // The verification thread is free for the next torrent.
    writeThreeContent();
    ql_torrent* three = addThree();
    waitVerified(three);
    EXPECT_EQ(heldPieces(three), ALL_HELD);
}

TEST_F(VerifyTest, SessionClosesWhileATorrentIsChecked) {
    ql_torrent* tor = addZeros();
    const uint32_t pieces = uint32_t(tor->info.pieces.size());
    ASSERT_TRUE(waitFor([&] { return uncheckedPieces(tor) < pieces; }));
    // The close stops the check; one that had to wait out its 30-second deadline would have
    // left the verification and the session behind.
    const auto began = std::chrono::steady_clock::now();
    ql_sessionClose(session);
    session = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

}  // namespace
