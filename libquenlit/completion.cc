#include "libquenlit/completion.h"

#include <algorithm>
#include <vector>

#include "libquenlit/containers.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

constexpr unsigned SIZE_WHEN_DONE_STALE = 1u << 0;
constexpr unsigned HAVE_VALID_STALE = 1u << 1;
constexpr unsigned ALL_STALE = SIZE_WHEN_DONE_STALE | HAVE_VALID_STALE;

}  // namespace

struct ql_completion {
    unsigned flags;
    const ql_torrent* tor;
    ql_bitfield* blockBitfield;
    ql_bitfield* pieceBitfield;
    // Held blocks of each piece. 32 bits: a piece of 1 GiB or more has 65536 blocks or more.
    std::vector<uint32_t> completeBlocks;
    uint64_t sizeWhenDone;
    uint64_t haveValid;
    uint64_t sizeNow;
};

namespace {

uint32_t pieceCount(const ql_completion* cp) {
    return uint32_t(cp->completeBlocks.size());
}

uint64_t firstBlockOf(const ql_completion* cp, uint32_t piece) {
    return uint64_t(piece) * cp->tor->blocksPerPiece;
}

// Bytes held in `piece`: every held block is a full block except the torrent's final one.
uint64_t heldBytesInPiece(const ql_completion* cp, uint32_t piece) {
    const ql_torrent* tor = cp->tor;
    const uint32_t held = cp->completeBlocks[piece];
    if (held == 0) return 0;
    uint64_t bytes = uint64_t(held) * tor->blockSize;
    const bool isLastPiece = piece + 1 == pieceCount(cp);
    if (isLastPiece && ql_bitfieldHas(cp->blockBitfield, tor->blockCount - 1))
        bytes -= tor->blockSize - tor->lastBlockSize;
    return bytes;
}

}  // namespace

ql_completion* ql_completionNew(const ql_torrent* tor) noexcept {
    auto* cp = new ql_completion{};
    cp->tor = tor;
    cp->blockBitfield = ql_bitfieldNew(tor->blockCount);
    cp->pieceBitfield = ql_bitfieldNew(tor->info.pieces.size());
    cp->completeBlocks.assign(tor->info.pieces.size(), 0);
    cp->flags = ALL_STALE;
    return cp;
}

void ql_completionFree(ql_completion* cp) noexcept {
    if (cp == nullptr) return;
    ql_bitfieldFree(cp->blockBitfield);
    ql_bitfieldFree(cp->pieceBitfield);
    delete cp;
}

void ql_completionReset(ql_completion* cp) noexcept {
    std::fill_n(cp->blockBitfield->bits, cp->blockBitfield->byteCount, 0);
    std::fill_n(cp->pieceBitfield->bits, cp->pieceBitfield->byteCount, 0);
    std::fill(cp->completeBlocks.begin(), cp->completeBlocks.end(), 0);
    cp->flags = ALL_STALE;
    cp->sizeNow = 0;
}

bool ql_completionBlockIsComplete(const ql_completion* cp, uint64_t block) noexcept {
    return ql_bitfieldHas(cp->blockBitfield, block);
}

void ql_completionBlockAdd(ql_completion* cp, uint64_t block) noexcept {
    const ql_torrent* tor = cp->tor;
    if (block >= tor->blockCount || ql_bitfieldHas(cp->blockBitfield, block)) return;
    const auto piece = uint32_t(block / tor->blocksPerPiece);
    if (++cp->completeBlocks[piece] == ql_torrentPieceBlockCount(tor, piece))
        ql_bitfieldAdd(cp->pieceBitfield, piece);
    ql_bitfieldAdd(cp->blockBitfield, block);
    cp->sizeNow += ql_torrentBlockLength(tor, block);
    cp->flags = ALL_STALE;
}

bool ql_completionPieceIsComplete(const ql_completion* cp, uint32_t piece) noexcept {
    return ql_bitfieldHas(cp->pieceBitfield, piece);
}

void ql_completionPieceAdd(ql_completion* cp, uint32_t piece) noexcept {
    if (piece >= pieceCount(cp)) return;
    const uint64_t first = firstBlockOf(cp, piece);
    const uint64_t end = first + ql_torrentPieceBlockCount(cp->tor, piece);
    for (uint64_t block = first; block < end; ++block)
        ql_completionBlockAdd(cp, block);
}

void ql_completionPieceRem(ql_completion* cp, uint32_t piece) noexcept {
    if (piece >= pieceCount(cp)) return;
    const uint64_t first = firstBlockOf(cp, piece);
    const uint64_t end = first + ql_torrentPieceBlockCount(cp->tor, piece);
    cp->sizeNow -= heldBytesInPiece(cp, piece);
    cp->completeBlocks[piece] = 0;
    cp->flags = ALL_STALE;
    ql_bitfieldRemRange(cp->blockBitfield, first, end);
    ql_bitfieldRemRange(cp->pieceBitfield, piece, piece + 1);
}

uint32_t ql_completionMissingBlocksInPiece(const ql_completion* cp, uint32_t piece) noexcept {
    if (piece >= pieceCount(cp)) return 0;
    return ql_torrentPieceBlockCount(cp->tor, piece) - cp->completeBlocks[piece];
}

bool ql_completionBlockBitfieldSet(ql_completion* cp, const ql_bitfield* blocks) noexcept {
    const uint64_t blockCount = cp->tor->blockCount;
    if (blocks == nullptr || blocks->bits == nullptr || blocks->bitCount < blockCount) return false;
    ql_completionReset(cp);
    const uint64_t byteCount = (blockCount + 7) / 8;
    for (uint64_t i = 0; i < byteCount; ++i) {
        const uint8_t byte = blocks->bits[i];
        if (byte == 0) continue;
        for (unsigned bit = 0; bit < 8; ++bit)
            if ((byte & (0x80u >> bit)) != 0) ql_completionBlockAdd(cp, i * 8 + bit);
    }
    return true;
}

uint64_t ql_completionHaveTotal(const ql_completion* cp) noexcept {
    return cp->sizeNow;
}

uint64_t ql_completionSizeWhenDone(ql_completion* cp) noexcept {
    if ((cp->flags & SIZE_WHEN_DONE_STALE) == 0) return cp->sizeWhenDone;
    const ql_torrent* tor = cp->tor;
    uint64_t size = 0;
    for (uint32_t piece = 0; piece < pieceCount(cp); ++piece)
        size += tor->info.pieces[piece].dnd ? heldBytesInPiece(cp, piece) : ql_torrentPieceSize(tor, piece);
    cp->sizeWhenDone = size;
    cp->flags &= ~SIZE_WHEN_DONE_STALE;
    return size;
}

uint64_t ql_completionHaveValid(ql_completion* cp) noexcept {
    if ((cp->flags & HAVE_VALID_STALE) == 0) return cp->haveValid;
    const ql_torrent* tor = cp->tor;
    const uint32_t count = pieceCount(cp);
    uint64_t completePieces = ql_bitfieldCount(cp->pieceBitfield);
    uint64_t size = 0;
    if (count > 0 && ql_bitfieldHas(cp->pieceBitfield, count - 1)) {
        size += tor->lastPieceSize;
        --completePieces;
    }
    size += completePieces * tor->info.pieceSize;
    cp->haveValid = size;
    cp->flags &= ~HAVE_VALID_STALE;
    return size;
}

void ql_completionInvalidateSizeWhenDone(ql_completion* cp) noexcept {
    cp->flags |= SIZE_WHEN_DONE_STALE;
}

float ql_completionPercentDone(ql_completion* cp) noexcept {
    return float(ql_getRatio(double(cp->sizeNow), double(ql_completionSizeWhenDone(cp))));
}

float ql_completionPercentComplete(const ql_completion* cp) noexcept {
    return float(ql_getRatio(double(cp->sizeNow), double(cp->tor->info.totalSize)));
}

int ql_completionGetStatus(ql_completion* cp) noexcept {
    // A torrent without pieces is one whose metainfo has not come yet: it holds nothing.
    if (cp->tor->info.pieces.empty()) return QL_COMPLETENESS_INCOMPLETE;
    if (cp->sizeNow == cp->tor->info.totalSize) return QL_COMPLETENESS_COMPLETE;
    if (cp->sizeNow == ql_completionSizeWhenDone(cp)) return QL_COMPLETENESS_DONE;
    return QL_COMPLETENESS_INCOMPLETE;
}

const ql_bitfield* ql_completionPieceBitfield(const ql_completion* cp) noexcept {
    return cp->pieceBitfield;
}

const ql_bitfield* ql_completionBlockBitfield(const ql_completion* cp) noexcept {
    return cp->blockBitfield;
}
