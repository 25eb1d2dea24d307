// Which blocks and pieces of a torrent are held, and the byte totals derived from them.
#pragma once

#include <cstdint>

struct ql_bitfield;
struct ql_torrent;

// One record per torrent, made from its block geometry (see torrent.h). None of these
// functions locks: callers hold the session lock whenever they change a record or read one
// that another thread may change. Block and piece numbers that lie outside the torrent are
// ignored by the changing functions and read as "not held".
struct ql_completion;

// A record for `tor` with nothing held. The torrent's geometry must be set and must not
// change while the record lives. The caller frees it with ql_completionFree.
ql_completion* ql_completionNew(const ql_torrent* tor) noexcept;
// Null-safe.
void ql_completionFree(ql_completion* cp) noexcept;

// Forgets every held block.
void ql_completionReset(ql_completion* cp) noexcept;

bool ql_completionBlockIsComplete(const ql_completion* cp, uint64_t block) noexcept;
// Marks one block held; a block already held changes nothing.
void ql_completionBlockAdd(ql_completion* cp, uint64_t block) noexcept;

bool ql_completionPieceIsComplete(const ql_completion* cp, uint32_t piece) noexcept;
// Marks every block of the piece held, or none of them.
void ql_completionPieceAdd(ql_completion* cp, uint32_t piece) noexcept;
void ql_completionPieceRem(ql_completion* cp, uint32_t piece) noexcept;
// The number of blocks of the piece not held yet (0 for a piece outside the torrent).
uint32_t ql_completionMissingBlocksInPiece(const ql_completion* cp, uint32_t piece) noexcept;

// Replaces what is held by the blocks whose bits are set in `blocks` (bit b = block b; bits
// past the torrent's block count are ignored). Returns false, changing nothing, when
// `blocks` is null or has fewer bits than the torrent has blocks.
bool ql_completionBlockBitfieldSet(ql_completion* cp, const ql_bitfield* blocks) noexcept;

// Bytes in held blocks.
uint64_t ql_completionHaveTotal(const ql_completion* cp) noexcept;
// Bytes of every wanted piece plus the held bytes of the unwanted ones: what the torrent will
// hold once everything wanted has arrived. Cached until the held blocks or the pieces'
// do-not-download flags change.
uint64_t ql_completionSizeWhenDone(ql_completion* cp) noexcept;
// Bytes in complete pieces. Cached until the held blocks change.
uint64_t ql_completionHaveValid(ql_completion* cp) noexcept;
// Call after changing the do-not-download flag of any piece, so that the size when done is
// computed afresh.
void ql_completionInvalidateSizeWhenDone(ql_completion* cp) noexcept;

// Have-total divided by the size when done, or by the torrent's total size. With a divisor
// of 0 they return -1 when nothing is held and -2 otherwise.
float ql_completionPercentDone(ql_completion* cp) noexcept;
float ql_completionPercentComplete(const ql_completion* cp) noexcept;

// QL_COMPLETENESS_COMPLETE when every byte is held, QL_COMPLETENESS_DONE when everything
// wanted is, else QL_COMPLETENESS_INCOMPLETE.
int ql_completionGetStatus(ql_completion* cp) noexcept;

// Read-only views of the held pieces (one bit per piece) and blocks (one bit per block),
// owned by the record and valid while it lives.
const ql_bitfield* ql_completionPieceBitfield(const ql_completion* cp) noexcept;
const ql_bitfield* ql_completionBlockBitfield(const ql_completion* cp) noexcept;
