#include "libquenlit/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "libquenlit/block-io.h"
#include "libquenlit/completion.h"
#include "libquenlit/containers.h"
#include "libquenlit/crypto.h"
#include "libquenlit/platform.h"
#include "libquenlit/resume.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

struct Job {
    ql_torrent* tor;
    ql_verifyDoneFunc done;
};

// The queue and the thread's hold on its current torrent. While `busy` is set the thread may
// use the current torrent and its session; it clears `busy` (at the top of its loop) as soon
// as it notices `stopCurrent`. It takes the session lock only by trying, between checks of
// `stopCurrent`, so ql_verifyRemove, which may be called with the session lock held, can set
// `stopCurrent` and wait for `busy` to clear without either side waiting for the other.
struct Queue {
    std::mutex mutex;
    std::condition_variable released;  // `busy` cleared or `current` changed
    std::list<Job> pending;            // oldest first
    ql_torrent* current = nullptr;
    ql_verifyDoneFunc currentDone = nullptr;
    bool busy = false;
    bool stopCurrent = false;
    ql_thread* thread = nullptr;  // null when no verification thread runs
};

// Never freed: the thread may still be finishing when the process exits.
Queue& queue() {
    static Queue* q = new Queue;
    return *q;
}

std::atomic<uint64_t> hashedPieces{0};

bool stopRequested(Queue& q) {
    std::lock_guard lock(q.mutex);
    return q.stopCurrent;
}

// Holds the session lock around one change of the torrent, unless the torrent's verification
// is stopped before the lock is free.
class TorrentLock {
  public:
    TorrentLock(Queue& q, ql_session* session) : lock_(session->lock) {
        while (!stopRequested(q)) {
            if (ql_lockTryLock(lock_)) {
                held_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    ~TorrentLock() {
        if (held_) ql_lockUnlock(lock_);
    }
    TorrentLock(const TorrentLock&) = delete;
    TorrentLock& operator=(const TorrentLock&) = delete;
    explicit operator bool() const { return held_; }

  private:
    ql_lock* lock_;
    bool held_ = false;
};

// Reads the whole piece in one go (the file cache and SHA-1 then see large sequential reads)
// and compares it with its digest; a failed read, or a verification stopped meanwhile, is a
// mismatch. The reads of all hashing threads take turns under `readLock` (the file cache lends
// a file to one thread at a time, and makes the others wait for it in 200 ms steps); the
// hashing runs outside it. A read takes the session lock, as the block reader would, but
// through TorrentLock: a close that holds the lock while it stops this verification must not
// wait for a reader that waits for the lock.
bool testPiece(Queue& q, ql_torrent* tor, uint32_t piece, std::vector<uint8_t>& buffer,
               std::mutex& readLock) {
    const uint32_t size = ql_torrentPieceSize(tor, piece);
    if (buffer.size() < size) buffer.resize(size);
    ++hashedPieces;
    {
        std::lock_guard guard(readLock);
        TorrentLock held(q, tor->session);
        if (!held || size == 0 || ql_blockRead(tor, piece, 0, size, buffer.data()) != 0) return false;
    }
    uint8_t digest[QL_SHA1_DIGEST_LEN];
    ql_sha1(digest, {{buffer.data(), size}});
    return memcmp(digest, tor->info.pieces[piece].hash, QL_SHA1_DIGEST_LEN) == 0;
}

// Threads that hash the pieces of one torrent at once: as many as the cores, up to
// HASH_THREADS_MAX and to what HASH_MEMORY_MAX bytes of piece buffers allow.
constexpr unsigned HASH_THREADS_MAX = 8;
constexpr uint64_t HASH_MEMORY_MAX = 64 * 1024 * 1024;
// Pieces hashed between two updates of the torrent: the progress moves at least this often.
constexpr size_t HASH_WINDOW = 32;

size_t hashThreads(const ql_torrent* tor) {
    const uint64_t byMemory =
        std::max<uint64_t>(1, HASH_MEMORY_MAX / std::max<uint32_t>(tor->info.pieceSize, 1));
    return size_t(
        std::min<uint64_t>({std::max(std::thread::hardware_concurrency(), 1u), HASH_THREADS_MAX, byMemory}));
}

// Hashes the pieces on one thread per buffer, each taking the next piece not yet taken.
// Returns whether each passed; stops early (results then incomplete) when the
// verification is stopped.
std::vector<char> hashPieces(Queue& q, ql_torrent* tor, const std::vector<uint32_t>& pieces,
                             std::vector<std::vector<uint8_t>>& buffers) {
    std::vector<char> passed(pieces.size(), 0);
    std::atomic<size_t> next{0};
    std::mutex readLock;
    auto work = [&](std::vector<uint8_t>& buffer) {
        for (size_t i; (i = next++) < pieces.size() && !stopRequested(q);)
            passed[i] = testPiece(q, tor, pieces[i], buffer, readLock);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < std::min(buffers.size(), pieces.size()); ++t)
        helpers.emplace_back(work, std::ref(buffers[t]));
    work(buffers[0]);
    for (std::thread& helper : helpers)
        helper.join();
    return passed;
}

enum class FileResult { Unchanged, Changed, Stopped };

// Checks the pieces of one file: a missing file loses all of them; otherwise each piece not
// yet checked is hashed, added when it matches and dropped when it does not. Every piece
// taken is marked checked.
FileResult checkFile(Queue& q, ql_torrent* tor, int index, std::vector<std::vector<uint8_t>>& buffers) {
    ql_session* session = tor->session;
    const ql_file& file = tor->info.files[index];
    // An empty file holds no piece data: whether it exists says nothing about its neighbours.
    if (file.length == 0) return FileResult::Unchanged;
    const std::string path = ql_buildPath({tor->downloadDir, file.name});
    struct stat sb;
    const bool missing = stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode);
    const uint32_t end = std::min(file.lastPiece + 1, uint32_t(tor->info.pieces.size()));

    bool changed = false;
    for (uint32_t piece = file.firstPiece; piece < end;) {
        if (stopRequested(q)) return FileResult::Stopped;
        std::vector<uint32_t> window;  // the next pieces not yet checked
        {
            TorrentLock lock(q, session);
            if (!lock) return FileResult::Stopped;
            for (; piece < end && window.size() < HASH_WINDOW; ++piece) {
                if (missing) {
                    changed |= ql_completionPieceIsComplete(tor->completion, piece);
                    ql_torrentSetHasPiece(tor, piece, false);
                    ql_torrentSetPieceChecked(tor, piece);
                } else if (!ql_bitfieldHas(tor->checkedPieces, piece)) {
                    window.push_back(piece);
                }
            }
        }
        if (window.empty()) continue;
        const std::vector<char> passed = hashPieces(q, tor, window, buffers);
        if (stopRequested(q)) return FileResult::Stopped;
        TorrentLock lock(q, session);
        if (!lock) return FileResult::Stopped;
        for (size_t i = 0; i < window.size(); ++i) {
            if (bool(passed[i]) != ql_completionPieceIsComplete(tor->completion, window[i])) {
                ql_torrentSetHasPiece(tor, window[i], passed[i]);
                changed = true;
            }
            ql_torrentSetPieceChecked(tor, window[i]);
        }
    }
    return changed ? FileResult::Changed : FileResult::Unchanged;
}

// Verifies the current torrent and calls its done function, unless it is stopped first.
void verifyTorrent(Queue& q, const Job& job) {
    ql_torrent* tor = job.tor;
    // One piece buffer per hashing thread, for this torrent only: pieces may be many MiB.
    std::vector<std::vector<uint8_t>> buffers(hashThreads(tor));
    ql_session* session = tor->session;
    {
        TorrentLock lock(q, session);
        if (!lock) return;
        tor->verifyState = QL_VERIFY_NOW;
        ql_inf(tor->info.name.c_str(), "Verifying torrent");
    }
    bool changed = false;
    for (int i = 0; i < int(tor->info.files.size()); ++i) {
        const FileResult result = checkFile(q, tor, i, buffers);
        if (result == FileResult::Stopped) return;
        changed |= result == FileResult::Changed;
    }
    TorrentLock lock(q, session);
    if (!lock) return;
    tor->verifyState = QL_VERIFY_NONE;
    if (changed) ql_torrentSaveResume(tor);
    job.done(tor);
}

void verifyThread(void*) {
    Queue& q = queue();
    for (;;) {
        Job job;
        {
            std::lock_guard lock(q.mutex);
            q.stopCurrent = false;
            q.busy = false;
            q.released.notify_all();
            if (q.pending.empty()) {
                q.current = nullptr;
                q.thread = nullptr;
                return;
            }
            job = q.pending.front();
            q.pending.pop_front();
            q.current = job.tor;
            q.currentDone = job.done;
            q.busy = true;
        }
        verifyTorrent(q, job);
    }
}

}  // namespace

void ql_verifyAdd(ql_torrent* tor, ql_verifyDoneFunc done) noexcept {
    if (ql_torrentCountUncheckedPieces(tor) == 0) {
        done(tor);
        return;
    }
    ql_inf(tor->info.name.c_str(), "Queued for verification");
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    tor->verifyState = q.pending.empty() && q.current == nullptr ? QL_VERIFY_NOW : QL_VERIFY_WAIT;
    q.pending.push_back({tor, done});
    if (q.thread == nullptr) q.thread = ql_threadNew(verifyThread, nullptr);
}

ql_verifyDoneFunc ql_verifyRemove(ql_torrent* tor) noexcept {
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    ql_verifyDoneFunc done = nullptr;
    if (q.current == tor) {
        done = q.currentDone;
        q.stopCurrent = true;
        // The done function itself may stop its torrent: the thread then lets go on return.
        if (!ql_amInThread(q.thread)) q.released.wait(lock, [&] { return !q.busy || q.current != tor; });
        if (q.current == tor) q.current = nullptr;
    } else {
        const auto job =
            std::find_if(q.pending.begin(), q.pending.end(), [tor](const Job& j) { return j.tor == tor; });
        if (job != q.pending.end()) {
            done = job->done;
            q.pending.erase(job);
        }
    }
    tor->verifyState = QL_VERIFY_NONE;
    return done;
}

bool ql_verifyInProgress(const ql_torrent* tor) noexcept {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    return q.current == tor ||
           std::any_of(q.pending.begin(), q.pending.end(), [tor](const Job& job) { return job.tor == tor; });
}

uint64_t ql_verifyHashedPieceCount() noexcept {
    return hashedPieces;
}
