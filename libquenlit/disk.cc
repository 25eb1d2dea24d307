#include "libquenlit/disk.h"

#include <openssl/evp.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "libquenlit/block-io.h"
#include "libquenlit/crypto.h"
#include "libquenlit/session.h"
#include "libquenlit/stats.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

enum class JobType { Write, Check };

struct Job {
    JobType type;
    ql_torrent* tor;  // a key only: the disk threads never read the torrent
    uint32_t piece;
    uint32_t offset;
    std::vector<uint8_t> data;           // Write: the bytes
    std::vector<ql_blockSpan> spans;     // Write: where they go; Check: the whole piece
    uint8_t digest[QL_SHA1_DIGEST_LEN];  // Check: what the piece must hash to
    bool isWritten = false;              // Write: the bytes reached the file
};

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The SHA-1 of a piece's first `hashed` bytes, fed as its blocks are written in order.
struct PieceHash {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx;
    uint32_t hashed = 0;
    // Written blocks past `hashed`, by offset, kept to be hashed once the bytes before them
    // are: seeders send blocks a little out of order, as their disk reads complete.
    std::map<uint32_t, std::vector<uint8_t>> ahead;
};

using PieceKey = std::pair<ql_torrent*, uint32_t>;

// One file range of a run of writes, with the buffers that fill it.
struct WriteRun {
    ql_blockSpan span;
    std::vector<iovec> buffers;
};

// Bytes read at a time when a piece is read back for its hash.
constexpr uint32_t kReadBackSize = 1 << 20;

// The most emptied block buffers kept for reuse (half a megabyte of 16 KiB blocks).
constexpr size_t kSpareBuffersMax = 32;

// Jobs the hasher finishes between two hand-backs (see handBack).
constexpr size_t kHandBackJobs = 16;

}  // namespace

struct ql_disk {
    ql_session* session;
    ql_diskDoneFunc done;
    void* user;
    uint64_t id;  // what a delivery names the disk by: see deliver()

    std::mutex mutex;
    std::condition_variable wake;            // work was queued, or the writer should end
    std::condition_variable hashWake;        // work was passed to the hasher, or the writer ended
    std::condition_variable finished;        // a job ended
    std::deque<Job> jobs;                    // for the writer
    std::deque<Job> written;                 // for the hasher: written blocks, and checks
    std::map<ql_torrent*, int> pendingJobs;  // queued or running, by torrent
    std::map<PieceKey, int> unwritten;       // writes queued or running, by piece
    std::vector<ql_diskResult> results;
    std::map<ql_torrent*, int> filesCreated;
    // Emptied block buffers, handed back to the event thread to fill again: a block's memory
    // then comes and goes without malloc, whose arena lock the two threads would contend for.
    std::vector<std::vector<uint8_t>> spareBuffers;
    // The hashes' own lock, which the hasher takes for every block; `mutex` is the one the
    // event thread takes for every block.
    std::mutex hashMutex;
    std::map<PieceKey, PieceHash> hashes;  // changed under `hashMutex`, used by the hasher alone
    std::atomic<uint64_t> heldAhead{0};    // bytes in the hashes' `ahead`
    // Held blocks hashed or dropped and not yet handed back (the hasher's alone).
    std::vector<std::vector<uint8_t>> released;
    bool isDeliveryPosted = false;
    bool isEnding = false;
    bool isWriterDone = false;
    std::atomic<uint64_t> backlog{0};
    std::atomic<uint64_t> fileWrites{0};
    // Two threads, so that writing into the page cache and hashing (each about half of the
    // work) run side by side: the writer passes every job on to the hasher once its bytes are
    // in the file, and the hasher gives the memory back.
    std::thread writer;
    std::thread hasher;
};

namespace {

// The hash state of a piece, made when its first block is written, wherever that block lies:
// seeders answer a burst of requests in the order their disk reads complete. Null when no
// hash can be made (the piece is then read back when checked).
PieceHash* hashFor(ql_disk& disk, ql_torrent* tor, uint32_t piece) {
    std::lock_guard lock(disk.hashMutex);
    const auto found = disk.hashes.find({tor, piece});
    if (found != disk.hashes.end()) return &found->second;
    PieceHash h;
    h.ctx.reset(EVP_MD_CTX_new());
    if (h.ctx == nullptr || EVP_DigestInit_ex(h.ctx.get(), EVP_sha1(), nullptr) != 1) return nullptr;
    return &disk.hashes.emplace(PieceKey{tor, piece}, std::move(h)).first->second;
}

// A held block is no longer held: it goes to `released`, to be handed back. Hasher.
void release(ql_disk& disk, std::vector<uint8_t>& bytes) {
    disk.heldAhead -= bytes.size();
    disk.released.push_back(std::move(bytes));
}

// Drops the piece's hash, releasing its held blocks. Hasher.
void forgetHash(ql_disk& disk, ql_torrent* tor, uint32_t piece) {
    std::lock_guard lock(disk.hashMutex);
    const auto found = disk.hashes.find({tor, piece});
    if (found == disk.hashes.end()) return;
    for (auto& [offset, bytes] : found->second.ahead)
        release(disk, bytes);
    disk.hashes.erase(found);
}

// Whether [begin, end) overlaps none of the blocks held ahead.
bool isFreeAhead(const PieceHash& h, uint32_t begin, uint32_t end) {
    const auto after = h.ahead.lower_bound(begin);
    if (after != h.ahead.end() && after->first < end) return false;
    return after == h.ahead.begin() || std::prev(after)->first + std::prev(after)->second.size() <= begin;
}

// Feeds the written block to its piece's hash when it continues what was hashed, with the
// held blocks that then follow on, or holds it when it lies ahead. A block written again over
// hashed or held bytes, or one that failed to be written, makes the hash start over from the
// disk: the file has the last bytes written there.
void hashWritten(ql_disk& disk, Job& job) {
    if (!job.isWritten) {
        forgetHash(disk, job.tor, job.piece);
        return;
    }
    PieceHash* h = hashFor(disk, job.tor, job.piece);
    if (h == nullptr) return;
    const uint32_t end = job.offset + uint32_t(job.data.size());
    if (job.offset > h->hashed) {
        if (!isFreeAhead(*h, job.offset, end)) {
            forgetHash(disk, job.tor, job.piece);
        } else if (disk.heldAhead + job.data.size() <= QL_DISK_HELD_AHEAD_LIMIT) {
            disk.heldAhead += job.data.size();
            h->ahead.emplace(job.offset, std::move(job.data));
            job.data.clear();
        }
        return;
    }
    if (job.offset < h->hashed) {
        forgetHash(disk, job.tor, job.piece);
        return;
    }
    EVP_DigestUpdate(h->ctx.get(), job.data.data(), job.data.size());
    h->hashed = end;
    while (!h->ahead.empty() && h->ahead.begin()->first <= h->hashed) {
        const auto next = h->ahead.begin();
        if (next->first < h->hashed) {
            forgetHash(disk, job.tor, job.piece);
            return;
        }
        EVP_DigestUpdate(h->ctx.get(), next->second.data(), next->second.size());
        h->hashed += uint32_t(next->second.size());
        release(disk, next->second);
        h->ahead.erase(next);
    }
}

void post(ql_disk& disk, ql_diskResult result);

// Writes the runs; on a failure reports it for the torrent and returns false.
bool writeRuns(ql_disk& disk, ql_torrent* tor, std::vector<WriteRun>& runs) {
    int created = 0;
    int err = 0;
    for (WriteRun& run : runs) {
        err = ql_blockTransferSpan(disk.session->fdCache, QL_BLOCK_WRITE, run.span, run.buffers.data(),
                                   int(run.buffers.size()), &created);
        ++disk.fileWrites;
        if (err != 0) break;
    }
    if (created > 0) {
        std::lock_guard lock(disk.mutex);
        disk.filesCreated[tor] += created;
    }
    if (err == 0) return true;
    post(disk, ql_diskResult{tor, QL_DISK_WRITE_FAILED, 0, false, err, ql_blockLastError(err)});
    return false;
}

// Writes jobs[begin, end), writes of one torrent in a row, merging the ranges that follow on
// in the same file into one system call.
void writeJobs(ql_disk& disk, std::vector<Job>& jobs, size_t begin, size_t end) {
    std::vector<WriteRun> runs;
    for (size_t i = begin; i < end; ++i) {
        uint8_t* bytes = jobs[i].data.data();
        for (const ql_blockSpan& span : jobs[i].spans) {
            WriteRun* last = runs.empty() ? nullptr : &runs.back();
            if (last != nullptr && last->span.name == span.name && last->span.folder == span.folder &&
                last->span.fileOffset + last->span.length == span.fileOffset) {
                last->span.length += span.length;
            } else {
                runs.push_back(WriteRun{span, {}});
            }
            runs.back().buffers.push_back(iovec{bytes, span.length});
            bytes += span.length;
        }
    }
    const bool ok = writeRuns(disk, jobs[begin].tor, runs);
    for (size_t i = begin; i < end; ++i)
        jobs[i].isWritten = ok;
}

// Finishes the piece's hash, reading from the disk what was not hashed as it was written.
bool checkPiece(ql_disk& disk, const Job& job) {
    PieceHash* h = hashFor(disk, job.tor, job.piece);
    if (h == nullptr) return false;
    std::vector<uint8_t> buffer;
    uint64_t skip = h->hashed;
    bool ok = true;
    for (const ql_blockSpan& whole : job.spans) {
        if (skip >= whole.length) {
            skip -= whole.length;
            continue;
        }
        ql_blockSpan span = whole;
        span.fileOffset += skip;
        span.length -= skip;
        skip = 0;
        while (ok && span.length > 0) {
            ql_blockSpan part = span;
            part.length = std::min<uint64_t>(span.length, kReadBackSize);
            buffer.resize(part.length);
            iovec vec{buffer.data(), buffer.size()};
            int created = 0;
            ok = ql_blockTransferSpan(disk.session->fdCache, QL_BLOCK_READ, part, &vec, 1, &created) == 0;
            if (ok) EVP_DigestUpdate(h->ctx.get(), buffer.data(), buffer.size());
            span.fileOffset += part.length;
            span.length -= part.length;
        }
        if (!ok) break;
    }
    uint8_t digest[QL_SHA1_DIGEST_LEN];
    ok = ok && EVP_DigestFinal_ex(h->ctx.get(), digest, nullptr) == 1 &&
         std::memcmp(digest, job.digest, sizeof digest) == 0;
    forgetHash(disk, job.tor, job.piece);
    return ok;
}

// The disks alive, by id. A delivery names its disk by id rather than by pointer: one
// posted shortly before ql_diskFree may run after it (or never, when the event thread ends
// first), and then finds nothing.
std::mutex registryMutex;
std::map<uint64_t, ql_disk*> registry;
uint64_t lastId = 0;

void deliver(void* user);

// Queues a result and makes sure a delivery is on its way to the event thread.
void post(ql_disk& disk, ql_diskResult result) {
    std::lock_guard lock(disk.mutex);
    disk.results.push_back(std::move(result));
    if (disk.isDeliveryPosted) return;
    disk.isDeliveryPosted =
        ql_runInEventThread(disk.session, deliver, reinterpret_cast<void*>(uintptr_t(disk.id))) == 0;
}

// Hands the results of `tor` (of every torrent when null) to the done function, and the
// files they created to the statistics.
void deliverResults(ql_disk& disk, ql_torrent* tor) {
    std::vector<ql_diskResult> mine;
    std::map<ql_torrent*, int> created;
    {
        std::lock_guard lock(disk.mutex);
        auto split =
            std::stable_partition(disk.results.begin(), disk.results.end(),
                                  [tor](const ql_diskResult& r) { return tor != nullptr && r.tor != tor; });
        mine.assign(std::make_move_iterator(split), std::make_move_iterator(disk.results.end()));
        disk.results.erase(split, disk.results.end());
        if (tor == nullptr) {
            created.swap(disk.filesCreated);
        } else if (auto found = disk.filesCreated.find(tor); found != disk.filesCreated.end()) {
            created.insert(*found);
            disk.filesCreated.erase(found);
        }
    }
    if (!created.empty()) {
        ql_lockGuard guard(disk.session->lock);
        for (const auto& [who, count] : created)
            for (int i = 0; i < count; ++i)
                ql_statsFileCreated(disk.session);
    }
    for (const ql_diskResult& result : mine)
        disk.done(disk.user, result);
}

void deliver(void* user) {
    ql_disk* disk = nullptr;
    {
        std::lock_guard lock(registryMutex);
        const auto found = registry.find(uint64_t(reinterpret_cast<uintptr_t>(user)));
        if (found == registry.end()) return;
        disk = found->second;
    }
    {
        std::lock_guard lock(disk->mutex);
        disk->isDeliveryPosted = false;
    }
    deliverResults(*disk, nullptr);
}

// Takes every queued job of `queue` once there is one; returns none once `isDone` says the
// queue will stay empty.
template <typename IsDone>
std::vector<Job> takeJobs(ql_disk& disk, std::deque<Job>& queue, std::condition_variable& wake,
                          IsDone isDone) {
    std::unique_lock lock(disk.mutex);
    wake.wait(lock, [&] { return isDone() || !queue.empty(); });
    std::vector<Job> batch(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    return batch;
}

// Tells the hasher that the writer passes on nothing more: it ends once it has done the rest.
void endHashing(ql_disk& disk) {
    {
        std::lock_guard lock(disk.mutex);
        disk.isWriterDone = true;
    }
    disk.hashWake.notify_one();
}

void runWriter(ql_disk& disk) {
    for (;;) {
        std::vector<Job> batch = takeJobs(disk, disk.jobs, disk.wake, [&] { return disk.isEnding; });
        if (batch.empty()) break;
        for (size_t i = 0; i < batch.size();) {
            size_t next = i + 1;
            if (batch[i].type == JobType::Write) {
                while (next < batch.size() && batch[next].type == JobType::Write &&
                       batch[next].tor == batch[i].tor)
                    ++next;
                writeJobs(disk, batch, i, next);
            }
            {
                std::lock_guard lock(disk.mutex);
                for (size_t j = i; j < next; ++j) {
                    if (batch[j].type == JobType::Write) {
                        const auto piece = disk.unwritten.find({batch[j].tor, batch[j].piece});
                        if (--piece->second == 0) disk.unwritten.erase(piece);
                    }
                    disk.written.push_back(std::move(batch[j]));
                }
            }
            disk.hashWake.notify_one();
            i = next;
        }
    }
    endHashing(disk);
}

// Says that the disk caught up when taking `bytes` off a backlog of `before` brought it back to
// the bound.
void postIfCaughtUp(ql_disk& disk, uint64_t before, uint64_t bytes) {
    if (before > QL_DISK_BACKLOG_LIMIT && before - bytes <= QL_DISK_BACKLOG_LIMIT)
        post(disk, ql_diskResult{nullptr, QL_DISK_READY, 0, false, 0, {}});
}

// Counts batch[begin, end) as done: their bytes leave the backlog with those of the released
// held blocks, and the buffers go back for reuse (or are freed).
void handBack(ql_disk& disk, std::vector<Job>& batch, size_t begin, size_t end) {
    uint64_t bytes = 0;
    uint64_t before = 0;
    const auto giveBack = [&](std::vector<uint8_t>& buffer) {
        bytes += buffer.size();
        if (buffer.capacity() > 0 && disk.spareBuffers.size() < kSpareBuffersMax) {
            buffer.clear();
            disk.spareBuffers.push_back(std::move(buffer));
        }
    };
    {
        std::lock_guard lock(disk.mutex);
        for (size_t i = begin; i < end; ++i) {
            giveBack(batch[i].data);
            if (--disk.pendingJobs[batch[i].tor] == 0) disk.pendingJobs.erase(batch[i].tor);
        }
        for (std::vector<uint8_t>& buffer : disk.released)
            giveBack(buffer);
        // Under the lock, so that a flush that sees the jobs done sees their bytes gone.
        before = disk.backlog.fetch_sub(bytes);
    }
    for (size_t i = begin; i < end; ++i)
        std::vector<uint8_t>().swap(batch[i].data);
    disk.released.clear();
    disk.finished.notify_all();
    postIfCaughtUp(disk, before, bytes);
}

void runHasher(ql_disk& disk) {
    for (;;) {
        std::vector<Job> batch =
            takeJobs(disk, disk.written, disk.hashWake, [&] { return disk.isWriterDone; });
        if (batch.empty()) return;
        size_t handedBack = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            Job& job = batch[i];
            if (job.type == JobType::Write) {
                hashWritten(disk, job);
            } else {
                const bool passed = checkPiece(disk, job);
                post(disk, ql_diskResult{job.tor, QL_DISK_CHECKED, job.piece, passed, 0, {}});
            }
            // The memory of hashed blocks is free now, not with the whole batch, which may
            // be as large as the backlog.
            if (i + 1 - handedBack == kHandBackJobs || i + 1 == batch.size()) {
                handBack(disk, batch, handedBack, i + 1);
                handedBack = i + 1;
            }
        }
    }
}

// Queues the job; a spare buffer, when there is one, goes to `spare` (unless null).
void queue(ql_disk& disk, Job&& job, std::vector<uint8_t>* spare) {
    {
        std::lock_guard lock(disk.mutex);
        ++disk.pendingJobs[job.tor];
        if (job.type == JobType::Write) ++disk.unwritten[{job.tor, job.piece}];
        disk.jobs.push_back(std::move(job));
        if (spare != nullptr && !disk.spareBuffers.empty()) {
            spare->swap(disk.spareBuffers.back());
            disk.spareBuffers.pop_back();
        }
    }
    disk.wake.notify_one();
}

}  // namespace

ql_disk* ql_diskNew(ql_session* session, ql_diskDoneFunc done, void* user) noexcept {
    auto disk = std::make_unique<ql_disk>();
    disk->session = session;
    disk->done = done;
    disk->user = user;
    try {
        disk->hasher = std::thread(runHasher, std::ref(*disk));
        disk->writer = std::thread(runWriter, std::ref(*disk));
    } catch (const std::system_error& e) {
        ql_err(nullptr, "Couldn't start the disk threads: %s", e.what());
        if (disk->hasher.joinable()) {
            endHashing(*disk);
            disk->hasher.join();
        }
        return nullptr;
    }
    std::lock_guard lock(registryMutex);
    disk->id = ++lastId;
    registry[disk->id] = disk.get();
    return disk.release();
}

void ql_diskFree(ql_disk* disk) noexcept {
    if (disk == nullptr) return;
    {
        std::lock_guard lock(registryMutex);
        registry.erase(disk->id);
    }
    {
        std::lock_guard lock(disk->mutex);
        disk->isEnding = true;
    }
    disk->wake.notify_one();
    disk->writer.join();
    disk->hasher.join();
    delete disk;
}

int ql_diskWrite(ql_disk* disk, ql_torrent* tor, uint32_t piece, uint32_t offset,
                 std::vector<uint8_t>& data) noexcept {
    QL_ASSERT_EVENT_THREAD(tor->session);
    QL_ASSERT_SESSION_LOCKED(tor->session);
    Job job{JobType::Write, tor, piece, offset, {}, {}, {}};
    if (int err = ql_blockSpans(tor, piece, offset, uint32_t(data.size()), &job.spans); err != 0) return err;
    job.data.swap(data);
    disk->backlog += job.data.size();
    queue(*disk, std::move(job), &data);
    return 0;
}

void ql_diskCheckPiece(ql_disk* disk, ql_torrent* tor, uint32_t piece) noexcept {
    QL_ASSERT_EVENT_THREAD(tor->session);
    QL_ASSERT_SESSION_LOCKED(tor->session);
    Job job{JobType::Check, tor, piece, 0, {}, {}, {}};
    if (piece < tor->info.pieces.size())
        std::memcpy(job.digest, tor->info.pieces[piece].hash, sizeof job.digest);
    // A piece outside the torrent has no spans and an unmatched digest: it fails its check.
    ql_blockSpans(tor, piece, 0, ql_torrentPieceSize(tor, piece), &job.spans);
    queue(*disk, std::move(job), nullptr);
}

std::vector<uint32_t> ql_diskUnwrittenPieces(ql_disk* disk, const ql_torrent* tor) noexcept {
    auto* const key = const_cast<ql_torrent*>(tor);
    std::vector<uint32_t> pieces;
    std::lock_guard lock(disk->mutex);
    for (auto it = disk->unwritten.lower_bound({key, 0});
         it != disk->unwritten.end() && it->first.first == key; ++it)
        pieces.push_back(it->first.second);
    return pieces;
}

void ql_diskFlush(ql_disk* disk, ql_torrent* tor) noexcept {
    QL_ASSERT_EVENT_THREAD(tor->session);
    {
        std::unique_lock lock(disk->mutex);
        disk->finished.wait(lock, [&] { return disk->pendingJobs.count(tor) == 0; });
    }
    uint64_t held = 0;
    {
        std::lock_guard lock(disk->hashMutex);
        for (auto it = disk->hashes.lower_bound({tor, 0});
             it != disk->hashes.end() && it->first.first == tor;) {
            for (const auto& [offset, bytes] : it->second.ahead)
                held += bytes.size();
            it = disk->hashes.erase(it);
        }
        disk->heldAhead -= held;
    }
    postIfCaughtUp(*disk, disk->backlog.fetch_sub(held), held);
    deliverResults(*disk, tor);
}

bool ql_diskIsBusy(const ql_disk* disk) noexcept {
    return ql_diskBacklog(disk) > QL_DISK_BACKLOG_LIMIT;
}

uint64_t ql_diskBacklog(const ql_disk* disk) noexcept {
    return disk->backlog.load();
}

uint64_t ql_diskFileWrites(const ql_disk* disk) noexcept {
    return disk->fileWrites.load();
}
