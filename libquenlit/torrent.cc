#include "libquenlit/torrent.h"

#include <cerrno>
#include <cstdio>

#include <algorithm>

#include "libquenlit/completion.h"

namespace {

// The largest block a peer may ask for, and the largest block we cut pieces into.
constexpr uint32_t MAX_BLOCK_SIZE = 16384;

// Halves the piece size until it is at most MAX_BLOCK_SIZE; 0 when that does not divide the
// piece size evenly (such a torrent cannot be cut into blocks).
uint32_t blockSizeFor(uint32_t pieceSize) {
    uint32_t size = pieceSize;
    while (size > MAX_BLOCK_SIZE)
        size /= 2;
    return size != 0 && pieceSize % size == 0 ? size : 0;
}

uint32_t pieceCount(const ql_torrent* tor) {
    return uint32_t(tor->info.pieces.size());
}

int fileCount(const ql_torrent* tor) {
    return int(tor->info.files.size());
}

bool fileHasPiece(const ql_file& file, uint32_t piece) {
    return file.firstPiece <= piece && piece <= file.lastPiece;
}

// The highest priority of the files touching `piece`, raised to high when the piece is the
// first or last of a file that is not of low priority (so that a file's edges, needed to
// preview it, come early). `fileHint` is a file touching the piece, or -1 to search.
int8_t piecePriority(const ql_torrent* tor, uint32_t piece, int fileHint) {
    const auto& files = tor->info.files;
    int i = fileHint;
    if (i < 0) {
        i = 0;
        while (i < fileCount(tor) && !fileHasPiece(files[i], piece))
            ++i;
    } else {
        while (i > 0 && fileHasPiece(files[i - 1], piece))
            --i;
    }
    int8_t priority = QL_PRI_LOW;
    for (; i < fileCount(tor) && fileHasPiece(files[i], piece); ++i) {
        const ql_file& file = files[i];
        priority = std::max(priority, file.priority);
        if (file.priority >= QL_PRI_NORMAL && (file.firstPiece == piece || file.lastPiece == piece))
            priority = QL_PRI_HIGH;
    }
    return priority;
}

}  // namespace

int ql_torrentInitLayout(ql_torrent* tor) noexcept {
    ql_info& info = tor->info;
    const uint32_t pieceSize = info.pieceSize;
    const uint32_t blockSize = blockSizeFor(pieceSize);
    if (blockSize == 0 || info.totalSize == 0) return EINVAL;
    if (info.pieces.size() != (info.totalSize + pieceSize - 1) / pieceSize) return EINVAL;

    tor->blockSize = blockSize;
    tor->lastPieceSize = uint32_t(info.totalSize % pieceSize);
    if (tor->lastPieceSize == 0) tor->lastPieceSize = pieceSize;
    tor->lastBlockSize = uint32_t(info.totalSize % blockSize);
    if (tor->lastBlockSize == 0) tor->lastBlockSize = blockSize;
    tor->blockCount = (info.totalSize + blockSize - 1) / blockSize;
    tor->blocksPerPiece = pieceSize / blockSize;
    tor->blocksInLastPiece = (tor->lastPieceSize + blockSize - 1) / blockSize;

    uint64_t offset = 0;
    for (ql_file& file : info.files) {
        file.offset = offset;
        file.firstPiece = uint32_t(offset / pieceSize);
        file.lastPiece =
            file.length == 0 ? file.firstPiece : uint32_t((offset + file.length - 1) / pieceSize);
        offset += file.length;
    }
    if (offset != info.totalSize) return EINVAL;

    // Files and pieces both run in torrent order, so one pass finds each piece's first file.
    int file = 0;
    for (uint32_t piece = 0; piece < pieceCount(tor); ++piece) {
        while (file < fileCount(tor) && info.files[file].lastPiece < piece)
            ++file;
        const bool touched = file < fileCount(tor) && fileHasPiece(info.files[file], piece);
        info.pieces[piece].priority = touched ? piecePriority(tor, piece, file) : QL_PRI_LOW;
    }
    return 0;
}

uint32_t ql_torrentPieceSize(const ql_torrent* tor, uint32_t piece) noexcept {
    if (piece >= pieceCount(tor)) return 0;
    return piece + 1 == pieceCount(tor) ? tor->lastPieceSize : tor->info.pieceSize;
}

uint32_t ql_torrentBlockLength(const ql_torrent* tor, uint64_t block) noexcept {
    if (block >= tor->blockCount) return 0;
    return block + 1 == tor->blockCount ? tor->lastBlockSize : tor->blockSize;
}

uint32_t ql_torrentPieceBlockCount(const ql_torrent* tor, uint32_t piece) noexcept {
    if (piece >= pieceCount(tor)) return 0;
    return piece + 1 == pieceCount(tor) ? tor->blocksInLastPiece : tor->blocksPerPiece;
}

uint64_t ql_torrentBlockIndex(const ql_torrent* tor, uint32_t piece, uint32_t offset) noexcept {
    return uint64_t(piece) * tor->blocksPerPiece + offset / tor->blockSize;
}

bool ql_torrentIsRequestValid(const ql_torrent* tor, uint32_t index, uint32_t offset,
                              uint32_t length) noexcept {
    // Sums are 64-bit: a peer's offset and length may each be near 2^32.
    int err = 0;
    if (index >= pieceCount(tor))
        err = 1;
    else if (length == 0)
        err = 2;
    else if (uint64_t(offset) + length > ql_torrentPieceSize(tor, index))
        err = 3;
    else if (length > MAX_BLOCK_SIZE)
        err = 4;
    else if (uint64_t(index) * tor->info.pieceSize + offset + length > tor->info.totalSize)
        err = 5;
    if (err != 0)
        std::fprintf(stderr, "index %lu offset %lu length %lu err %d\n", (unsigned long)index,
                     (unsigned long)offset, (unsigned long)length, err);
    return err == 0;
}

void ql_torrentSetPieceChecked(ql_torrent* tor, uint32_t piece) noexcept {
    ql_bitfieldAdd(tor->checkedPieces, piece);
}

bool ql_torrentIsFileChecked(const ql_torrent* tor, int file) noexcept {
    if (file < 0 || file >= fileCount(tor)) return false;
    const ql_file& f = tor->info.files[file];
    const uint32_t end = std::min(f.lastPiece + 1, pieceCount(tor));
    for (uint32_t piece = f.firstPiece; piece < end; ++piece)
        if (!ql_bitfieldHas(tor->checkedPieces, piece)) return false;
    return true;
}

uint32_t ql_torrentCountUncheckedPieces(const ql_torrent* tor) noexcept {
    if (tor->checkedPieces == nullptr) return pieceCount(tor);
    return pieceCount(tor) - uint32_t(ql_bitfieldCount(tor->checkedPieces));
}

int ql_torrentUseTracker(ql_torrent* tor, int index) noexcept {
    auto& trackers = tor->info.trackers;
    if (index < 0 || index >= int(trackers.size())) return index;
    const int tier = trackers[index].tier;
    const auto first = std::find_if(trackers.begin(), trackers.end(),
                                    [tier](const ql_trackerInfo& tracker) { return tracker.tier == tier; });
    const int firstIndex = int(first - trackers.begin());
    if (firstIndex != index) std::swap(trackers[firstIndex], trackers[index]);
    return firstIndex;
}
