// The session's disk worker: writes received piece data and checks completed pieces on
// threads of its own, so that the event thread only moves bytes between peers and memory.
//
// The event thread queues writes as blocks arrive and the check of a piece once its last
// block has been queued; the worker runs them in order, writes runs of adjacent blocks with
// one system call, and hashes each piece from its blocks once they are written, in whatever
// order they come (a piece with a block written twice, or with more blocks waiting for a gap
// than QL_DISK_HELD_AHEAD_LIMIT allows, is read back for the rest). What comes of the work
// goes back to the event thread, to the function given at creation: one result per check,
// and one per failed write. The worker never takes the session lock, so the event thread
// may wait for it while holding that lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ql_session;
struct ql_torrent;

// Above this many bytes of queued piece data the session stops asking peers for more
// (ql_diskIsBusy), until the worker has caught up: the blocks waiting for the disk are the
// bulk of a download's memory.
constexpr uint64_t QL_DISK_BACKLOG_LIMIT = uint64_t(3) << 20;

// Blocks written ahead of the bytes their piece's hash has reached are kept to be hashed from
// memory, up to this many bytes in all; beyond it a piece is read back from the disk for its
// check. Held blocks count in the backlog, so this stays well below QL_DISK_BACKLOG_LIMIT:
// reading must never stop for blocks that wait for a block behind them.
constexpr uint64_t QL_DISK_HELD_AHEAD_LIMIT = uint64_t(1) << 20;
static_assert(QL_DISK_HELD_AHEAD_LIMIT <= QL_DISK_BACKLOG_LIMIT / 2);

constexpr int QL_DISK_CHECKED = 0;       // a piece's check ended: see `passed`
constexpr int QL_DISK_WRITE_FAILED = 1;  // a write failed: see `err` and `errorText`
constexpr int QL_DISK_READY = 2;         // the backlog fell back to the limit (no torrent)

struct ql_diskResult {
    ql_torrent* tor;  // valid when delivered (ql_diskFlush runs before a torrent is freed); null
                      // for QL_DISK_READY
    int type;         // QL_DISK_CHECKED, QL_DISK_WRITE_FAILED or QL_DISK_READY
    uint32_t piece;
    bool passed;            // the piece matches its digest (QL_DISK_CHECKED)
    int err;                // the write's errno value (QL_DISK_WRITE_FAILED)
    std::string errorText;  // "Couldn't write \"<path>\": <reason>" (QL_DISK_WRITE_FAILED)
};

// Called on the event thread for each result, in the order the work was queued; with the
// session lock held when ql_diskFlush is called with it held.
using ql_diskDoneFunc = void (*)(void* user, const ql_diskResult& result);

struct ql_disk;

// Starts the worker of `session`, which must outlive it; results go to done(user, ...).
// Returns null when the thread cannot start. Free it with ql_diskFree. Any thread.
ql_disk* ql_diskNew(ql_session* session, ql_diskDoneFunc done, void* user) noexcept;

// Finishes the queued work, drops the results not yet delivered and ends the worker (null is
// ignored). Call it once every torrent has been flushed: on the event thread, or once the
// event thread has ended.
void ql_diskFree(ql_disk* disk) noexcept;

// Queues the write of `data` at `offset` within `piece`, taking its bytes: `data` is left
// empty, and holds a buffer the worker is done with when there is one, so that the caller
// fills that with its next block instead of allocating. Returns 0, or EINVAL (queueing
// nothing, `data` unchanged) when the range does not lie inside the piece. The files created
// count in the session's statistics when the result is delivered. Event thread, session lock
// held.
int ql_diskWrite(ql_disk* disk, ql_torrent* tor, uint32_t piece, uint32_t offset,
                 std::vector<uint8_t>& data) noexcept;

// Queues the check of `piece` against its digest, after every write queued before it.
// Event thread, session lock held.
void ql_diskCheckPiece(ql_disk* disk, ql_torrent* tor, uint32_t piece) noexcept;

// Waits until the torrent's queued work is done, then delivers its results now, on this
// thread, and forgets the partial hashes of its pieces. Nothing of the torrent is written
// after this returns unless more is queued. Event thread; the session lock may be held.
void ql_diskFlush(ql_disk* disk, ql_torrent* tor) noexcept;

// The pieces of `tor` with writes queued or running, in order: a resume file must not count
// their blocks as on the disk yet, since a crash would lose them. Any thread.
std::vector<uint32_t> ql_diskUnwrittenPieces(ql_disk* disk, const ql_torrent* tor) noexcept;

// Whether more than QL_DISK_BACKLOG_LIMIT bytes wait to be written and hashed. Any thread.
bool ql_diskIsBusy(const ql_disk* disk) noexcept;

// Bytes queued and not yet both written and hashed. Any thread.
uint64_t ql_diskBacklog(const ql_disk* disk) noexcept;

// The write system calls made so far: a run of adjacent blocks in one file counts once.
// Any thread.
uint64_t ql_diskFileWrites(const ql_disk* disk) noexcept;
