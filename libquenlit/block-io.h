// Reading and writing piece data in the torrent's files, and checking pieces against the
// SHA-1 digests of the metainfo.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

struct ql_fdCache;
struct ql_torrent;

constexpr int QL_BLOCK_READ = 0;
constexpr int QL_BLOCK_WRITE = 1;

// Bytes read at a time when hashing a piece.
constexpr uint32_t QL_HASH_BUFFER_SIZE = 8192;

// Read or write `length` bytes at `offset` within `piece`, across as many files as the range
// spans; files are opened through the file cache and never kept open here. Return 0, EINVAL
// (touching no file) when the range does not lie inside the piece, ENOENT when reading a file
// that does not exist or when the download folder is missing, or the system's error number
// of a failed open, seek or transfer (a short transfer without one gives EIO). A write that
// fails part-way keeps what went into the earlier files. A write that creates a file makes it
// at its full length first unless the file is not wanted, and counts it in the session's
// statistics. The caller holds no file-cache lock; the session lock may be held or not.
// The event thread and the verification thread call these.
int ql_blockRead(ql_torrent* tor, uint32_t piece, uint32_t offset, uint32_t length, void* buf) noexcept;
int ql_blockWrite(ql_torrent* tor, uint32_t piece, uint32_t offset, uint32_t length,
                  const void* buf) noexcept;

// One file's share of a range of piece data: what a transfer needs from the torrent, copied
// so that it can run without the session lock while the torrent changes its download folder
// or wanted files meanwhile.
struct ql_blockSpan {
    std::string folder;   // the download folder
    std::string name;     // the file's name within it
    uint64_t fileLength;  // the file's full length
    uint64_t fileOffset;  // where the range starts in the file
    uint64_t length;      // bytes of the range in this file, never 0
    bool isWanted;        // a wanted file is made at its full length
};

// Fills `spans` (emptied first) with the files that `length` bytes at `offset` within `piece`
// lie in, in order, leaving out empty files. Returns 0, or EINVAL (leaving `spans` empty)
// when the range does not lie inside the piece. The caller holds the session lock.
int ql_blockSpans(ql_torrent* tor, uint32_t piece, uint32_t offset, uint32_t length,
                  std::vector<ql_blockSpan>* spans) noexcept;

// Reads or writes the span through `count` buffers that together hold span.length bytes,
// as ql_blockRead and ql_blockWrite do for one file; the buffers' descriptions are changed.
// Adds 1 to *created when this made the file. Returns 0 or an errno value, with the reason
// for ql_blockLastError. Needs no lock; any thread.
int ql_blockTransferSpan(ql_fdCache* cache, int mode, const ql_blockSpan& span, iovec* iov, int count,
                         int* created) noexcept;

// What the last ql_blockRead, ql_blockWrite or ql_blockTransferSpan of this thread that failed with `err`
// failed on, naming the file and the system's reason ("Couldn't write \"<path>\": <reason>"), or "" when the
// last failure was not `err` or touched no file. Valid until the thread's next failing call.
const char* ql_blockLastError(int err) noexcept;

// The file holding byte `offset` of `piece` and that byte's position in the file. Returns
// false, leaving the out-parameters alone, when the byte lies outside the torrent. Any thread.
bool ql_blockFindFile(const ql_torrent* tor, uint32_t piece, uint32_t offset, int* file,
                      uint64_t* fileOffset) noexcept;

// Writes into `digest` (20 bytes) the SHA-1 of the piece as it is on disk. Returns false when
// a read fails (the digest is then undefined). Same threads as ql_blockRead.
bool ql_blockHashPiece(ql_torrent* tor, uint32_t piece, uint8_t* digest) noexcept;

// Whether the piece on disk matches its digest in the metainfo; false when it cannot be read.
bool ql_blockTestPiece(ql_torrent* tor, uint32_t piece) noexcept;
// The same, reading through the caller's buffer of `size` bytes (false when `size` is 0). A
// buffer as large as the piece reads it in one go per file, which is what checking many
// pieces in a row wants.
bool ql_blockTestPieceWith(ql_torrent* tor, uint32_t piece, uint8_t* buffer, uint32_t size) noexcept;
