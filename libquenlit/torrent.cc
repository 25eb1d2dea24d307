#include "libquenlit/torrent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <memory>
#include <string>

#include "libquenlit/bencode.h"
#include "libquenlit/completion.h"
#include "libquenlit/crypto.h"
#include "libquenlit/ctor.h"
#include "libquenlit/dht-session.h"
#include "libquenlit/disk.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/magnet.h"
#include "libquenlit/metadata.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/platform.h"
#include "libquenlit/resume.h"
#include "libquenlit/saver.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/tracker.h"
#include "libquenlit/utils.h"
#include "libquenlit/verify.h"

namespace {

// The key of a torrent in the session's index.
std::string hashKey(const uint8_t* hash) {
    return std::string(reinterpret_cast<const char*>(hash), QL_SHA1_DIGEST_LEN);
}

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
    QL_ASSERT_SESSION_LOCKED(tor->session);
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
    // A debug trace, not a message: a peer decides how many bad requests it sends.
    if (err != 0)
        ql_dbgTrace(tor->info.name.c_str(), "index %lu offset %lu length %lu err %d", (unsigned long)index,
                    (unsigned long)offset, (unsigned long)length, err);
    return err == 0;
}

void ql_torrentSetPieceChecked(ql_torrent* tor, uint32_t piece) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    ql_bitfieldAdd(tor->checkedPieces, piece);
}

bool ql_torrentIsFileChecked(const ql_torrent* tor, int file) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    if (file < 0 || file >= fileCount(tor)) return false;
    const ql_file& f = tor->info.files[file];
    const uint32_t end = std::min(f.lastPiece + 1, pieceCount(tor));
    for (uint32_t piece = f.firstPiece; piece < end; ++piece)
        if (!ql_bitfieldHas(tor->checkedPieces, piece)) return false;
    return true;
}

uint32_t ql_torrentCountUncheckedPieces(const ql_torrent* tor) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    if (tor->checkedPieces == nullptr) return pieceCount(tor);
    return pieceCount(tor) - uint32_t(ql_bitfieldCount(tor->checkedPieces));
}

int ql_torrentUseTracker(ql_torrent* tor, int index) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    auto& trackers = tor->info.trackers;
    if (index < 0 || index >= int(trackers.size())) return index;
    const int tier = trackers[index].tier;
    const auto first = std::find_if(trackers.begin(), trackers.end(),
                                    [tier](const ql_trackerInfo& tracker) { return tracker.tier == tier; });
    const int firstIndex = int(first - trackers.begin());
    if (firstIndex != index) std::swap(trackers[firstIndex], trackers[index]);
    return firstIndex;
}

// ---------------------------------------------------------------------------------------------
// Life of a torrent inside its session

namespace {

// The peer port a session takes when the front end named none.
constexpr int DEFAULT_PEER_PORT = 51413;

// How long a folder found to take new files is trusted to, for the next torrents' starts.
constexpr uint64_t WRITABLE_FOLDER_TRUST_MSEC = 5000;

std::atomic<int32_t> lastUniqueId{0};

int64_t now() {
    return int64_t(std::time(nullptr));
}

const char* completenessText(int completeness) {
    switch (completeness) {
        case QL_COMPLETENESS_DONE:
            return "Done";
        case QL_COMPLETENESS_COMPLETE:
            return "Complete";
        default:
            return "Incomplete";
    }
}

int computedCompleteness(const ql_torrent* tor) {
    return ql_completionGetStatus(tor->completion);
}

// Orders the trackers of each tier at random, so that the swarm's load spreads over them.
void shuffleTrackers(ql_info* info) {
    struct Ranked {
        int random;
        ql_trackerInfo tracker;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(info->trackers.size());
    for (ql_trackerInfo& tracker : info->trackers)
        ranked.push_back(Ranked{ql_cryptoRandInt(2147483647), std::move(tracker)});
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.tracker.tier != b.tracker.tier ? a.tracker.tier < b.tracker.tier : a.random < b.random;
    });
    for (size_t i = 0; i < ranked.size(); ++i)
        info->trackers[i] = std::move(ranked[i].tracker);
}

void computeObfuscatedHash(ql_torrent* tor) {
    static constexpr uint8_t req2[] = {'r', 'e', 'q', '2'};
    ql_sha1(tor->obfuscatedHash, {{req2, sizeof req2}, {tor->info.hash, sizeof tor->info.hash}});
}

// Posts func(tor) to the event thread (or runs it at once when called there).
void runInEventThread(ql_torrent* tor, void (*func)(void*)) {
    ql_runInEventThread(tor->session, func, tor);
}

// Loads everything the resume file and the constructor's options hold. Returns whether the
// torrent's speed limits were loaded.
bool loadResume(ql_torrent* tor, const ql_ctor* ctor) {
    return (ql_torrentLoadResume(tor, QL_RESUME_ALL, ctor) & QL_RESUME_SPEEDLIMIT) != 0;
}

// What runs on the event thread once a torrent's check has finished. It names the torrent by
// its id: by the time it runs, the torrent may have been closed.
struct VerifiedJob {
    ql_session* session;
    std::string hash;  // the torrent's key in the session's index
    int32_t uniqueId;  // tells the torrent from one added again under the same hash
    void (*func)(ql_torrent* tor);
};

void runVerifiedJob(void* user) {
    std::unique_ptr<VerifiedJob> job(static_cast<VerifiedJob*>(user));
    ql_lockGuard guard(job->session->lock);
    const auto found = job->session->torrentsByHash.find(job->hash);
    if (found != job->session->torrentsByHash.end() && found->second->uniqueId == job->uniqueId)
        job->func(found->second);
}

void postVerified(ql_torrent* tor, void (*func)(ql_torrent*)) {
    auto job = std::make_unique<VerifiedJob>(
        VerifiedJob{tor->session, hashKey(tor->info.hash), tor->uniqueId, func});
    if (ql_runInEventThread(tor->session, runVerifiedJob, job.get()) == 0) job.release();
}

void startAfterVerification(ql_torrent* tor);

void postStart(ql_torrent* tor) {
    postVerified(tor, startAfterVerification);
}

// The check of a torrent that has just got its metainfo is done: the peers connected while
// it had none learn its pieces, and it starts as any other.
void startWithMetainfo(ql_torrent* tor) {
    ql_peerMgrMetainfoArrived(tor->session->peerMgr, tor->info.hash);
    startAfterVerification(tor);
}

void postStartWithMetainfo(ql_torrent* tor) {
    postVerified(tor, startWithMetainfo);
}

void postCompletenessCheck(ql_torrent* tor) {
    postVerified(tor, ql_torrentUpdateCompleteness);
}

// What the peer connections report.
ql_peerMgrCounts peerCounts(const ql_torrent* tor) {
    return ql_peerMgrTorrentStats(tor->session->peerMgr, tor->info.hash);
}
// The pieces that at least one connected peer holds, one bit each. The caller frees it.
ql_bitfield* piecesPeersHave(const ql_torrent* tor) {
    return ql_peerMgrGetAvailable(tor->session->peerMgr, tor->info.hash);
}

// Bytes of the wanted pieces that are missing and that the connected peers together hold,
// counted in whole blocks.
uint64_t desiredFromPeers(const ql_torrent* tor) {
    std::unique_ptr<ql_bitfield, void (*)(ql_bitfield*)> available(piecesPeersHave(tor), ql_bitfieldFree);
    uint64_t blocks = 0;
    for (uint32_t piece = 0; piece < pieceCount(tor); ++piece)
        if (!tor->info.pieces[piece].dnd && ql_bitfieldHas(available.get(), piece))
            blocks += ql_completionMissingBlocksInPiece(tor->completion, piece);
    return blocks * tor->blockSize;
}

// What the torrent's tracker tells it, on the event thread with the session lock held.
void onTrackerEvent(void*, void* event, void* user) {
    auto* tor = static_cast<ql_torrent*>(user);
    const auto* e = static_cast<const ql_trackerEvent*>(event);
    const char* name = tor->info.name.c_str();
    switch (e->messageType) {
        case QL_PUB_WARNING:
            ql_err(name, "Tracker warning: \"%s\"", e->text);
            tor->error = -1;
            ql_strlcpy(tor->errorString, e->text, sizeof tor->errorString);
            break;
        case QL_PUB_ERROR:
            ql_err(name, "Tracker error: \"%s\"", e->text);
            tor->error = -2;
            ql_strlcpy(tor->errorString, e->text, sizeof tor->errorString);
            break;
        case QL_PUB_ERROR_CLEAR:
            tor->error = 0;
            tor->errorString[0] = '\0';
            break;
        case QL_PUB_PEERS: {
            std::vector<ql_pex> peers = ql_peerMgrParseCompact(e->compact, size_t(e->compactLen), nullptr, 0);
            if (e->allAreSeeds) {
                ql_dbg(name, "Got %d seeds from tracker", int(peers.size()));
                for (ql_pex& peer : peers)
                    peer.flags |= QL_PEX_F_SEED;
            } else {
                ql_inf(name, "Got %d peers from tracker", int(peers.size()));
            }
            for (const ql_pex& peer : peers)
                ql_peerMgrAddPex(tor->session->peerMgr, tor->info.hash, QL_PEER_FROM_TRACKER, &peer);
            break;
        }
        default:
            break;
    }
}

// Event thread, with the session lock held, when the torrent's local data has been checked.
void startAfterVerification(ql_torrent* tor) {
    // Stopped while its check was pending: the stop's shutdown steps have run or will run.
    if (!tor->isRunning) return;
    tor->errorString[0] = '\0';
    tor->downloadedPrev += tor->downloadedCur;
    tor->uploadedPrev += tor->uploadedCur;
    tor->corruptPrev += tor->corruptCur;
    tor->downloadedCur = tor->uploadedCur = tor->corruptCur = 0;
    tor->completeness = computedCompleteness(tor);
    ql_torrentSaveResume(tor);
    tor->startDate = now();
    ql_trackerStart(tor->tracker);
    ql_peerMgrStartTorrent(tor->session->peerMgr, tor->info.hash);
    ql_dhtSessionTorrentStarted(tor);
}

// Whether new files can be made in the torrent's folder (see ql_prepareFolder). A start within
// a few seconds of another one that found the same folder usable trusts that look: a daemon
// that starts thousands of torrents in one folder would otherwise create and delete a probe
// file for each. Session lock held.
int prepareDownloadFolder(ql_torrent* tor, std::string* problem) {
    ql_session* session = tor->session;
    const uint64_t at = ql_date();
    if (!session->writableFolder.empty() && session->writableFolder == tor->downloadDir &&
        at - session->writableFolderCheckedAt < WRITABLE_FOLDER_TRUST_MSEC)
        return 0;
    const int err = ql_prepareFolder(tor->downloadDir.c_str(), problem);
    session->writableFolder = err == 0 ? tor->downloadDir : std::string();
    session->writableFolderCheckedAt = at;
    return err;
}

void startTorrent(ql_torrent* tor, bool reload) {
    ql_lockGuard guard(tor->session->lock);
    if (tor->isRunning) return;
    // A torrent that cannot write its data would fetch pieces only to drop them: it stays
    // stopped, with the reason, until a start finds its folder usable.
    std::string problem;
    if (const int err = prepareDownloadFolder(tor, &problem); err != 0) {
        ql_err(tor->info.name.c_str(), "%s", problem.c_str());
        tor->error = err;
        ql_strlcpy(tor->errorString, problem.c_str(), sizeof tor->errorString);
        return;
    }
    if (tor->error > 0) {
        tor->error = 0;
        tor->errorString[0] = '\0';
    }
    tor->isRunning = true;
    // Nothing to check without metainfo: it announces and looks for the metainfo at once.
    if (!ql_torrentHasMetainfo(tor)) {
        postStart(tor);
        return;
    }
    const bool wasVerifying = ql_verifyInProgress(tor);
    if (!wasVerifying && reload) ql_torrentLoadResume(tor, QL_RESUME_PROGRESS, nullptr);
    if (!wasVerifying) ql_verifyAdd(tor, postStart);
}

// Event thread: lets go of everything the torrent uses while running.
void runShutdownSteps(ql_torrent* tor) {
    ql_verifyRemove(tor);
    ql_dhtSessionTorrentStopped(tor);
    ql_peerMgrStopTorrent(tor->session->peerMgr, tor->info.hash);
    std::string folder;
    {
        ql_lockGuard guard(tor->session->lock);
        // What has arrived is written and checked before the files close; the pieces that
        // passed meanwhile go into the resume file.
        const uint64_t validBefore = ql_completionHaveValid(tor->completion);
        ql_diskFlush(tor->session->disk, tor);
        ql_bitfieldRemRange(tor->checkingPieces, 0, tor->checkingPieces->bitCount);
        if (!tor->isDeleting && ql_completionHaveValid(tor->completion) != validBefore)
            ql_torrentSaveResume(tor);
        ql_trackerStop(tor->tracker);
        folder = tor->downloadDir;
    }
    for (const ql_file& file : tor->info.files)
        ql_fdFileClose(tor->session->fdCache, ql_buildPath({folder, file.name}).c_str());
}

void shutdownOnEventThread(void* user) {
    runShutdownSteps(static_cast<ql_torrent*>(user));
}

void closeOnEventThread(void* user) {
    ql_torrentClose(static_cast<ql_torrent*>(user));
}

void freeTorrent(ql_torrent* tor) {
    ql_session* session = tor->session;
    ql_lockGuard guard(session->lock);
    ql_peerMgrRemoveTorrent(session->peerMgr, tor->info.hash);
    // Nothing of the torrent's may be left for the disk worker once it is gone.
    ql_diskFlush(session->disk, tor);
    ql_trackerUnsubscribe(tor->tracker, tor->trackerSubscription);
    ql_trackerFree(tor->tracker);
    ql_completionFree(tor->completion);
    ql_bitfieldFree(tor->checkedPieces);
    ql_bitfieldFree(tor->checkingPieces);
    ql_metadataFetchFree(tor->metadata);
    ql_torrent* previous = nullptr;
    for (ql_torrent** link = &session->torrentList; *link != nullptr;
         previous = *link, link = &(*link)->next) {
        if (*link == tor) {
            *link = tor->next;
            --session->torrentCount;
            if (session->torrentListLast == tor) session->torrentListLast = previous;
            break;
        }
    }
    session->torrentsByHash.erase(hashKey(tor->info.hash));
    ql_metainfoFree(&tor->info);
    delete tor;
}

// Marks one file wanted or not, and the pieces it touches: a piece shared with a neighbouring
// file stays wanted while that file is.
void setFileDnd(ql_torrent* tor, int index, bool dnd) {
    auto& files = tor->info.files;
    ql_file& file = files[index];
    file.dnd = dnd;

    bool firstDnd = dnd;
    for (int i = index - 1; i >= 0 && firstDnd && files[i].lastPiece == file.firstPiece; --i)
        firstDnd = files[i].dnd;
    bool lastDnd = dnd;
    for (int i = index + 1; i < fileCount(tor) && lastDnd && files[i].firstPiece == file.lastPiece; ++i)
        lastDnd = files[i].dnd;

    auto setPiece = [tor](uint32_t piece, bool flag) {
        if (piece < pieceCount(tor)) tor->info.pieces[piece].dnd = flag;
    };
    if (file.firstPiece == file.lastPiece) {
        setPiece(file.firstPiece, firstDnd && lastDnd);
        return;
    }
    setPiece(file.firstPiece, firstDnd);
    setPiece(file.lastPiece, lastDnd);
    for (uint32_t piece = file.firstPiece + 1; piece < file.lastPiece; ++piece)
        setPiece(piece, dnd);
}

// Recomputes the priorities of the pieces of file `index`.
void updateFilePiecePriorities(ql_torrent* tor, int index) {
    const ql_file& file = tor->info.files[index];
    const uint32_t end = std::min(file.lastPiece + 1, pieceCount(tor));
    for (uint32_t piece = file.firstPiece; piece < end; ++piece)
        tor->info.pieces[piece].priority = piecePriority(tor, piece, index);
}

uint64_t fileBytesCompleted(const ql_torrent* tor, const ql_file& file) {
    const uint64_t firstBlock = file.offset / tor->blockSize;
    const uint64_t firstBlockOffset = file.offset % tor->blockSize;
    const uint64_t lastByte = file.length == 0 ? file.offset : file.offset + file.length - 1;
    const uint64_t lastBlock = lastByte / tor->blockSize;
    const uint64_t lastBlockOffset = lastByte % tor->blockSize;
    const ql_completion* cp = tor->completion;

    if (firstBlock == lastBlock)
        return ql_completionBlockIsComplete(cp, firstBlock) ? lastBlockOffset - firstBlockOffset + 1 : 0;
    uint64_t bytes = 0;
    if (ql_completionBlockIsComplete(cp, firstBlock)) bytes += tor->blockSize - firstBlockOffset;
    for (uint64_t block = firstBlock + 1; block < lastBlock; ++block)
        if (ql_completionBlockIsComplete(cp, block)) bytes += tor->blockSize;
    if (ql_completionBlockIsComplete(cp, lastBlock)) bytes += lastBlockOffset + 1;
    return bytes;
}

int statusOf(const ql_torrent* tor) {
    if (tor->verifyState == QL_VERIFY_NOW) return QL_STATUS_CHECK;
    if (tor->verifyState == QL_VERIFY_WAIT) return QL_STATUS_CHECK_WAIT;
    if (!tor->isRunning) return QL_STATUS_STOPPED;
    return tor->completeness == QL_COMPLETENESS_INCOMPLETE ? QL_STATUS_DOWNLOAD : QL_STATUS_SEED;
}

}  // namespace

int ql_torrentParse(ql_session* session, const ql_ctor* ctor, ql_info* info) noexcept {
    ql_info parsed;
    const ql_benc* metainfo = nullptr;
    if (!ql_ctorGetMetainfo(ctor, &metainfo)) return QL_EINVALID;
    std::span<const uint8_t> infoBytes;
    ql_ctorGetInfoBytes(ctor, &infoBytes);
    if (const char* badKey = ql_metainfoParse(ql_getTorrentDir(session), &parsed, metainfo, infoBytes);
        badKey != nullptr) {
        ql_err(nullptr, "Invalid metadata entry \"%s\"", badKey);
        return QL_EINVALID;
    }
    const uint32_t blockSize = blockSizeFor(parsed.pieceSize);
    if (blockSize == 0) return QL_EINVALID;
    if ((parsed.totalSize + blockSize - 1) / blockSize > QL_MAX_BLOCK_COUNT) {
        ql_err(nullptr,
               "Torrent \"%s\" is too large: %" PRIu64 " bytes in blocks of %u bytes, more than the %" PRIu64
               " blocks that one torrent may have",
               parsed.name.c_str(), parsed.totalSize, blockSize, QL_MAX_BLOCK_COUNT);
        return QL_EINVALID;
    }
    {
        ql_lockGuard guard(session->lock);
        if (ql_torrentFindFromHash(session, parsed.hash) != nullptr) return QL_EDUPLICATE;
    }
    if (info != nullptr) *info = std::move(parsed);
    return 0;
}

namespace {

// The first steps of making `tor`, whose `info` is set, one of the session's torrents.
// Session lock held.
void attachFirst(ql_session* session, ql_torrent* tor) {
    tor->session = session;
    tor->uniqueId = ++lastUniqueId;
    shuffleTrackers(&tor->info);
    tor->completion = ql_completionNew(tor);
    computeObfuscatedHash(tor);
    if (!session->isPortSet) ql_sessionSetPeerPort(session, DEFAULT_PEER_PORT);
    tor->checkedPieces = ql_bitfieldNew(pieceCount(tor));
    tor->checkingPieces = ql_bitfieldNew(pieceCount(tor));
    tor->addedDate = now();
    tor->downloadDir = session->downloadDir;
    // Before the resume file, whose peers it learns.
    ql_peerMgrAddTorrent(session->peerMgr, tor);
}

// The last steps, once the resume file has been read (or there is none to read): the
// session's speed limits unless the torrent has its own, the tracker, the session's list.
void attachLast(ql_session* session, ql_torrent* tor, bool limitsLoaded) {
    if (!limitsLoaded) {
        tor->uploadLimit = session->speedLimit[QL_UP];
        tor->downloadLimit = session->speedLimit[QL_DOWN];
    }
    tor->completeness = computedCompleteness(tor);
    tor->tracker = ql_trackerNew(tor);
    tor->trackerSubscription = ql_trackerSubscribe(tor->tracker, onTrackerEvent, tor);

    ql_torrent* last = session->torrentListLast;
    (last != nullptr ? last->next : session->torrentList) = tor;
    session->torrentListLast = tor;
    ++session->torrentCount;
    session->torrentsByHash.emplace(hashKey(tor->info.hash), tor);
}

// The info dictionary's bytes as its hash is taken: as they were read when known, else as
// the dictionary is written anew.
std::string infoDictOf(const ql_ctor* ctor, const ql_benc* metainfo) {
    std::span<const uint8_t> bytes;
    if (ql_ctorGetInfoBytes(ctor, &bytes) && !bytes.empty()) return {bytes.begin(), bytes.end()};
    const ql_benc* info = ql_bencDictFind(metainfo, "info");
    return info != nullptr ? ql_bencSave(info) : std::string();
}

// A metainfo dictionary of `dictionary` with the announce keys of `trackers`.
bool buildMetainfo(const std::vector<uint8_t>& dictionary, const std::vector<ql_trackerInfo>& trackers,
                   ql_benc* meta) {
    ql_bencInitDict(meta, 3);
    // A magnet link without trackers makes a trackerless torrent, whose peers come from the DHT.
    if (trackers.empty()) {
        ql_bencDictAddList(meta, "nodes", 0);
    } else {
        ql_bencDictAddStr(meta, "announce", trackers[0].announce.c_str());
        ql_benc* tiers = ql_bencDictAddList(meta, "announce-list", int(trackers.size()));
        ql_benc* tier = nullptr;
        for (size_t i = 0; i < trackers.size(); ++i) {
            if (i == 0 || trackers[i].tier != trackers[i - 1].tier) tier = ql_bencListAddList(tiers, 1);
            ql_bencListAddStr(tier, trackers[i].announce.c_str());
        }
    }
    ql_benc* info = ql_bencDictAdd(meta, "info");
    return ql_bencLoad(dictionary.data(), dictionary.size(), info, nullptr) == 0 &&
           info->type == QL_TYPE_DICT;
}

}  // namespace

ql_torrent* ql_torrentNew(ql_session* session, const ql_ctor* ctor, int* error) noexcept {
    auto tor = std::make_unique<ql_torrent>();
    int err = ql_torrentParse(session, ctor, &tor->info);
    if (err == 0 && ql_torrentInitLayout(tor.get()) != 0) err = QL_EINVALID;
    if (err != 0) {
        if (error != nullptr) *error = err;
        return nullptr;
    }
    const ql_benc* metainfo = nullptr;
    if (ql_ctorGetMetainfo(ctor, &metainfo)) tor->infoDict = infoDictOf(ctor, metainfo);

    bool shouldRun = false;
    {
        ql_lockGuard guard(session->lock);
        attachFirst(session, tor.get());
        const bool limitsLoaded = loadResume(tor.get(), ctor);
        shouldRun = tor->isRunning;
        attachLast(session, tor.get(), limitsLoaded);
        // A new torrent's options (its folder, paused or not) are kept at once: its first
        // save would otherwise wait for the end of its check or for a stop, and a crash
        // before then would bring it back with the defaults.
        if (ql_ctorGetSave(ctor)) ql_torrentSaveResume(tor.get());
        tor->isRunning = false;
    }
    ql_torrent* const created = tor.release();

    if (ql_ctorGetSave(ctor) && metainfo != nullptr &&
        ql_bencSaveFile(created->info.torrent.c_str(), metainfo) == 0)
        ql_sessionSetTorrentFile(session, created->info.hashString, created->info.torrent.c_str());
    if (ql_metainfoMigrateFile(ql_getTorrentDir(session), session->tag.c_str(), &created->info))
        ql_sessionSetTorrentFile(session, created->info.hashString, created->info.torrent.c_str());

    if (shouldRun) startTorrent(created, false);
    return created;
}

ql_torrent* ql_torrentNewMagnet(ql_session* session, const ql_ctor* ctor, const ql_magnet* magnet,
                                int* error) noexcept {
    // Without trackers only the DHT can find peers.
    const int err = magnet->trackers.empty() && !ql_sessionIsDhtEnabled(session) ? QL_EINVALID : 0;
    ql_torrent* created = nullptr;
    bool shouldRun = false;
    {
        ql_lockGuard guard(session->lock);
        if (err != 0 || ql_torrentFindFromHash(session, magnet->hash) != nullptr) {
            if (error != nullptr) *error = err != 0 ? err : QL_EDUPLICATE;
            return nullptr;
        }
        auto tor = std::make_unique<ql_torrent>();
        std::copy(std::begin(magnet->hash), std::end(magnet->hash), tor->info.hash);
        ql_strlcpy(tor->info.hashString, magnet->hashString, sizeof tor->info.hashString);
        tor->info.name = magnet->name.empty() ? magnet->hashString : magnet->name;
        // Each tracker of the link is a tier of its own, tried in the link's order.
        for (const std::string& url : magnet->trackers)
            tor->info.trackers.push_back({int(tor->info.trackers.size()), url, ql_metainfoScrapeURL(url)});
        tor->metadata = ql_metadataFetchNew(magnet->hash);
        attachFirst(session, tor.get());
        const bool limitsLoaded = loadResume(tor.get(), ctor);
        shouldRun = tor->isRunning;
        attachLast(session, tor.get(), limitsLoaded);
        created = tor.release();
        // The link, and the options it was added with, are kept at once: until the metainfo
        // has come they are all there is to bring the torrent back after a restart or a crash.
        if (ql_ctorGetSave(ctor) &&
            ql_magnetSaveFile(ql_magnetFileName(ql_getTorrentDir(session), magnet->hashString).c_str(),
                              magnet) == 0)
            ql_torrentSaveResume(created);
        created->isRunning = false;
    }
    if (shouldRun) startTorrent(created, false);
    return created;
}

bool ql_torrentHasMetainfo(const ql_torrent* tor) noexcept {
    return tor->metadata == nullptr;
}

int ql_torrentSetMetainfo(ql_torrent* tor, const std::vector<uint8_t>& dictionary) noexcept {
    ql_session* session = tor->session;
    QL_ASSERT_EVENT_THREAD(session);
    QL_ASSERT_SESSION_LOCKED(session);
    ql_benc meta{};
    ql_info parsed;
    const std::string resumeWithoutMetainfo = ql_torrentResumeFileName(tor);
    const char* badKey = buildMetainfo(dictionary, tor->info.trackers, &meta)
                             ? ql_metainfoParse(ql_getTorrentDir(session), &parsed, &meta, dictionary)
                             : "info";
    if (badKey == nullptr && std::memcmp(parsed.hash, tor->info.hash, sizeof parsed.hash) != 0)
        badKey = "info";
    if (badKey == nullptr) {
        // Keep the trackers as they are in use: their order and the index into them.
        parsed.trackers = std::move(tor->info.trackers);
        std::swap(tor->info, parsed);
        if (ql_torrentInitLayout(tor) != 0) {
            std::swap(tor->info, parsed);
            tor->info.trackers = std::move(parsed.trackers);
            badKey = "piece length";
        }
    }
    if (badKey != nullptr) {
        ql_bencFree(&meta);
        ql_err(tor->info.name.c_str(), "Invalid metadata entry \"%s\"", badKey);
        tor->error = EINVAL;
        ql_snprintf(tor->errorString, sizeof tor->errorString, "Invalid metadata entry \"%s\"", badKey);
        ql_torrentStop(tor);
        return EINVAL;
    }

    tor->infoDict.assign(dictionary.begin(), dictionary.end());
    ql_metadataFetchFree(tor->metadata);
    tor->metadata = nullptr;
    ql_completionFree(tor->completion);
    tor->completion = ql_completionNew(tor);
    ql_bitfieldFree(tor->checkedPieces);
    ql_bitfieldFree(tor->checkingPieces);
    tor->checkedPieces = ql_bitfieldNew(pieceCount(tor));
    tor->checkingPieces = ql_bitfieldNew(pieceCount(tor));
    tor->tracker->name = tor->info.name;
    ql_inf(tor->info.name.c_str(), "Got the metainfo from peers");
    // The state moves to the resume file of the torrent's own name, and is on disk, before the
    // saved copy takes the place of the link's record, so that each step leaves a torrent that
    // a restart brings back as it was.
    ql_torrentSaveResume(tor);
    ql_saverFlush(session->saver);
    if (ql_bencSaveFile(tor->info.torrent.c_str(), &meta) == 0) {
        ql_sessionSetTorrentFile(session, tor->info.hashString, tor->info.torrent.c_str());
        unlink(ql_magnetFileName(ql_getTorrentDir(session), tor->info.hashString).c_str());
        if (ql_torrentResumeFileName(tor) != resumeWithoutMetainfo)
            ql_saverRemove(session->saver, resumeWithoutMetainfo);
    }
    ql_bencFree(&meta);
    if (tor->isRunning) ql_verifyAdd(tor, postStartWithMetainfo);
    return 0;
}

ql_torrent* ql_torrentFindFromHash(ql_session* session, const uint8_t* hash) noexcept {
    QL_ASSERT_SESSION_LOCKED(session);
    const auto found = session->torrentsByHash.find(hashKey(hash));
    return found != session->torrentsByHash.end() ? found->second : nullptr;
}

ql_torrent* ql_torrentFindFromHashString(ql_session* session, const char* hashString) noexcept {
    QL_ASSERT_SESSION_LOCKED(session);
    for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (std::strcmp(tor->info.hashString, hashString) == 0) return tor;
    return nullptr;
}

ql_torrent* ql_torrentFindFromObfuscatedHash(ql_session* session, const uint8_t* obfuscatedHash) noexcept {
    QL_ASSERT_SESSION_LOCKED(session);
    for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (std::memcmp(tor->obfuscatedHash, obfuscatedHash, sizeof tor->obfuscatedHash) == 0) return tor;
    return nullptr;
}

void ql_torrentStart(ql_torrent* tor, bool reloadProgress) noexcept {
    startTorrent(tor, reloadProgress);
}

void ql_torrentStop(ql_torrent* tor) noexcept {
    ql_lockGuard guard(tor->session->lock);
    tor->isRunning = false;
    if (!tor->isDeleting) ql_torrentSaveResume(tor);
    runInEventThread(tor, shutdownOnEventThread);
}

void ql_torrentClose(ql_torrent* tor) noexcept {
    QL_ASSERT_EVENT_THREAD(tor->session);
    ql_session* session = tor->session;
    {
        ql_lockGuard guard(session->lock);
        ql_torrentSaveResume(tor);
        tor->isRunning = false;
    }
    runShutdownSteps(tor);
    if (tor->isDeleting) {
        ql_lockGuard guard(session->lock);
        ql_metainfoRemoveSaved(ql_getTorrentDir(session), session->tag.c_str(), &tor->info);
        unlink(ql_magnetFileName(ql_getTorrentDir(session), tor->info.hashString).c_str());
        ql_torrentRemoveResume(tor);
    }
    freeTorrent(tor);
}

void ql_torrentRemove(ql_torrent* tor) noexcept {
    ql_lockGuard guard(tor->session->lock);
    tor->isDeleting = true;
    tor->statusCallback = nullptr;
    tor->statusCallbackData = nullptr;
    runInEventThread(tor, closeOnEventThread);
}

void ql_torrentVerify(ql_torrent* tor) noexcept {
    {
        // Without metainfo there is nothing to check; the check comes with the metainfo.
        ql_lockGuard guard(tor->session->lock);
        if (!ql_torrentHasMetainfo(tor)) return;
    }
    // A torrent still waiting for its start-up check keeps its start for after the new one.
    const ql_verifyDoneFunc pending = ql_verifyRemove(tor);
    ql_lockGuard guard(tor->session->lock);
    std::fill_n(tor->checkedPieces->bits, tor->checkedPieces->byteCount, 0);
    // The verification decides about the pieces waiting for their check too.
    ql_bitfieldRemRange(tor->checkingPieces, 0, tor->checkingPieces->bitCount);
    ql_verifyAdd(tor, pending == postStart ? postStart : postCompletenessCheck);
}

void ql_torrentSetStatusCallback(ql_torrent* tor, ql_torrentStatusFunc func, void* user) noexcept {
    ql_lockGuard guard(tor->session->lock);
    tor->statusCallback = func;
    tor->statusCallbackData = user;
}

void ql_torrentClearStatusCallback(ql_torrent* tor) noexcept {
    ql_torrentSetStatusCallback(tor, nullptr, nullptr);
}

void ql_torrentUpdateCompleteness(ql_torrent* tor) noexcept {
    ql_lockGuard guard(tor->session->lock);
    const int completeness = computedCompleteness(tor);
    if (completeness == tor->completeness) return;
    const bool downloadedThisRun = tor->downloadedCur != 0;
    if (downloadedThisRun)
        ql_inf(tor->info.name.c_str(), "State changed from \"%1$s\" to \"%2$s\"",
               completenessText(tor->completeness), completenessText(completeness));
    tor->completeness = completeness;
    if (tor->statusCallback != nullptr) tor->statusCallback(tor, completeness, tor->statusCallbackData);
    if (downloadedThisRun && completeness == QL_COMPLETENESS_COMPLETE) {
        ql_trackerCompleted(tor->tracker);
        tor->doneDate = now();
    }
    ql_torrentSaveResume(tor);
}

void ql_torrentSetHasPiece(ql_torrent* tor, uint32_t piece, bool has) noexcept {
    ql_lockGuard guard(tor->session->lock);
    if (has)
        ql_completionPieceAdd(tor->completion, piece);
    else
        ql_completionPieceRem(tor->completion, piece);
}

void ql_torrentSetFilePriorities(ql_torrent* tor, const int* files, int count, int8_t priority) noexcept {
    ql_lockGuard guard(tor->session->lock);
    ql_torrentInitFilePriorities(tor, files, count, priority);
    ql_torrentSaveResume(tor);
}

void ql_torrentInitFilePriorities(ql_torrent* tor, const int* files, int count, int8_t priority) noexcept {
    ql_lockGuard guard(tor->session->lock);
    for (int i = 0; i < count; ++i) {
        if (files[i] < 0 || files[i] >= fileCount(tor)) continue;
        tor->info.files[files[i]].priority = priority;
        updateFilePiecePriorities(tor, files[i]);
    }
}

void ql_torrentSetFilesWanted(ql_torrent* tor, const int* files, int count, bool doDownload) noexcept {
    ql_lockGuard guard(tor->session->lock);
    for (int i = 0; i < count; ++i)
        if (files[i] >= 0 && files[i] < fileCount(tor)) setFileDnd(tor, files[i], !doDownload);
    ql_completionInvalidateSizeWhenDone(tor->completion);
}

bool ql_torrentIsPieceTransferAllowed(const ql_torrent* tor, int direction) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    if (direction != QL_UP && direction != QL_DOWN) return false;
    const bool isUpload = direction == QL_UP;
    switch (isUpload ? tor->uploadLimitMode : tor->downloadLimitMode) {
        case QL_SPEEDLIMIT_GLOBAL: {
            const ql_session* session = tor->session;
            return !session->isSpeedLimitEnabled[direction] || session->speedLimit[direction] > 0;
        }
        case QL_SPEEDLIMIT_SINGLE:
            return (isUpload ? tor->uploadLimit : tor->downloadLimit) > 0;
        case QL_SPEEDLIMIT_UNLIMITED:
            return true;
        default:
            return false;
    }
}

const ql_stat* ql_torrentStat(ql_torrent* tor) noexcept {
    if (tor == nullptr) return nullptr;
    ql_lockGuard guard(tor->session->lock);
    ql_stat* s = &tor->stats;
    ql_completion* cp = tor->completion;

    tor->lastStatTime = now();
    s->id = tor->uniqueId;
    ql_torrentUpdateCompleteness(tor);
    s->status = statusOf(tor);
    s->error = tor->error;
    ql_strlcpy(s->errorString, tor->errorString, sizeof s->errorString);

    const auto& trackers = tor->info.trackers;
    ql_tracker* tracker = tor->tracker;
    if (tracker->trackerIndex < 0 || tracker->trackerIndex >= int(trackers.size())) tracker->trackerIndex = 0;
    const ql_trackerInfo* inUse = trackers.empty() ? nullptr : &trackers[tracker->trackerIndex];
    s->announceURL = inUse == nullptr ? "" : inUse->announce.c_str();
    s->scrapeURL = inUse == nullptr || inUse->scrape.empty() ? nullptr : inUse->scrape.c_str();
    ql_trackerStat(tracker, s);
    s->timesCompleted = tracker->timesDownloaded;
    s->seeders = tracker->seederCount;
    s->leechers = tracker->leecherCount;

    const ql_peerMgrCounts peers = peerCounts(tor);
    s->peersKnown = peers.peersKnown;
    s->peersConnected = peers.peersConnected;
    static_assert(std::size(ql_peerMgrCounts{}.peersFrom) == std::size(ql_stat{}.peersFrom),
                  "one count per peer source");
    std::copy(std::begin(peers.peersFrom), std::end(peers.peersFrom), s->peersFrom);
    s->peersSendingToUs = peers.peersSendingToUs;
    s->peersGettingFromUs = peers.peersGettingFromUs;
    s->webseedsSendingToUs = peers.webseedsSendingToUs;
    const int64_t usableSeeds = int64_t(peers.seedsConnected) + int64_t(tor->info.webseeds.size());

    s->rateUploadRaw = ql_rateGet(&tor->rawSpeed[QL_UP]);
    s->rateDownloadRaw = ql_rateGet(&tor->rawSpeed[QL_DOWN]);
    s->rateUpload = ql_rateGet(&tor->pieceSpeed[QL_UP]);
    s->rateDownload = ql_rateGet(&tor->pieceSpeed[QL_DOWN]);
    s->metadataPercentComplete = tor->metadata != nullptr ? ql_metadataFetchProgress(tor->metadata) : 1.0f;
    s->percentComplete = ql_completionPercentComplete(cp);
    s->percentDone = ql_completionPercentDone(cp);
    const uint64_t haveTotal = ql_completionHaveTotal(cp);
    s->sizeWhenDone = ql_completionSizeWhenDone(cp);
    s->leftUntilDone = ql_saturatingSub(s->sizeWhenDone, haveTotal);
    s->recheckProgress =
        s->status == QL_STATUS_CHECK && pieceCount(tor) > 0
            ? 1.0f - float(double(ql_torrentCountUncheckedPieces(tor)) / double(pieceCount(tor)))
            : 0.0f;
    s->swarmSpeed = float(ql_rateGet(&tor->swarmSpeed));
    s->addedDate = tor->addedDate;
    s->doneDate = tor->doneDate;
    s->startDate = tor->startDate;
    s->activityDate = tor->activityDate;
    s->corruptEver = tor->corruptCur + tor->corruptPrev;
    s->uploadedEver = tor->uploadedCur + tor->uploadedPrev;
    s->downloadedEver = tor->downloadedCur + tor->downloadedPrev;
    s->haveValid = ql_completionHaveValid(cp);
    s->haveUnchecked = ql_saturatingSub(haveTotal, s->haveValid);

    if (usableSeeds > 0)
        s->desiredAvailable = s->leftUntilDone;
    else if (s->leftUntilDone == 0 || s->peersConnected == 0)
        s->desiredAvailable = 0;
    else
        s->desiredAvailable = desiredFromPeers(tor);

    if (s->leftUntilDone > s->desiredAvailable)
        s->eta = QL_ETA_NOT_AVAIL;
    else if (s->rateDownload < 0.1)
        s->eta = QL_ETA_UNKNOWN;
    else
        s->eta = int32_t(double(s->leftUntilDone) / s->rateDownload / 1024.0);

    const uint64_t denominator = s->downloadedEver != 0 ? s->downloadedEver : s->haveValid;
    s->ratio = float(ql_getRatio(double(s->uploadedEver), double(denominator)));
    return s;
}

std::vector<ql_fileStat> ql_torrentFiles(ql_torrent* tor) noexcept {
    ql_lockGuard guard(tor->session->lock);
    std::vector<ql_fileStat> result;
    result.reserve(tor->info.files.size());
    for (const ql_file& file : tor->info.files) {
        const uint64_t done = fileBytesCompleted(tor, file);
        result.push_back(ql_fileStat{done, float(ql_getRatio(double(done), double(file.length)))});
    }
    return result;
}

std::vector<int64_t> ql_torrentGetMTimes(const ql_torrent* tor) noexcept {
    std::string folder;
    {
        ql_lockGuard guard(tor->session->lock);
        folder = tor->downloadDir;
    }
    std::vector<int64_t> times;
    times.reserve(tor->info.files.size());
    for (const ql_file& file : tor->info.files) {
        struct stat sb;
        times.push_back(stat(ql_buildPath({folder, file.name}).c_str(), &sb) == 0 ? int64_t(sb.st_mtime) : 0);
    }
    return times;
}
