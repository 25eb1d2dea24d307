#include "libquenlit/resume.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/completion.h"
#include "libquenlit/containers.h"
#include "libquenlit/ctor.h"
#include "libquenlit/disk.h"
#include "libquenlit/fastresume.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/saver.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

// Owns a tree for the length of a scope.
struct BencTree {
    ql_benc value{};
    BencTree() = default;
    BencTree(const BencTree&) = delete;
    BencTree& operator=(const BencTree&) = delete;
    ~BencTree() { ql_bencFree(&value); }
};

int fileCount(const ql_torrent* tor) {
    return int(tor->info.files.size());
}

const char* logName(const ql_torrent* tor) {
    return tor->info.name.c_str();
}

// The constructor's options of one mode for the requested fields among run state, peer
// limit and download folder; returns the fields that were set.
uint64_t applyCtorOptions(ql_torrent* tor, const ql_ctor* ctor, ql_ctorMode mode, uint64_t fields) {
    uint64_t loaded = 0;
    bool isPaused;
    if ((fields & QL_RESUME_RUN) && ql_ctorGetPaused(ctor, mode, &isPaused)) {
        tor->isRunning = !isPaused;
        loaded |= QL_RESUME_RUN;
    }
    uint16_t peerLimit;
    if ((fields & QL_RESUME_MAX_PEERS) && ql_ctorGetPeerLimit(ctor, mode, &peerLimit)) {
        tor->maxConnectedPeers = peerLimit;
        loaded |= QL_RESUME_MAX_PEERS;
    }
    const char* folder;
    if ((fields & QL_RESUME_DOWNLOAD_DIR) && ql_ctorGetDownloadDir(ctor, mode, &folder)) {
        tor->downloadDir = folder;
        loaded |= QL_RESUME_DOWNLOAD_DIR;
    }
    return loaded;
}

// The integer under `key` when it lies in [low, high].
bool findIntInRange(const ql_benc* dict, const char* key, int64_t low, int64_t high, int64_t* n) {
    int64_t value;
    // The result is written only on success, so callers may pass a torrent's own field, which
    // keeps its value when the entry is missing or out of range.
    if (!ql_bencDictFindInt(dict, key, &value) || value < low || value > high) return false;
    *n = value;
    return true;
}

bool findCount(const ql_benc* dict, const char* key, uint64_t* n) {
    int64_t value;
    // Negative numbers are refused before the conversion to unsigned, where -1 would turn into
    // 18446744073709551615.
    if (!findIntInRange(dict, key, 0, std::numeric_limits<int64_t>::max(), &value)) return false;
    *n = uint64_t(value);
    return true;
}

bool findDate(const ql_benc* dict, const char* key, int64_t* date) {
    return findIntInRange(dict, key, 0, std::numeric_limits<int64_t>::max(), date);
}

// A list with one entry per file of the torrent, or null.
ql_benc* findFileList(const ql_benc* dict, const char* key, const ql_torrent* tor) {
    ql_benc* list;
    // Entries are matched to files by position, so a list of another length cannot be assigned and
    // is refused whole.
    if (!ql_bencDictFindList(dict, key, &list) || ql_bencListSize(list) != fileCount(tor)) return nullptr;
    return list;
}

void clearChecked(ql_torrent* tor) {
    ql_bitfieldRemRange(tor->checkedPieces, 0, tor->checkedPieces->bitCount);
}

// A folder text without zero bytes (the system would read one as a shorter, other path).
bool loadDestination(ql_torrent* tor, const ql_benc* dict) {
    const uint8_t* bytes;
    size_t len;
    if (!ql_bencDictFindRaw(dict, "destination", &bytes, &len)) return false;
    if (len == 0 || std::memchr(bytes, 0, len) != nullptr) return false;
    tor->downloadDir.assign(reinterpret_cast<const char*>(bytes), len);
    return true;
}

bool loadPriorities(ql_torrent* tor, const ql_benc* dict) {
    const ql_benc* list = findFileList(dict, "priority", tor);
    if (list == nullptr) return false;
    for (int i = 0; i < fileCount(tor); ++i) {
        const ql_benc* entry = ql_bencListChild(list, i);
        // An entry of the wrong type or range is skipped and its file keeps its present priority;
        // the field still counts as loaded.
        if (entry->type == QL_TYPE_INT && entry->integer >= QL_PRI_LOW && entry->integer <= QL_PRI_HIGH)
            tor->info.files[i].priority = int8_t(entry->integer);
    }
    return true;
}

// Pieces of files whose modification time is what it was when the file was saved are trusted
// as checked; the others are to be hashed again.
void loadMTimes(ql_torrent* tor, const ql_benc* progress) {
    const ql_benc* list = findFileList(progress, "mtimes", tor);
    const std::vector<int64_t> current = ql_torrentGetMTimes(tor);
    if (list == nullptr || current.size() != size_t(fileCount(tor))) {
        clearChecked(tor);
        ql_dbg(logName(tor), "Torrent needs to be verified - unable to find mtimes");
        return;
    }
    std::vector<bool> unchanged(size_t(fileCount(tor)));
    for (int i = 0; i < fileCount(tor); ++i) {
        const ql_benc* entry = ql_bencListChild(list, i);
        // A saved -1, which addProgress writes for a file that was not fully checked, differs from
        // an ordinary modification time and so leads to a new check as well.
        if (entry->type != QL_TYPE_INT)
            ql_dbg(logName(tor), "File #%zu needs to be verified - couldn't find benc entry", size_t(i));
        else if (entry->integer != current[i])
            ql_dbg(logName(tor), "File #%zu needs to be verified - times %lu and %lu don't match", size_t(i),
                   (unsigned long)entry->integer, (unsigned long)current[i]);
        else
            unchanged[i] = true;
    }
    ql_torrentTrustUnchangedFiles(tor, unchanged);
}

// The held blocks. A bit set of another length than the torrent's block count belongs to
// other metainfo, so it is refused and nothing is trusted.
void loadBitfield(ql_torrent* tor, const ql_benc* progress) {
    const uint8_t* bytes;
    size_t len;
    if (!ql_bencDictFindRaw(progress, "bitfield", &bytes, &len)) {
        clearChecked(tor);
        ql_dbg(logName(tor), "Torrent needs to be verified - unable to find bitfield");
        return;
    }
    std::vector<uint8_t> bits(bytes, bytes + len);
    const ql_bitfield blocks{bits.data(), len * 8, len};
    // The expected length is the block count rounded up to whole bytes: 1001 blocks need (1001 +
    // 7) / 8 = 126 bytes, 1000 need 125. It is tested first, so a bit set of the wrong length does
    // not reach the completion object.
    if (len != (tor->blockCount + 7) / 8 || !ql_completionBlockBitfieldSet(tor->completion, &blocks)) {
        clearChecked(tor);
        ql_dbg(logName(tor), "Torrent needs to be verified - error loading bitfield");
    }
}

bool loadProgress(ql_torrent* tor, const ql_benc* dict) {
    ql_benc* progress;
    if (!ql_bencDictFindDict(dict, "progress", &progress)) return false;
    // The times go first: loadMTimes marks pieces as checked, and loadBitfield must be able to
    // clear those marks again when it refuses the bit set. In the other order the marks would
    // outlast the refusal.
    loadMTimes(tor, progress);
    loadBitfield(tor, progress);
    return true;
}

bool loadDnd(ql_torrent* tor, const ql_benc* dict) {
    ql_benc* list = nullptr;
    ql_bencDictFindList(dict, "dnd", &list);
    if (list == nullptr || ql_bencListSize(list) != fileCount(tor)) {
        ql_dbg(logName(tor), "Couldn't load DND flags.  dnd list (%p) has %zu children; torrent has %d files",
               static_cast<void*>(list), size_t(ql_bencListSize(list)), fileCount(tor));
        return false;
    }
    // Files are split into two index lists so that the torrent's setter is called at most twice,
    // not once per file. The flags [0, 1, 0] give skipped {1} and wanted {0, 2}. An entry that is
    // not an integer counts as wanted.
    std::vector<int> skipped, wanted;
    for (int i = 0; i < fileCount(tor); ++i) {
        const ql_benc* entry = ql_bencListChild(list, i);
        (entry->type == QL_TYPE_INT && entry->integer != 0 ? skipped : wanted).push_back(i);
    }
    if (!skipped.empty()) {
        ql_torrentSetFilesWanted(tor, skipped.data(), int(skipped.size()), false);
        ql_dbg(logName(tor), "Resume file found %d files listed as dnd", int(skipped.size()));
    }
    if (!wanted.empty()) {
        ql_torrentSetFilesWanted(tor, wanted.data(), int(wanted.size()), true);
        ql_dbg(logName(tor), "Resume file found %d files marked for download", int(wanted.size()));
    }
    return true;
}

// The peers the torrent was connected to, as addresses to try again.
bool loadPeers(ql_torrent* tor, const ql_benc* dict) {
    const uint8_t* records;
    size_t len;
    if (!ql_bencDictFindRaw(dict, "peers", &records, &len)) return false;
    const int count = ql_peerMgrAddCachedPeers(tor->session->peerMgr, tor->info.hash, records, len);
    ql_dbg(logName(tor), "Loaded %d peers from resume file", count);
    return true;
}

// Each limit and mode that is present and sensible: a mode the torrent does not know would
// stop all transfer in that direction.
bool loadSpeedLimit(ql_torrent* tor, const ql_benc* dict) {
    ql_benc* limits;
    if (!ql_bencDictFindDict(dict, "speed-limit", &limits)) return false;
    // The torrent keeps its limits in 32 bits. A larger number would be changed by the conversion,
    // so it is refused and the present limit stays.
    const int64_t maxSpeed = std::numeric_limits<int32_t>::max();
    int64_t n;
    if (findIntInRange(limits, "down-speed", 0, maxSpeed, &n)) tor->downloadLimit = int32_t(n);
    if (findIntInRange(limits, "down-mode", QL_SPEEDLIMIT_GLOBAL, QL_SPEEDLIMIT_UNLIMITED, &n))
        tor->downloadLimitMode = int32_t(n);
    if (findIntInRange(limits, "up-speed", 0, maxSpeed, &n)) tor->uploadLimit = int32_t(n);
    if (findIntInRange(limits, "up-mode", QL_SPEEDLIMIT_GLOBAL, QL_SPEEDLIMIT_UNLIMITED, &n))
        tor->uploadLimitMode = int32_t(n);
    return true;
}

// Reads the resume file, a dictionary that is the whole file. Anything else counts as
// unreadable.
bool readResumeFile(ql_session* session, const std::string& filename, ql_benc* dict) {
    std::vector<uint8_t> contents;
    if (!ql_saverLoad(session->saver, filename.c_str(), contents)) return false;
    const uint8_t* stop = nullptr;
    if (ql_bencLoad(contents.data(), contents.size(), dict, &stop) != 0) return false;
    return dict->type == QL_TYPE_DICT && stop == contents.data() + contents.size();
}

// The requested fields of the resume file's dictionary; returns the fields set. The stored
// folder is read also for the progress (the files' times are those in that folder), unless
// the folder was already given.
uint64_t loadFromDict(ql_torrent* tor, const ql_benc* dict, uint64_t fields, uint64_t given) {
    uint64_t loaded = 0;
    const auto want = [fields](uint64_t field) { return (fields & field) != 0; };
    int64_t n;
    if (want(QL_RESUME_CORRUPT) && findCount(dict, "corrupt", &tor->corruptPrev)) loaded |= QL_RESUME_CORRUPT;
    // Asking for the progress alone still loads the stored folder and reports it as loaded. When a
    // forced option has already set the folder, its bit is in `given`, so the stored one is
    // ignored and the file times are compared in the forced folder.
    const bool wantDestination =
        want(QL_RESUME_DOWNLOAD_DIR) || (want(QL_RESUME_PROGRESS) && !(given & QL_RESUME_DOWNLOAD_DIR));
    if (wantDestination && loadDestination(tor, dict)) loaded |= QL_RESUME_DOWNLOAD_DIR;
    if (want(QL_RESUME_DOWNLOADED) && findCount(dict, "downloaded", &tor->downloadedPrev))
        loaded |= QL_RESUME_DOWNLOADED;
    if (want(QL_RESUME_UPLOADED) && findCount(dict, "uploaded", &tor->uploadedPrev))
        loaded |= QL_RESUME_UPLOADED;
    if (want(QL_RESUME_MAX_PEERS) && findIntInRange(dict, "max-peers", 0, UINT16_MAX, &n)) {
        tor->maxConnectedPeers = uint16_t(n);
        loaded |= QL_RESUME_MAX_PEERS;
    }
    if (want(QL_RESUME_RUN) && ql_bencDictFindInt(dict, "paused", &n)) {
        tor->isRunning = n == 0;
        loaded |= QL_RESUME_RUN;
    }
    if (want(QL_RESUME_ADDED_DATE) && findDate(dict, "added-date", &tor->addedDate))
        loaded |= QL_RESUME_ADDED_DATE;
    if (want(QL_RESUME_DONE_DATE) && findDate(dict, "done-date", &tor->doneDate))
        loaded |= QL_RESUME_DONE_DATE;
    if (want(QL_RESUME_ACTIVITY_DATE) && findDate(dict, "activity-date", &tor->activityDate))
        loaded |= QL_RESUME_ACTIVITY_DATE;
    if (want(QL_RESUME_FILE_PRIORITIES) && loadPriorities(tor, dict)) loaded |= QL_RESUME_FILE_PRIORITIES;
    if (want(QL_RESUME_PEERS) && loadPeers(tor, dict)) loaded |= QL_RESUME_PEERS;
    if (want(QL_RESUME_PROGRESS) && loadProgress(tor, dict)) loaded |= QL_RESUME_PROGRESS;
    if (want(QL_RESUME_DND) && loadDnd(tor, dict)) loaded |= QL_RESUME_DND;
    if (want(QL_RESUME_SPEEDLIMIT) && loadSpeedLimit(tor, dict)) loaded |= QL_RESUME_SPEEDLIMIT;
    return loaded;
}

// Both lists hold one entry per file in the torrent's file order. loadPriorities and loadDnd read
// them by position and refuse another length, so a file must not be left out here.
void addFileLists(ql_benc* dict, const ql_torrent* tor) {
    const int files = fileCount(tor);
    ql_benc* priorities = ql_bencDictAddList(dict, "priority", files);
    ql_benc* dnd = ql_bencDictAddList(dict, "dnd", files);
    for (const ql_file& file : tor->info.files) {
        ql_bencListAddInt(priorities, file.priority);
        ql_bencListAddInt(dnd, file.dnd ? 1 : 0);
    }
}

// The files' modification times where every piece of the file is checked (-1 where not),
// and the held blocks.
void addProgress(ql_benc* dict, const ql_torrent* tor) {
    ql_benc* progress = ql_bencDictAddDict(dict, "progress", 2);
    const std::vector<int64_t> mtimes = ql_torrentGetMTimes(tor);
    ql_benc* list = ql_bencDictAddList(progress, "mtimes", fileCount(tor));
    for (int i = 0; i < fileCount(tor); ++i)
        ql_bencListAddInt(list,
                          ql_torrentIsFileChecked(tor, i) && size_t(i) < mtimes.size() ? mtimes[i] : -1);
    // Blocks still on their way to the disk are left out: after a crash they would be missing
    // from files that the resume file says hold them, and their piece would fail its check.
    std::unique_ptr<ql_bitfield, decltype(&ql_bitfieldFree)> blocks(
        ql_bitfieldDup(ql_completionBlockBitfield(tor->completion)), ql_bitfieldFree);
    if (tor->session->disk != nullptr)
        for (const uint32_t piece : ql_diskUnwrittenPieces(tor->session->disk, tor)) {
            const uint64_t first = ql_torrentBlockIndex(tor, piece, 0);
            ql_bitfieldRemRange(blocks.get(), first, first + ql_torrentPieceBlockCount(tor, piece));
        }
    ql_bencInitStr(ql_bencDictAdd(progress, "bitfield"), blocks->bits, int(blocks->byteCount));
}

// The connected peers; the key is left out when there are none.
void addPeers(ql_benc* dict, const ql_torrent* tor) {
    const std::vector<ql_pex> peers = ql_peerMgrGetPeers(tor->session->peerMgr, tor->info.hash);
    // The peers are written as the memory image of ql_pex, so a change to that structure also
    // changes the stored format that loadPeers hands back to the peer manager.
    if (!peers.empty())
        ql_bencInitStr(ql_bencDictAdd(dict, "peers"), peers.data(), int(peers.size() * sizeof(ql_pex)));
}

void addSpeedLimit(ql_benc* dict, const ql_torrent* tor) {
    ql_benc* limits = ql_bencDictAddDict(dict, "speed-limit", 4);
    ql_bencDictAddInt(limits, "down-speed", tor->downloadLimit);
    // Modes are stored as their numeric constants, so renumbering those would change the meaning
    // of files already saved.
    ql_bencDictAddInt(limits, "down-mode", tor->downloadLimitMode);
    ql_bencDictAddInt(limits, "up-speed", tor->uploadLimit);
    ql_bencDictAddInt(limits, "up-mode", tor->uploadLimitMode);
}

}  // namespace

void ql_torrentTrustUnchangedFiles(ql_torrent* tor, const std::vector<bool>& unchanged) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    const uint32_t pieceCount = uint32_t(tor->info.pieces.size());
    std::vector<bool> trusted(pieceCount, true);
    for (int i = 0; i < fileCount(tor); ++i) {
        const ql_file& file = tor->info.files[i];
        if (file.length != 0 && !unchanged[i])
            std::fill(trusted.begin() + file.firstPiece,
                      trusted.begin() + std::min(file.lastPiece + 1, pieceCount), false);
    }
    for (uint32_t piece = 0; piece < pieceCount; ++piece) {
        if (trusted[piece])
            ql_bitfieldAdd(tor->checkedPieces, piece);
        else
            ql_bitfieldRemRange(tor->checkedPieces, piece, piece + 1);
    }
}

std::string ql_torrentResumeFileName(const ql_torrent* tor) noexcept {
    // A magnet link's name is any text: until the metainfo gives a name that is a safe file
    // name, the hash string stands in for it.
    const char* name = ql_torrentHasMetainfo(tor) ? tor->info.name.c_str() : tor->info.hashString;
    return ql_strdupPrintf("%s/%s.%16.16s.resume", ql_getResumeDir(tor->session), name, tor->info.hashString);
}

uint64_t ql_torrentLoadResume(ql_torrent* tor, uint64_t fieldsToLoad, const ql_ctor* ctor) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    uint64_t loaded = ctor != nullptr ? applyCtorOptions(tor, ctor, QL_FORCE, fieldsToLoad) : 0;

    const std::string filename = ql_torrentResumeFileName(tor);
    BencTree file;
    bool fromLegacy = false;
    uint64_t fromFile = 0;
    if (readResumeFile(tor->session, filename, &file.value)) {
        ql_dbg(logName(tor), "Read resume file \"%s\"", filename.c_str());
        fromFile = loadFromDict(tor, &file.value, fieldsToLoad & ~loaded, loaded);
    } else {
        ql_dbg(logName(tor), "Couldn't read \"%s\"; trying old format.", filename.c_str());
        fromLegacy = true;
        fromFile = ql_fastResumeLoad(tor, fieldsToLoad & ~loaded);
    }
    loaded |= fromFile;

    if (ctor != nullptr) loaded |= applyCtorOptions(tor, ctor, QL_FALLBACK, fieldsToLoad & ~loaded);

    // Migrated only once the fallback options are in, so that the new file does not store a
    // torrent that the legacy file left without a run state or peer limit as paused and
    // unable to connect.
    if (fromLegacy && fromFile != 0 && fieldsToLoad == QL_RESUME_ALL) {
        ql_torrentSaveResume(tor);
        // The old file goes only once the new one is on disk: a crash between the two must
        // not lose both.
        ql_saverFlush(tor->session->saver);
        ql_fastResumeRemove(tor);
        ql_dbg(logName(tor), "Migrated resume file to \"%s\"", filename.c_str());
    }
    return loaded;
}

void ql_torrentSaveResume(const ql_torrent* tor) noexcept {
    if (tor == nullptr) return;
    QL_ASSERT_SESSION_LOCKED(tor->session);
    BencTree top;
    ql_benc* dict = ql_bencInitDict(&top.value, 15);
    ql_bencDictAddInt(dict, "activity-date", tor->activityDate);
    ql_bencDictAddInt(dict, "added-date", tor->addedDate);
    ql_bencDictAddInt(dict, "corrupt", int64_t(tor->corruptPrev + tor->corruptCur));
    ql_bencDictAddInt(dict, "done-date", tor->doneDate);
    ql_bencDictAddStr(dict, "destination", tor->downloadDir.c_str());
    ql_bencDictAddInt(dict, "downloaded", int64_t(tor->downloadedPrev + tor->downloadedCur));
    ql_bencDictAddInt(dict, "uploaded", int64_t(tor->uploadedPrev + tor->uploadedCur));
    ql_bencDictAddInt(dict, "max-peers", tor->maxConnectedPeers);
    ql_bencDictAddInt(dict, "paused", tor->isRunning ? 0 : 1);
    // Without metainfo there are no files and no progress to keep yet.
    if (ql_torrentHasMetainfo(tor)) {
        addFileLists(dict, tor);
        addProgress(dict, tor);
    }
    addSpeedLimit(dict, tor);
    addPeers(dict, tor);
    ql_saverPut(tor->session->saver, ql_torrentResumeFileName(tor), ql_bencSave(dict));
}

void ql_torrentRemoveResume(const ql_torrent* tor) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    ql_saverRemove(tor->session->saver, ql_torrentResumeFileName(tor));
    ql_fastResumeRemove(tor);
}
