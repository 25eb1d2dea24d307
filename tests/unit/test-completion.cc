#include "libquenlit/completion.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "libquenlit/containers.h"
#include "libquenlit/torrent.h"

namespace {

struct CompletionDeleter {
    void operator()(ql_completion* cp) const { ql_completionFree(cp); }
};
struct BitfieldDeleter {
    void operator()(ql_bitfield* b) const { ql_bitfieldFree(b); }
};
using CompletionPtr = std::unique_ptr<ql_completion, CompletionDeleter>;
using BitfieldPtr = std::unique_ptr<ql_bitfield, BitfieldDeleter>;

// A torrent laid out from its file lengths, without a session.
std::unique_ptr<ql_torrent> makeTorrent(uint32_t pieceSize, const std::vector<uint64_t>& lengths) {
    auto tor = std::make_unique<ql_torrent>();
    tor->info.pieceSize = pieceSize;
    for (uint64_t length : lengths) {
        ql_file file;
        file.length = length;
        file.name = "f" + std::to_string(tor->info.files.size());
        tor->info.files.push_back(file);
        tor->info.totalSize += length;
    }
    tor->info.pieces.resize((tor->info.totalSize + pieceSize - 1) / pieceSize);
    EXPECT_EQ(ql_torrentInitLayout(tor.get()), 0);
    return tor;
}

TEST(Completion, GeometryOfATorrentWithAShortLastBlock) {
    auto tor = makeTorrent(32768, {2 * 16384 + 100});
    EXPECT_EQ(tor->blockSize, 16384u);
    EXPECT_EQ(tor->blockCount, 3u);
    EXPECT_EQ(tor->lastBlockSize, 100u);
    EXPECT_EQ(tor->info.pieces.size(), 2u);
    EXPECT_EQ(tor->blocksPerPiece, 2u);
    EXPECT_EQ(tor->blocksInLastPiece, 1u);

    CompletionPtr cp(ql_completionNew(tor.get()));
    ql_completionBlockAdd(cp.get(), 2);
    EXPECT_EQ(ql_completionHaveTotal(cp.get()), 100u);
    EXPECT_TRUE(ql_completionPieceIsComplete(cp.get(), 1));
    EXPECT_EQ(ql_completionHaveValid(cp.get()), 100u);
    ql_completionBlockAdd(cp.get(), 0);
    EXPECT_FALSE(ql_completionPieceIsComplete(cp.get(), 0));
    EXPECT_EQ(ql_completionMissingBlocksInPiece(cp.get(), 0), 1u);
    EXPECT_EQ(ql_completionHaveValid(cp.get()), 100u);
    ql_completionBlockAdd(cp.get(), 1);
    EXPECT_EQ(ql_completionHaveValid(cp.get()), tor->info.totalSize);
    EXPECT_EQ(ql_completionGetStatus(cp.get()), QL_COMPLETENESS_COMPLETE);
    EXPECT_FLOAT_EQ(ql_completionPercentComplete(cp.get()), 1.0f);
}

TEST(Completion, AddingABlockTwiceChangesNothing) {
    auto tor = makeTorrent(32768, {100000});
    CompletionPtr cp(ql_completionNew(tor.get()));
    ql_completionBlockAdd(cp.get(), 3);
    ql_completionBlockAdd(cp.get(), 3);
    EXPECT_EQ(ql_completionHaveTotal(cp.get()), 16384u);
    EXPECT_EQ(ql_completionMissingBlocksInPiece(cp.get(), 1), 1u);
}

TEST(Completion, NumbersOutsideTheTorrentAreIgnored) {
    auto tor = makeTorrent(32768, {100000});
    CompletionPtr cp(ql_completionNew(tor.get()));
    ql_completionBlockAdd(cp.get(), tor->blockCount);
    ql_completionPieceAdd(cp.get(), 4);
    ql_completionPieceRem(cp.get(), 4);
    EXPECT_EQ(ql_completionHaveTotal(cp.get()), 0u);
    EXPECT_FALSE(ql_completionBlockIsComplete(cp.get(), tor->blockCount));
    EXPECT_FALSE(ql_completionPieceIsComplete(cp.get(), 4));
    EXPECT_EQ(ql_completionMissingBlocksInPiece(cp.get(), 4), 0u);
}

TEST(Completion, RemovingAPieceNeverHeldChangesNothing) {
    auto tor = makeTorrent(32768, {100000});
    CompletionPtr cp(ql_completionNew(tor.get()));
    ql_completionPieceAdd(cp.get(), 0);
    ql_completionPieceRem(cp.get(), 1);
    EXPECT_EQ(ql_completionHaveTotal(cp.get()), 32768u);
    EXPECT_EQ(ql_completionMissingBlocksInPiece(cp.get(), 1), 2u);
}

TEST(Completion, NothingWantedAndNothingHeld) {
    auto tor = makeTorrent(32768, {100000});
    for (ql_piece& piece : tor->info.pieces)
        piece.dnd = true;
    CompletionPtr cp(ql_completionNew(tor.get()));
    EXPECT_EQ(ql_completionSizeWhenDone(cp.get()), 0u);
    EXPECT_FLOAT_EQ(ql_completionPercentDone(cp.get()), -1.0f);
    EXPECT_EQ(ql_completionGetStatus(cp.get()), QL_COMPLETENESS_DONE);
}

TEST(Completion, SizeWhenDoneCountsHeldBytesOfUnwantedPieces) {
    // Two pieces of 32768 and a last one of 100 bytes; the last one is held but unwanted.
    auto tor = makeTorrent(32768, {65536 + 100});
    CompletionPtr cp(ql_completionNew(tor.get()));
    ql_completionBlockAdd(cp.get(), 1);
    ql_completionBlockAdd(cp.get(), 4);
    EXPECT_EQ(ql_completionSizeWhenDone(cp.get()), tor->info.totalSize);

    tor->info.pieces[1].dnd = true;
    tor->info.pieces[2].dnd = true;
    // The cache holds until told that the flags changed.
    EXPECT_EQ(ql_completionSizeWhenDone(cp.get()), tor->info.totalSize);
    ql_completionInvalidateSizeWhenDone(cp.get());
    EXPECT_EQ(ql_completionSizeWhenDone(cp.get()), 32768u + 100u);
    EXPECT_EQ(ql_completionGetStatus(cp.get()), QL_COMPLETENESS_INCOMPLETE);

    ql_completionBlockAdd(cp.get(), 0);
    EXPECT_EQ(ql_completionGetStatus(cp.get()), QL_COMPLETENESS_DONE);
    EXPECT_FLOAT_EQ(ql_completionPercentDone(cp.get()), 1.0f);
}

// A piece-by-piece model of what the record must say.
struct Model {
    const ql_torrent* tor;
    std::vector<bool> blocks;

    uint32_t pieceOf(uint64_t block) const { return uint32_t(block / tor->blocksPerPiece); }
    uint64_t heldBytes() const {
        uint64_t sum = 0;
        for (uint64_t b = 0; b < blocks.size(); ++b)
            if (blocks[b]) sum += b + 1 == blocks.size() ? tor->lastBlockSize : tor->blockSize;
        return sum;
    }
    uint32_t heldInPiece(uint32_t piece) const {
        uint32_t n = 0;
        for (uint64_t b = 0; b < blocks.size(); ++b)
            n += blocks[b] && pieceOf(b) == piece;
        return n;
    }
    uint64_t sizeWhenDone() const {
        uint64_t sum = 0;
        for (uint64_t b = 0; b < blocks.size(); ++b) {
            const uint64_t size = b + 1 == blocks.size() ? tor->lastBlockSize : tor->blockSize;
            if (!tor->info.pieces[pieceOf(b)].dnd || blocks[b]) sum += size;
        }
        return sum;
    }
    uint64_t haveValid() const {
        uint64_t sum = 0;
        for (uint32_t p = 0; p < tor->info.pieces.size(); ++p)
            if (heldInPiece(p) == ql_torrentPieceBlockCount(tor, p)) sum += ql_torrentPieceSize(tor, p);
        return sum;
    }
};

void expectMatchesModel(ql_completion* cp, const Model& model) {
    const ql_torrent* tor = model.tor;
    ASSERT_EQ(ql_completionHaveTotal(cp), model.heldBytes());
    ASSERT_EQ(ql_completionSizeWhenDone(cp), model.sizeWhenDone());
    ASSERT_EQ(ql_completionHaveValid(cp), model.haveValid());
    for (uint64_t b = 0; b < tor->blockCount; ++b)
        ASSERT_EQ(ql_completionBlockIsComplete(cp, b), model.blocks[b]) << "block " << b;
    for (uint32_t p = 0; p < tor->info.pieces.size(); ++p) {
        const uint32_t held = model.heldInPiece(p);
        ASSERT_EQ(ql_completionMissingBlocksInPiece(cp, p), ql_torrentPieceBlockCount(tor, p) - held);
        ASSERT_EQ(ql_completionPieceIsComplete(cp, p), held == ql_torrentPieceBlockCount(tor, p));
        ASSERT_EQ(ql_bitfieldHas(ql_completionPieceBitfield(cp), p),
                  held == ql_torrentPieceBlockCount(tor, p));
    }
}

TEST(Completion, RandomAddsAndRemovesKeepTheInvariants) {
    // Piece size 3 x 16384 gives blocks of 12288; the torrent ends inside a block.
    auto tor = makeTorrent(3 * 16384, {100000, 0, 77777, 5});
    std::mt19937 random(12345);
    for (ql_piece& piece : tor->info.pieces)
        piece.dnd = random() % 3 == 0;
    CompletionPtr cp(ql_completionNew(tor.get()));
    Model model{tor.get(), std::vector<bool>(tor->blockCount)};

    for (int step = 0; step < 400; ++step) {
        switch (random() % 4) {
            case 0:
            case 1: {
                const uint64_t block = random() % tor->blockCount;
                ql_completionBlockAdd(cp.get(), block);
                model.blocks[block] = true;
                break;
            }
            case 2: {
                const auto piece = uint32_t(random() % tor->info.pieces.size());
                ql_completionPieceRem(cp.get(), piece);
                for (uint64_t b = 0; b < tor->blockCount; ++b)
                    if (model.pieceOf(b) == piece) model.blocks[b] = false;
                break;
            }
            default: {
                const auto piece = uint32_t(random() % tor->info.pieces.size());
                ql_completionPieceAdd(cp.get(), piece);
                for (uint64_t b = 0; b < tor->blockCount; ++b)
                    if (model.pieceOf(b) == piece) model.blocks[b] = true;
                break;
            }
        }
        expectMatchesModel(cp.get(), model);
        if (testing::Test::HasFatalFailure()) return;
    }
}

TEST(Completion, LoadingABlockBitfield) {
    auto tor = makeTorrent(32768, {9 * 16384 + 1});  // 10 blocks
    CompletionPtr cp(ql_completionNew(tor.get()));
    ql_completionBlockAdd(cp.get(), 5);

    BitfieldPtr tooShort(ql_bitfieldNew(8));
    ql_bitfieldAdd(tooShort.get(), 0);
    EXPECT_FALSE(ql_completionBlockBitfieldSet(cp.get(), tooShort.get()));
    EXPECT_FALSE(ql_completionBlockBitfieldSet(cp.get(), nullptr));
    EXPECT_TRUE(ql_completionBlockIsComplete(cp.get(), 5));

    // Two whole bytes: six spare bits past the tenth, set or not, are ignored.
    BitfieldPtr stored(ql_bitfieldNew(16));
    ql_bitfieldAdd(stored.get(), 0);
    ql_bitfieldAdd(stored.get(), 9);
    ql_bitfieldAdd(stored.get(), 15);
    ASSERT_TRUE(ql_completionBlockBitfieldSet(cp.get(), stored.get()));
    EXPECT_FALSE(ql_completionBlockIsComplete(cp.get(), 5));
    EXPECT_TRUE(ql_completionBlockIsComplete(cp.get(), 0));
    EXPECT_TRUE(ql_completionBlockIsComplete(cp.get(), 9));
    EXPECT_EQ(ql_completionHaveTotal(cp.get()), 16384u + 1u);
    EXPECT_EQ(ql_completionMissingBlocksInPiece(cp.get(), 4), 1u);
    EXPECT_EQ(ql_bitfieldCount(ql_completionBlockBitfield(cp.get())), 2u);
}

TEST(Completion, ResetForgetsEverything) {
    auto tor = makeTorrent(16384, {50000});
    CompletionPtr cp(ql_completionNew(tor.get()));
    for (uint32_t p = 0; p < tor->info.pieces.size(); ++p)
        ql_completionPieceAdd(cp.get(), p);
    EXPECT_EQ(ql_completionGetStatus(cp.get()), QL_COMPLETENESS_COMPLETE);
    ql_completionReset(cp.get());
    EXPECT_EQ(ql_completionHaveTotal(cp.get()), 0u);
    EXPECT_EQ(ql_completionHaveValid(cp.get()), 0u);
    EXPECT_EQ(ql_bitfieldCount(ql_completionPieceBitfield(cp.get())), 0u);
    EXPECT_EQ(ql_completionGetStatus(cp.get()), QL_COMPLETENESS_INCOMPLETE);
    EXPECT_FLOAT_EQ(ql_completionPercentComplete(cp.get()), 0.0f);
}

}  // namespace
