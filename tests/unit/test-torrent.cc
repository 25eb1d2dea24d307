#include "libquenlit/torrent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libquenlit/containers.h"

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

TEST_P(RequestValidation, GivesTheFirstReasonThatApplies) {
    // Two pieces of 32768 and a last one of 100 bytes.
    auto tor = makeInfo(32768, {65536 + 100});
    ASSERT_EQ(ql_torrentInitLayout(tor.get()), 0);
    const RequestCase& c = GetParam();
    testing::internal::CaptureStderr();
    const bool valid = ql_torrentIsRequestValid(tor.get(), c.index, c.offset, c.length);
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_EQ(valid, c.reason == 0);
    if (c.reason == 0) {
        EXPECT_EQ(diagnostic, "");
    } else {
        EXPECT_EQ(diagnostic, "index " + std::to_string(c.index) + " offset " + std::to_string(c.offset) +
                                  " length " + std::to_string(c.length) + " err " + std::to_string(c.reason) +
                                  "\n");
    }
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
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ql_torrentIsRequestValid(tor.get(), 2, 0, 200));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "index 2 offset 0 length 200 err 5\n");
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

}  // namespace
