// Verification: checks a torrent's files on disk against the piece digests of its metainfo,
// on a thread of its own, one queued torrent at a time, hashing only the pieces that are not
// marked checked yet.
#pragma once

#include <cstdint>

struct ql_torrent;

// Told that the torrent's verification has finished. It runs with the session lock held, on
// the verification thread (or on the thread of ql_verifyAdd when there is nothing to check),
// so it should only post work to the event thread.
using ql_verifyDoneFunc = void (*)(ql_torrent* tor);

// Queues the torrent for verification, starting the verification thread when none runs; when
// every piece is already checked, calls `done` at once instead. Any thread; the caller may
// hold the session lock.
void ql_verifyAdd(ql_torrent* tor, ql_verifyDoneFunc done) noexcept;

// Takes the torrent out of the queue, or stops its verification. Returns once the
// verification thread no longer uses the torrent: at most the time of one piece test. Its
// `done` function is not called; it is returned (null when the torrent was not in
// verification), so that a caller that queues the torrent again can keep it. The pieces
// already checked keep their state. Any thread; the caller may hold the session lock.
ql_verifyDoneFunc ql_verifyRemove(ql_torrent* tor) noexcept;

// Whether the torrent is queued or being verified. Any thread.
bool ql_verifyInProgress(const ql_torrent* tor) noexcept;

// The number of pieces the verification thread has hashed since the process started. Any
// thread.
uint64_t ql_verifyHashedPieceCount() noexcept;
