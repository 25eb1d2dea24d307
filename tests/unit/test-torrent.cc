#include "libquenlit/torrent.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libquenlit/completion.h"
#include "libquenlit/containers.h"
#include "libquenlit/crypto.h"
#include "libquenlit/ctor.h"
#include "libquenlit/magnet.h"
#include "libquenlit/resume.h"
#include "libquenlit/saver.h"
#include "libquenlit/session.h"
#include "libquenlit/utils.h"
#include "libquenlit/verify.h"
#include "support/event-session.h"
#include "support/torrent-maker.h"

namespace fs = std::filesystem;
using quenlit_test::makeMetainfo;
using quenlit_test::testData;
using quenlit_test::TestFile;

namespace {

// A torrent's metainfo made from file lengths, with every file of priority `priorities[i]`
// (normal when not given).
std::unique_ptr<ql_torrent> makeInfo(uint32_t pieceSize, const std::vector<uint64_t>& lengths,
                                     const std::vector<int8_t>& priorities = {}) {
    auto tor = std::make_unique<ql_torrent>();
    tor->info.pieceSize = pieceSize;
    for (size_t i = 0; i < lengths.size(); ++i) {
        ql_file file;
        file.length = lengths[i];
        file.name = "f" + std::to_string(i);
        file.priority = i < priorities.size() ? priorities[i] : QL_PRI_NORMAL;
        tor->info.files.push_back(file);
        tor->info.totalSize += lengths[i];
    }
    tor->info.pieces.resize((tor->info.totalSize + pieceSize - 1) / pieceSize);
    return tor;
}

struct GeometryCase {
    uint32_t pieceSize;
    uint64_t totalSize;
    uint32_t blockSize;  // 0: refused
    uint32_t lastPieceSize;
    uint32_t lastBlockSize;
    uint64_t blockCount;
    uint32_t blocksPerPiece;
    uint32_t blocksInLastPiece;
};

class Geometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, FollowsFromPieceAndTotalSize) {
    const GeometryCase& c = GetParam();
    auto tor = makeInfo(c.pieceSize, {c.totalSize});
    if (c.blockSize == 0) {
        EXPECT_EQ(ql_torrentInitLayout(tor.get()), EINVAL);
        return;
    }
    ASSERT_EQ(ql_torrentInitLayout(tor.get()), 0);
    EXPECT_EQ(tor->blockSize, c.blockSize);
    EXPECT_EQ(tor->lastPieceSize, c.lastPieceSize);
    EXPECT_EQ(tor->lastBlockSize, c.lastBlockSize);
    EXPECT_EQ(tor->blockCount, c.blockCount);
    EXPECT_EQ(tor->blocksPerPiece, c.blocksPerPiece);
    EXPECT_EQ(tor->blocksInLastPiece, c.blocksInLastPiece);
}

INSTANTIATE_TEST_SUITE_P(Torrent, Geometry,
                         testing::Values(GeometryCase{16384, 16384 * 4, 16384, 16384, 16384, 4, 1, 1},
                                         GeometryCase{8192, 20000, 8192, 3616, 3616, 3, 1, 1},
                                         GeometryCase{3 * 16384, 3 * 16384 * 2 + 5000, 12288, 5000, 5000, 9,
                                                      4, 1},
                                         GeometryCase{32768, 2 * 16384 + 100, 16384, 100, 100, 3, 2, 1},
                                         GeometryCase{262144, 262144 * 3 + 16385, 16384, 16385, 1, 50, 16, 2},
                                         GeometryCase{16385, 16385 * 2, 0, 0, 0, 0, 0, 0}));

TEST(Torrent, LayoutRefusesAPieceCountThatDoesNotMatch) {
    auto tor = makeInfo(16384, {40000});
    tor->info.pieces.pop_back();
    EXPECT_EQ(ql_torrentInitLayout(tor.get()), EINVAL);
}

TEST(Torrent, FileOffsetsAndPieces) {
    auto tor = makeInfo(16384, {40000, 0, 50000, 30000});
    ASSERT_EQ(ql_torrentInitLayout(tor.get()), 0);
    const auto& files = tor->info.files;
    EXPECT_EQ(files[0].offset, 0u);
    EXPECT_EQ(files[0].firstPiece, 0u);
    EXPECT_EQ(files[0].lastPiece, 2u);
    EXPECT_EQ(files[1].offset, 40000u);
    EXPECT_EQ(files[1].firstPiece, 2u);
    EXPECT_EQ(files[1].lastPiece, 2u);
    EXPECT_EQ(files[2].offset, 40000u);
    EXPECT_EQ(files[2].firstPiece, 2u);
    EXPECT_EQ(files[2].lastPiece, 5u);
    EXPECT_EQ(files[3].offset, 90000u);
    EXPECT_EQ(files[3].firstPiece, 5u);
    EXPECT_EQ(files[3].lastPiece, 7u);
}

std::vector<int> piecePriorities(const ql_torrent* tor) {
    std::vector<int> result;
    for (const ql_piece& piece : tor->info.pieces)
        result.push_back(piece.priority);
    return result;
}

TEST(Torrent, PiecePrioritiesRaiseTheEdgesOfFiles) {
    // Pieces 0-2 hold file 0, 2-5 file 1, 5-7 file 2.
    const int L = QL_PRI_LOW, N = QL_PRI_NORMAL, H = QL_PRI_HIGH;
    auto normal = makeInfo(16384, {40000, 50000, 30000});
    ASSERT_EQ(ql_torrentInitLayout(normal.get()), 0);
    EXPECT_EQ(piecePriorities(normal.get()), (std::vector<int>{H, N, H, N, N, H, N, H}));

    auto mixed = makeInfo(16384, {40000, 50000, 30000}, {QL_PRI_LOW, QL_PRI_LOW, QL_PRI_HIGH});
    ASSERT_EQ(ql_torrentInitLayout(mixed.get()), 0);
    EXPECT_EQ(piecePriorities(mixed.get()), (std::vector<int>{L, L, L, L, L, H, H, H}));

    auto lowEdges = makeInfo(16384, {40000, 50000, 30000}, {QL_PRI_NORMAL, QL_PRI_LOW, QL_PRI_LOW});
    ASSERT_EQ(ql_torrentInitLayout(lowEdges.get()), 0);
    EXPECT_EQ(piecePriorities(lowEdges.get()), (std::vector<int>{H, N, H, L, L, L, L, L}));
}

TEST(Torrent, PieceAndBlockSizes) {
    auto tor = makeInfo(32768, {65536 + 100});
    ASSERT_EQ(ql_torrentInitLayout(tor.get()), 0);
    EXPECT_EQ(ql_torrentPieceSize(tor.get(), 1), 32768u);
    EXPECT_EQ(ql_torrentPieceSize(tor.get(), 2), 100u);
    EXPECT_EQ(ql_torrentPieceSize(tor.get(), 3), 0u);
    EXPECT_EQ(ql_torrentBlockLength(tor.get(), 3), 16384u);
    EXPECT_EQ(ql_torrentBlockLength(tor.get(), 4), 100u);
    EXPECT_EQ(ql_torrentBlockLength(tor.get(), 5), 0u);
    EXPECT_EQ(ql_torrentPieceBlockCount(tor.get(), 0), 2u);
    EXPECT_EQ(ql_torrentPieceBlockCount(tor.get(), 2), 1u);
    EXPECT_EQ(ql_torrentBlockIndex(tor.get(), 1, 16384), 3u);
    EXPECT_EQ(ql_torrentBlockIndex(tor.get(), 2, 99), 4u);
}

struct RequestCase {
    uint32_t index;
    uint32_t offset;
    uint32_t length;
    int reason;  // 0: valid
};

class RequestValidation : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestValidation, RefusesWhatLiesOutsideTheTorrentQuietly) {
    // Two pieces of 32768 and a last one of 100 bytes.
    auto tor = makeInfo(32768, {65536 + 100});
    ASSERT_EQ(ql_torrentInitLayout(tor.get()), 0);
    const RequestCase& c = GetParam();
    testing::internal::CaptureStderr();
    const bool valid = ql_torrentIsRequestValid(tor.get(), c.index, c.offset, c.length);
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_EQ(valid, c.reason == 0);
    // A peer may send bad requests by the hundred thousand: none of them reaches the output.
    EXPECT_EQ(diagnostic, "");
}

INSTANTIATE_TEST_SUITE_P(Torrent, RequestValidation,
                         testing::Values(RequestCase{0, 0, 16384, 0}, RequestCase{1, 16384, 16384, 0},
                                         RequestCase{2, 0, 100, 0}, RequestCase{3, 0, 16384, 1},
                                         RequestCase{0xFFFFFFFF, 0, 1, 1}, RequestCase{0, 0, 0, 2},
                                         RequestCase{2, 0, 101, 3}, RequestCase{2, 99, 2, 3},
                                         RequestCase{0, 0xFFFFFFFF, 2, 3}, RequestCase{0, 0, 16385, 4},
                                         RequestCase{0, 0, 32768, 4}));

TEST(Torrent, RequestPastTheTotalSize) {
    // A piece table that claims more than the files hold: only the total-size check catches it.
    auto tor = makeInfo(32768, {65536 + 100});
    ASSERT_EQ(ql_torrentInitLayout(tor.get()), 0);
    tor->lastPieceSize = 32768;
    EXPECT_FALSE(ql_torrentIsRequestValid(tor.get(), 2, 0, 200));
}

TEST(Torrent, CheckedPieces) {
    auto tor = makeInfo(16384, {40000, 0, 50000});
    ASSERT_EQ(ql_torrentInitLayout(tor.get()), 0);
    EXPECT_EQ(ql_torrentCountUncheckedPieces(tor.get()), 6u);
    tor->checkedPieces = ql_bitfieldNew(tor->info.pieces.size());
    ql_torrentSetPieceChecked(tor.get(), 0);
    ql_torrentSetPieceChecked(tor.get(), 1);
    ql_torrentSetPieceChecked(tor.get(), 99);
    EXPECT_FALSE(ql_torrentIsFileChecked(tor.get(), 0));
    ql_torrentSetPieceChecked(tor.get(), 2);
    EXPECT_TRUE(ql_torrentIsFileChecked(tor.get(), 0));
    EXPECT_TRUE(ql_torrentIsFileChecked(tor.get(), 1));
    EXPECT_FALSE(ql_torrentIsFileChecked(tor.get(), 2));
    EXPECT_FALSE(ql_torrentIsFileChecked(tor.get(), 3));
    EXPECT_EQ(ql_torrentCountUncheckedPieces(tor.get()), 3u);
    ql_bitfieldFree(tor->checkedPieces);
}

TEST(Torrent, UseTrackerMovesItToTheFrontOfItsTier) {
    ql_torrent tor{};
    const std::vector<std::pair<int, std::string>> trackers = {
        {0, "a"}, {1, "b"}, {1, "c"}, {1, "d"}, {2, "e"}};
    for (const auto& [tier, url] : trackers)
        tor.info.trackers.push_back(ql_trackerInfo{tier, url, ""});
    EXPECT_EQ(ql_torrentUseTracker(&tor, 3), 1);
    EXPECT_EQ(tor.info.trackers[1].announce, "d");
    EXPECT_EQ(tor.info.trackers[3].announce, "b");
    EXPECT_EQ(ql_torrentUseTracker(&tor, 1), 1);
    EXPECT_EQ(ql_torrentUseTracker(&tor, 4), 4);
    EXPECT_EQ(tor.info.trackers[0].announce, "a");
}

// ---------------------------------------------------------------------------------------------
// Torrents inside a session

class TorrentInSession : public quenlit_test::SessionTest {
  protected:
    // Files of 20000, 1000 and 29000 bytes with pieces of 16384: file 0 holds pieces 0-1,
    // file 1 only piece 1, file 2 pieces 1-3.
    ql_torrent* addThreeFiles(bool paused = true) {
        const std::vector<TestFile> files = {{"a", 20000}, {"c", 1000}, {"b", 29000}};
        ql_torrent* tor = addTorrent(makeMetainfo("three", 16384, files, testData(50000, 1)), paused);
        EXPECT_NE(tor, nullptr);
        return tor;
    }

    std::vector<bool> pieceDnd(const ql_torrent* tor) {
        std::vector<bool> result;
        for (const ql_piece& piece : tor->info.pieces)
            result.push_back(piece.dnd);
        return result;
    }

    void setWanted(ql_torrent* tor, std::vector<int> files, bool wanted) {
        ql_torrentSetFilesWanted(tor, files.data(), int(files.size()), wanted);
    }

    // Waits until everything posted to the event thread so far has run.
    void drainEventThread() {
        quenlit_test::runOnEventThread(session, [] {});
    }

    // Waits until the torrent's local data has been checked and what that
    // posted to the event thread has run.
    void waitVerified(ql_torrent* tor) {
        ASSERT_TRUE(quenlit_test::waitFor([tor] { return !ql_verifyInProgress(tor); }));
        drainEventThread();
    }
};

TEST_F(TorrentInSession, ParseResults) {
    const std::string metainfo = makeMetainfo("one", 16384, {{"", 40000}}, testData(40000, 2));
    ql_ctor* ctor = ql_ctorNew(downloadDir().c_str());
    EXPECT_EQ(ql_torrentParse(session, ctor, nullptr), QL_EINVALID);  // no metainfo

    const std::string noPieces = "d4:infod6:lengthi5e4:name1:x12:piece lengthi16384eee";
    ASSERT_EQ(ql_ctorSetMetainfo(ctor, noPieces.data(), noPieces.size()), 0);
    ql_setMessageQueuing(true);
    EXPECT_EQ(ql_torrentParse(session, ctor, nullptr), QL_EINVALID);
    ql_setMessageQueuing(false);
    const auto messages = ql_getQueuedMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Invalid metadata entry \"pieces\"");

    const std::string oddPieces = makeMetainfo("odd", 16385, {{"", 16385 * 2}}, testData(16385 * 2, 3));
    ASSERT_EQ(ql_ctorSetMetainfo(ctor, oddPieces.data(), oddPieces.size()), 0);
    EXPECT_EQ(ql_torrentParse(session, ctor, nullptr), QL_EINVALID);

    ASSERT_EQ(ql_ctorSetMetainfo(ctor, metainfo.data(), metainfo.size()), 0);
    ql_info info;
    EXPECT_EQ(ql_torrentParse(session, ctor, &info), 0);
    EXPECT_EQ(info.name, "one");
    ql_ctorFree(ctor);

    ASSERT_NE(addTorrent(metainfo, true), nullptr);
    int error = 0;
    EXPECT_EQ(addTorrent(metainfo, true, &error), nullptr);
    EXPECT_EQ(error, QL_EDUPLICATE);
    EXPECT_EQ(session->torrentCount, 1);
}

// A few bytes of metainfo may describe petabytes; the per-block state of such a torrent is
// refused before anything is made for it.
TEST_F(TorrentInSession, ATorrentWithMoreBlocksThanTheLimitIsRefused) {
    const uint64_t pieceSize = uint64_t(1) << 31;
    const uint64_t blocksPerPiece = pieceSize / 16384;
    for (const auto& [pieces, isAccepted] :
         {std::pair{QL_MAX_BLOCK_COUNT / blocksPerPiece, true},
          std::pair{QL_MAX_BLOCK_COUNT / blocksPerPiece + 1, false}, std::pair{uint64_t(100000), false}}) {
        const std::string name = "big" + std::to_string(pieces);
        const std::string metainfo = "d8:announce27:http://127.0.0.1:1/announce4:infod6:lengthi" +
                                     std::to_string(pieces * pieceSize) + "e4:name" +
                                     std::to_string(name.size()) + ":" + name + "12:piece lengthi" +
                                     std::to_string(pieceSize) + "e6:pieces" + std::to_string(pieces * 20) +
                                     ":" + std::string(pieces * 20, 'h') + "ee";
        ql_ctor* ctor = ql_ctorNew(downloadDir().c_str());
        ASSERT_EQ(ql_ctorSetMetainfo(ctor, metainfo.data(), metainfo.size()), 0);
        ql_setMessageQueuing(true);
        EXPECT_EQ(ql_torrentParse(session, ctor, nullptr), isAccepted ? 0 : QL_EINVALID)
            << pieces << " pieces";
        ql_setMessageQueuing(false);
        const auto messages = ql_getQueuedMessages();
        if (!isAccepted) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_NE(messages[0].text.find("Torrent \"" + name + "\" is too large"), std::string::npos)
                << messages[0].text;
        }
        ql_ctorFree(ctor);
    }
}

TEST_F(TorrentInSession, LookUpByHashHashStringAndObfuscatedHash) {
    ql_torrent* first = addTorrent(makeMetainfo("x", 16384, {{"", 100}}, testData(100, 1)), true);
    ql_torrent* second = addTorrent(makeMetainfo("y", 16384, {{"", 100}}, testData(100, 2)), true);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(session->torrentList, first);
    EXPECT_EQ(first->next, second);
    EXPECT_GT(second->uniqueId, first->uniqueId);

    uint8_t obfuscated[QL_SHA1_DIGEST_LEN];
    const uint8_t req2[] = {'r', 'e', 'q', '2'};
    ql_sha1(obfuscated, {{req2, 4}, {second->info.hash, 20}});
    ql_lockGuard guard(session->lock);
    EXPECT_EQ(ql_torrentFindFromObfuscatedHash(session, obfuscated), second);
    EXPECT_EQ(ql_torrentFindFromHash(session, second->info.hash), second);
    EXPECT_EQ(ql_torrentFindFromHashString(session, first->info.hashString), first);
    std::string upper = first->info.hashString;
    for (char& c : upper)
        c = char(std::toupper(c));
    EXPECT_EQ(ql_torrentFindFromHashString(session, upper.c_str()), nullptr);
    EXPECT_EQ(ql_torrentFindFromHash(session, obfuscated), nullptr);
}

TEST_F(TorrentInSession, ASharedPieceIsSkippedOnlyWhenEveryFileTouchingItIs) {
    ql_torrent* tor = addThreeFiles();
    ASSERT_NE(tor, nullptr);
    setWanted(tor, {0}, false);
    EXPECT_EQ(pieceDnd(tor), (std::vector<bool>{true, false, false, false}));
    setWanted(tor, {2}, false);
    EXPECT_EQ(pieceDnd(tor), (std::vector<bool>{true, false, true, true}));
    // File 1 lies inside piece 1: that piece follows all three files.
    setWanted(tor, {1}, false);
    EXPECT_EQ(pieceDnd(tor), (std::vector<bool>{true, true, true, true}));
    setWanted(tor, {1}, true);
    EXPECT_EQ(pieceDnd(tor), (std::vector<bool>{true, false, true, true}));
    setWanted(tor, {1}, false);
    setWanted(tor, {0}, true);
    EXPECT_EQ(pieceDnd(tor), (std::vector<bool>{false, false, true, true}));
    EXPECT_TRUE(tor->info.files[1].dnd);
    setWanted(tor, {-1, 3}, true);  // ignored
}

TEST_F(TorrentInSession, UnwantingAPartlyHeldFileLowersSizeWhenDoneByItsMissingExclusiveBytes) {
    ql_torrent* tor = addThreeFiles();
    ASSERT_NE(tor, nullptr);
    ql_torrentSetHasPiece(tor, 2, true);
    EXPECT_EQ(ql_torrentStat(tor)->sizeWhenDone, 50000u);
    setWanted(tor, {2}, false);
    // Piece 1 stays wanted (files 0 and 1 touch it), piece 2 is held, only piece 3 goes.
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->sizeWhenDone, 50000u - (50000u - 3 * 16384u));
    EXPECT_EQ(st->leftUntilDone, st->sizeWhenDone - 16384u);
}

TEST_F(TorrentInSession, FilePrioritiesAtTheEdges) {
    ql_torrent* tor = addThreeFiles();
    ASSERT_NE(tor, nullptr);
    auto priorities = [tor] {
        std::vector<int> result;
        for (const ql_piece& piece : tor->info.pieces)
            result.push_back(piece.priority);
        return result;
    };
    const int L = QL_PRI_LOW, N = QL_PRI_NORMAL, H = QL_PRI_HIGH;
    EXPECT_EQ(priorities(), (std::vector<int>{H, H, N, H}));
    const std::vector<int> all = {0, 1, 2};
    ql_torrentSetFilePriorities(tor, all.data(), 3, QL_PRI_LOW);
    EXPECT_EQ(priorities(), (std::vector<int>{L, L, L, L}));
    const int last = 2;
    ql_torrentSetFilePriorities(tor, &last, 1, QL_PRI_NORMAL);
    EXPECT_EQ(priorities(), (std::vector<int>{L, H, N, H}));
    const int middle = 1;
    ql_torrentSetFilePriorities(tor, &middle, 1, QL_PRI_HIGH);
    EXPECT_EQ(priorities(), (std::vector<int>{L, H, N, H}));
    ql_torrentSetFilePriorities(tor, &last, 1, QL_PRI_LOW);
    EXPECT_EQ(priorities(), (std::vector<int>{L, H, L, L}));
    EXPECT_EQ(tor->info.files[1].priority, QL_PRI_HIGH);
}

TEST_F(TorrentInSession, PerFileProgressAcrossBlockEdges) {
    // 20000, 0 and 30000 bytes: blocks 0-1 hold file 0, block 1 also the start of file 2.
    const std::vector<TestFile> files = {{"a", 20000}, {"empty", 0}, {"b", 30000}};
    ql_torrent* tor = addTorrent(makeMetainfo("p", 16384, files, testData(50000, 4)), true);
    ASSERT_NE(tor, nullptr);
    auto progress = [tor] { return ql_torrentFiles(tor); };
    auto fileStats = progress();
    ASSERT_EQ(fileStats.size(), 3u);
    EXPECT_EQ(fileStats[0].bytesCompleted, 0u);
    EXPECT_FLOAT_EQ(fileStats[1].progress, -1.0f);

    ql_completionBlockAdd(tor->completion, 1);
    fileStats = progress();
    EXPECT_EQ(fileStats[0].bytesCompleted, 20000u - 16384u);
    EXPECT_EQ(fileStats[1].bytesCompleted, 1u);
    EXPECT_FLOAT_EQ(fileStats[1].progress, -2.0f);
    EXPECT_EQ(fileStats[2].bytesCompleted, 32768u - 20000u);

    ql_completionBlockAdd(tor->completion, 0);
    ql_completionBlockAdd(tor->completion, 3);
    fileStats = progress();
    EXPECT_EQ(fileStats[0].bytesCompleted, 20000u);
    EXPECT_FLOAT_EQ(fileStats[0].progress, 1.0f);
    EXPECT_EQ(fileStats[2].bytesCompleted, 32768u - 20000u + 50000u - 49152u);
    ql_completionBlockAdd(tor->completion, 2);
    fileStats = progress();
    EXPECT_EQ(fileStats[2].bytesCompleted, 30000u);
    EXPECT_FLOAT_EQ(fileStats[2].progress, 1.0f);
}

TEST_F(TorrentInSession, RatioSpecialValues) {
    ql_torrent* tor = addThreeFiles();
    ASSERT_NE(tor, nullptr);
    EXPECT_FLOAT_EQ(ql_torrentStat(tor)->ratio, -1.0f);
    tor->uploadedPrev = 1000;
    EXPECT_FLOAT_EQ(ql_torrentStat(tor)->ratio, -2.0f);
    // Verified data counts as the denominator while nothing was downloaded.
    ql_torrentSetHasPiece(tor, 0, true);
    EXPECT_FLOAT_EQ(ql_torrentStat(tor)->ratio, 1000.0f / 16384.0f);
    tor->downloadedCur = 500;
    EXPECT_FLOAT_EQ(ql_torrentStat(tor)->ratio, 2.0f);
}

TEST_F(TorrentInSession, EtaSpecialValues) {
    ql_torrent* tor = addThreeFiles();
    ASSERT_NE(tor, nullptr);
    // No peers and no web seeds: the rest cannot come from anywhere.
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->desiredAvailable, 0u);
    EXPECT_EQ(st->eta, QL_ETA_NOT_AVAIL);

    tor->info.webseeds.push_back("http://127.0.0.1:1/seed");
    st = ql_torrentStat(tor);
    EXPECT_EQ(st->desiredAvailable, 50000u);
    EXPECT_EQ(st->eta, QL_ETA_UNKNOWN);

    // 100 KiB in the last two seconds: 50 KiB/s, so 50000 bytes take about one second.
    ql_rateAdd(&tor->pieceSpeed[QL_DOWN], 100 * 1024);
    st = ql_torrentStat(tor);
    ASSERT_GE(st->rateDownload, 0.1);
    EXPECT_EQ(st->eta, int32_t(50000.0 / st->rateDownload / 1024.0));
    EXPECT_GE(st->eta, 0);
}

TEST_F(TorrentInSession, CompletenessChangesAreLoggedAndPublished) {
    ql_torrent* tor = addThreeFiles();
    ASSERT_NE(tor, nullptr);
    std::vector<int> seen;
    ql_torrentSetStatusCallback(
        tor,
        [](ql_torrent*, int completeness, void* user) {
            static_cast<std::vector<int>*>(user)->push_back(completeness);
        },
        &seen);
    setWanted(tor, {2}, false);
    ql_setMessageLevel(QL_MSG_INF);
    ql_setMessageQueuing(true);

    // Verified data arriving without a download: published, not logged.
    ql_torrentSetHasPiece(tor, 0, true);
    ql_torrentSetHasPiece(tor, 1, true);
    ql_torrentUpdateCompleteness(tor);
    EXPECT_EQ(seen, (std::vector<int>{QL_COMPLETENESS_DONE}));
    EXPECT_EQ(tor->doneDate, 0);

    ql_torrentSetHasPiece(tor, 1, false);
    ql_torrentUpdateCompleteness(tor);
    tor->downloadedCur = 16384;
    ql_torrentSetHasPiece(tor, 1, true);
    ql_torrentUpdateCompleteness(tor);
    ql_torrentUpdateCompleteness(tor);  // no change, no news
    EXPECT_EQ(tor->doneDate, 0);
    ql_torrentSetHasPiece(tor, 2, true);
    ql_torrentSetHasPiece(tor, 3, true);
    EXPECT_EQ(ql_torrentStat(tor)->percentComplete, 1.0f);
    EXPECT_NE(tor->doneDate, 0);

    ql_setMessageQueuing(false);
    ql_setMessageLevel(QL_MSG_ERR);
    std::vector<std::string> changes;
    for (const ql_msgEntry& message : ql_getQueuedMessages())
        if (message.name == "three") changes.push_back(message.text);
    EXPECT_EQ(changes, (std::vector<std::string>{"State changed from \"Incomplete\" to \"Done\"",
                                                 "State changed from \"Done\" to \"Complete\""}));
    EXPECT_EQ(seen, (std::vector<int>{QL_COMPLETENESS_DONE, QL_COMPLETENESS_INCOMPLETE, QL_COMPLETENESS_DONE,
                                      QL_COMPLETENESS_COMPLETE}));
}

TEST_F(TorrentInSession, RunStates) {
    ql_torrent* tor = addThreeFiles(false);
    ASSERT_NE(tor, nullptr);
    waitVerified(tor);
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->status, QL_STATUS_DOWNLOAD);
    EXPECT_NE(st->startDate, 0);
    EXPECT_EQ(tor->maxConnectedPeers, 50);
    EXPECT_EQ(tor->downloadDir, downloadDir());

    ql_torrentStop(tor);
    drainEventThread();
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_STOPPED);

    // Counters of the earlier run move to the totals when it starts again.
    tor->downloadedCur = 7;
    ql_torrentStart(tor, true);
    waitVerified(tor);
    EXPECT_EQ(tor->downloadedPrev, 7u);
    EXPECT_EQ(tor->downloadedCur, 0u);
    ql_torrentSetHasPiece(tor, 0, true);
    ql_torrentSetHasPiece(tor, 1, true);
    setWanted(tor, {2}, false);
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_SEED);

    // A stop that comes before the start has gone through wins.
    ql_torrentStop(tor);
    ql_torrentStart(tor, false);
    ql_torrentStop(tor);
    drainEventThread();
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_STOPPED);
}

TEST_F(TorrentInSession, SpeedLimitModes) {
    ql_torrent* tor = addThreeFiles();
    ASSERT_NE(tor, nullptr);
    ql_sessionSetSpeedLimitEnabled(session, QL_UP, true);
    ql_sessionSetSpeedLimit(session, QL_UP, 0);
    ql_lockGuard guard(session->lock);
    EXPECT_FALSE(ql_torrentIsPieceTransferAllowed(tor, QL_UP));
    EXPECT_TRUE(ql_torrentIsPieceTransferAllowed(tor, QL_DOWN));
    tor->uploadLimitMode = QL_SPEEDLIMIT_SINGLE;
    tor->uploadLimit = 0;
    EXPECT_FALSE(ql_torrentIsPieceTransferAllowed(tor, QL_UP));
    tor->uploadLimit = 5;
    EXPECT_TRUE(ql_torrentIsPieceTransferAllowed(tor, QL_UP));
    tor->downloadLimitMode = QL_SPEEDLIMIT_UNLIMITED;
    EXPECT_TRUE(ql_torrentIsPieceTransferAllowed(tor, QL_DOWN));
    tor->downloadLimitMode = 7;
    EXPECT_FALSE(ql_torrentIsPieceTransferAllowed(tor, QL_DOWN));
    EXPECT_FALSE(ql_torrentIsPieceTransferAllowed(tor, 2));
}

// Torrents that start one after the other in one folder look whether it takes new files once
// (a probe file made and deleted changes the folder's time); another folder gets its own look.
TEST_F(TorrentInSession, StartsInOneFolderLookAtItOnce) {
    const auto folderTime = [](const std::string& folder) {
        struct stat sb {};
        EXPECT_EQ(stat(folder.c_str(), &sb), 0) << folder;
        return std::pair(int64_t(sb.st_mtim.tv_sec), int64_t(sb.st_mtim.tv_nsec));
    };
    std::vector<ql_torrent*> torrents;
    for (uint32_t seed = 1; seed <= 3; ++seed)
        torrents.push_back(addTorrent(
            makeMetainfo("t" + std::to_string(seed), 16384, {{"", 100}}, testData(100, seed)), true));
    const std::string other = dir.str() + "/elsewhere";
    {
        ql_lockGuard guard(session->lock);
        torrents[2]->downloadDir = other;
    }
    ql_torrentStart(torrents[0], false);
    const auto afterFirst = folderTime(downloadDir());
    // Longer than the file system's clock tick, so that another probe would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ql_torrentStart(torrents[1], false);
    EXPECT_EQ(folderTime(downloadDir()), afterFirst) << "the second start made no probe file";
    ql_torrentStart(torrents[2], false);
    EXPECT_TRUE(fs::is_directory(other)) << "another folder is prepared by its own start";
    for (ql_torrent* tor : torrents)
        EXPECT_EQ(ql_torrentStat(tor)->error, 0);
}

TEST_F(TorrentInSession, RemoveDeletesTheSavedCopyButNotTheData) {
    const std::string metainfo = makeMetainfo("kept", 16384, {{"", 100}}, testData(100, 9));
    ql_torrent* tor = addTorrent(metainfo, true, nullptr, true);
    ASSERT_NE(tor, nullptr);
    const std::string saved = tor->info.torrent;
    const std::string hash = tor->info.hashString;
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_EQ(ql_sessionFindTorrentFile(session, hash.c_str()), saved);
    std::ofstream(downloadDir() + "/kept") << "data";

    ql_torrentRemove(tor);
    drainEventThread();
    EXPECT_EQ(session->torrentCount, 0);
    EXPECT_EQ(session->torrentList, nullptr);
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_TRUE(fs::exists(downloadDir() + "/kept"));
}

TEST_F(TorrentInSession, LoadTorrentsAddsTheSavedFilesAndTheTableKnowsThem) {
    const std::string one = makeMetainfo("one", 16384, {{"", 100}}, testData(100, 1));
    const std::string two = makeMetainfo("two", 16384, {{"", 200}}, testData(200, 2));
    const std::string torrents = configDir() + "/Torrents/";
    std::ofstream(torrents + "one.torrent") << one;
    std::ofstream(torrents + "two.torrent") << two;
    std::ofstream(torrents + ".hidden.torrent")
        << makeMetainfo("hidden", 16384, {{"", 300}}, testData(300, 3));
    std::ofstream(torrents + "junk.torrent") << "not bencode";

    // A session that starts with these files finds them.
    ql_sessionClose(session);
    session = ql_sessionInit(settings());
    ASSERT_NE(session, nullptr);
    ql_ctor* probe = ql_ctorNew(nullptr);
    ASSERT_EQ(ql_ctorSetMetainfo(probe, one.data(), one.size()), 0);
    ql_info info;
    ASSERT_EQ(ql_torrentParse(session, probe, &info), 0);
    ql_ctorFree(probe);
    EXPECT_EQ(ql_sessionFindTorrentFile(session, info.hashString), torrents + "one.torrent");
    EXPECT_EQ(session->savedTorrents.size(), 2u);

    ql_setMessageLevel(QL_MSG_INF);
    ql_setMessageQueuing(true);
    ql_ctor* ctor = ql_ctorNew(downloadDir().c_str());
    ql_ctorSetPaused(ctor, QL_FORCE, true);
    const std::vector<ql_torrent*> loaded = ql_sessionLoadTorrents(session, ctor);
    ql_ctorFree(ctor);
    ql_setMessageQueuing(false);
    ql_setMessageLevel(QL_MSG_ERR);

    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]->info.name, "one");
    EXPECT_EQ(loaded[1]->info.name, "two");
    EXPECT_EQ(session->torrentCount, 2);
    bool announced = false;
    for (const ql_msgEntry& message : ql_getQueuedMessages())
        announced |= message.text == "Loaded 2 torrents";
    EXPECT_TRUE(announced);
    // Nothing new was written: the files were there already.
    EXPECT_EQ(std::distance(fs::directory_iterator(torrents), fs::directory_iterator()), 4);
}

// ---------------------------------------------------------------------------------------------
// Torrents from magnet links, kept across restarts

class MagnetTorrent : public TorrentInSession {
  protected:
    std::string torrentsDir() const { return configDir() + "/Torrents/"; }
    std::string recordOf(const std::string& hash) const { return torrentsDir() + hash + ".magnet"; }

    // Closes the session and starts another on the same folders, which loads what is saved
    // with a constructor that would start the torrents and put them in the session's folder.
    // Returns what it loaded and the messages logged meanwhile.
    std::vector<ql_torrent*> restart(std::vector<ql_msgEntry>* messages = nullptr) {
        ql_sessionClose(session);
        session = ql_sessionInit(settings());
        EXPECT_NE(session, nullptr);
        ql_setMessageLevel(QL_MSG_DBG);
        ql_setMessageQueuing(true);
        ql_ctor* ctor = ql_ctorNew(downloadDir().c_str());
        ql_ctorSetPaused(ctor, QL_FALLBACK, true);
        std::vector<ql_torrent*> loaded = ql_sessionLoadTorrents(session, ctor);
        ql_ctorFree(ctor);
        ql_setMessageQueuing(false);
        ql_setMessageLevel(QL_MSG_ERR);
        const std::vector<ql_msgEntry> logged = ql_getQueuedMessages();
        if (messages != nullptr) *messages = logged;
        return loaded;
    }
};

constexpr const char* kLinkHash = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";

TEST_F(MagnetTorrent, ComesBackFromItsRecordWithItsStateAndFolder) {
    const std::string folder = dir.str() + "/elsewhere";
    fs::create_directories(folder);
    ql_magnet magnet;
    ASSERT_EQ(ql_magnetParse((std::string("magnet:?xt=urn:btih:") + kLinkHash +
                              "&dn=..%2F..%2Fescape&tr=http://127.0.0.1:1/announce&tr=udp://127.0.0.1:1")
                                 .c_str(),
                             &magnet),
              nullptr);
    ql_ctor* ctor = ql_ctorNew(downloadDir().c_str());
    ql_ctorSetPaused(ctor, QL_FORCE, false);
    ql_ctorSetDownloadDir(ctor, QL_FORCE, folder.c_str());
    ql_ctorSetPeerLimit(ctor, QL_FORCE, 12);
    ql_torrent* tor = ql_torrentNewMagnet(session, ctor, &magnet, nullptr);
    ql_ctorFree(ctor);
    ASSERT_NE(tor, nullptr);
    EXPECT_TRUE(fs::exists(recordOf(kLinkHash)));
    // The name from the link is no file name: nothing is written outside the resume folder.
    ql_saverFlush(session->saver);
    EXPECT_TRUE(fs::exists(ql_torrentResumeFileName(tor)));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.c12fe1c06bba254a.resume"));
    EXPECT_FALSE(fs::exists(configDir() + "/escape.c12fe1c06bba254a.resume"));

    std::vector<ql_torrent*> loaded = restart();
    ASSERT_EQ(loaded.size(), 1u);
    {
        ql_lockGuard guard(session->lock);
        tor = loaded[0];
        EXPECT_FALSE(ql_torrentHasMetainfo(tor));
        EXPECT_EQ(tor->info.name, "../../escape");
        EXPECT_STREQ(tor->info.hashString, kLinkHash);
        EXPECT_EQ(tor->info.trackers.size(), 2u);
        EXPECT_EQ(tor->downloadDir, folder);
        EXPECT_EQ(tor->maxConnectedPeers, 12);
        // Started before, started again, though the loading constructor would keep it paused.
        EXPECT_TRUE(tor->isRunning);
    }

    // Stopped, it stays stopped over the next restart; no record is written twice.
    ql_torrentStop(tor);
    drainEventThread();
    loaded = restart();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_FALSE(loaded[0]->isRunning);
    EXPECT_EQ(std::distance(fs::directory_iterator(torrentsDir()), fs::directory_iterator()), 1);
}

TEST_F(MagnetTorrent, BadRecordsAreSkippedWithTheirNames) {
    const std::string link =
        std::string("magnet:?xt=urn:btih:") + kLinkHash + "&tr=http://127.0.0.1:1/announce";
    const std::string good = "d11:magnet-link" + std::to_string(link.size()) + ":" + link + "e";
    const std::string trackerless = std::string("magnet:?xt=urn:btih:") + std::string(40, 'b');
    const struct {
        const char* file;
        std::string content;
        std::string message;
    } records[] = {
        {"cut.magnet", good.substr(0, good.size() - 3), "not a magnet record"},
        {"empty.magnet", "", "unreadable"},
        {"hash.magnet", "d11:magnet-link21:magnet:?xt=urn:btih:ae", "malformed info hash"},
        {"lonely.magnet", "d11:magnet-link" + std::to_string(trackerless.size()) + ":" + trackerless + "e",
         "no usable tracker, and the DHT is off"},
        {"zgood.magnet", good, ""},
    };
    for (const auto& r : records)
        dir.write("config/Torrents/" + std::string(r.file), r.content);

    std::vector<ql_msgEntry> messages;
    const std::vector<ql_torrent*> loaded = restart(&messages);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_STREQ(loaded[0]->info.hashString, kLinkHash);
    for (const auto& r : records) {
        if (r.message.empty()) continue;
        const std::string expected =
            "Skipped the magnet link saved in \"" + torrentsDir() + r.file + "\": " + r.message;
        bool logged = false;
        for (const ql_msgEntry& m : messages)
            logged |= m.level == QL_MSG_ERR && m.text == expected;
        EXPECT_TRUE(logged) << expected;
    }
    // A record is no torrent file: the table of saved torrents leaves it out, quietly.
    EXPECT_TRUE(session->savedTorrents.empty());
    for (const ql_msgEntry& m : messages)
        EXPECT_EQ(m.text.find("Invalid metadata entry"), std::string::npos) << m.text;
}

TEST_F(MagnetTorrent, TheMetainfoReplacesTheRecordAndTheResumeFileMovesToItsName) {
    const std::string metainfo = makeMetainfo("album", 16384, {{"", 40000}}, testData(40000, 5));
    const std::string hash = quenlit_test::hashStringOf(metainfo);
    const std::string dictionary = quenlit_test::infoDictOf(metainfo);
    ql_torrent* tor = addMagnet(
        "magnet:?xt=urn:btih:" + hash + "&dn=other+name&tr=http://127.0.0.1:1/announce", true, nullptr, true);
    ASSERT_NE(tor, nullptr);
    const std::string resumeBefore = ql_torrentResumeFileName(tor);
    ql_saverFlush(session->saver);
    ASSERT_TRUE(fs::exists(recordOf(hash)));
    ASSERT_TRUE(fs::exists(resumeBefore));

    int result = -1;
    quenlit_test::runOnEventThread(session, [&] {
        ql_lockGuard guard(session->lock);
        result = ql_torrentSetMetainfo(tor, std::vector<uint8_t>(dictionary.begin(), dictionary.end()));
    });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(tor->info.name, "album");
    ql_saverFlush(session->saver);
    EXPECT_FALSE(fs::exists(recordOf(hash)));
    EXPECT_FALSE(fs::exists(resumeBefore));
    EXPECT_TRUE(fs::exists(ql_torrentResumeFileName(tor)));
    EXPECT_TRUE(fs::exists(tor->info.torrent));
    EXPECT_EQ(ql_sessionFindTorrentFile(session, hash.c_str()), tor->info.torrent);

    // One torrent after a restart, from its saved metainfo, still paused.
    std::vector<ql_torrent*> loaded = restart();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(ql_torrentHasMetainfo(loaded[0]));
    EXPECT_EQ(loaded[0]->info.name, "album");
    EXPECT_FALSE(loaded[0]->isRunning);

    // A record left by a crash between the two saves goes; the torrent comes once.
    const std::string link = "magnet:?xt=urn:btih:" + hash + "&tr=http://127.0.0.1:1/announce";
    dir.write("config/Torrents/" + hash + ".magnet",
              "d11:magnet-link" + std::to_string(link.size()) + ":" + link + "e");
    loaded = restart();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(ql_torrentHasMetainfo(loaded[0]));
    EXPECT_FALSE(fs::exists(recordOf(hash)));
}

}  // namespace
