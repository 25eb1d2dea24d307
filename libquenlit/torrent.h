// One torrent of a session: its metainfo and block geometry, its run state, completeness,
// priorities and wanted files, and the status snapshot that front ends read.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "libquenlit/containers.h"
#include "libquenlit/metainfo.h"
#include "libquenlit/rate.h"

struct ql_completion;
struct ql_ctor;
struct ql_magnet;
struct ql_metadataFetch;
struct ql_session;
struct ql_torrent;
struct ql_tracker;

constexpr int QL_PRI_LOW = -1;
constexpr int QL_PRI_NORMAL = 0;
constexpr int QL_PRI_HIGH = 1;

// When a torrent may transfer piece data in one direction.
constexpr int QL_SPEEDLIMIT_GLOBAL = 0;     // the session's limit is off, or on and above 0
constexpr int QL_SPEEDLIMIT_SINGLE = 1;     // the torrent's own limit is above 0
constexpr int QL_SPEEDLIMIT_UNLIMITED = 2;  // always

constexpr int QL_COMPLETENESS_INCOMPLETE = 0;  // some wanted data is missing
constexpr int QL_COMPLETENESS_DONE = 1;        // everything wanted is held
constexpr int QL_COMPLETENESS_COMPLETE = 2;    // every byte is held

// Bit values, so that callers can test sets of them.
constexpr int QL_STATUS_CHECK_WAIT = 1;
constexpr int QL_STATUS_CHECK = 2;
constexpr int QL_STATUS_DOWNLOAD = 4;
constexpr int QL_STATUS_SEED = 8;
constexpr int QL_STATUS_STOPPED = 16;

constexpr int QL_VERIFY_NONE = 0;
constexpr int QL_VERIFY_WAIT = 1;  // queued
constexpr int QL_VERIFY_NOW = 2;   // being checked

// Results of ql_torrentParse.
constexpr int QL_EINVALID = 1;
constexpr int QL_EDUPLICATE = 2;

// Special values of ql_stat.eta.
constexpr int QL_ETA_NOT_AVAIL = -1;  // the connected peers cannot supply the rest
constexpr int QL_ETA_UNKNOWN = -2;    // too slow to tell

// a - b, or 0 when b is larger: byte counters never go below zero, even when a peer makes us
// take back more than was counted.
inline uint64_t ql_saturatingSub(uint64_t a, uint64_t b) noexcept {
    return a > b ? a - b : 0;
}

// Longest error text kept, terminating zero included.
constexpr int QL_ERROR_STRING_LEN = 128;

// A torrent's status as ql_torrentStat last saw it.
struct ql_stat {
    int32_t id;
    int32_t status;
    const char* announceURL;  // of the tracker in use, owned by the torrent
    const char* scrapeURL;    // null when that tracker has none
    int32_t error;
    char errorString[QL_ERROR_STRING_LEN];
    float recheckProgress;  // fraction checked while status is QL_STATUS_CHECK, else 0
    float percentComplete;
    float percentDone;
    double rateUploadRaw;  // KiB/s, all bytes
    double rateDownloadRaw;
    double rateUpload;  // KiB/s, piece data
    double rateDownload;
    int32_t eta;  // seconds, or QL_ETA_NOT_AVAIL / QL_ETA_UNKNOWN
    int32_t peersKnown;
    int32_t peersConnected;
    int32_t peersFrom[5];  // connected peers by origin (QL_PEER_FROM_*): incoming, tracker, cache, pex, DHT
    int32_t peersSendingToUs;
    int32_t peersGettingFromUs;
    int32_t webseedsSendingToUs;
    int32_t seeders;  // the tracker's counts, -1 until an answer carried them
    int32_t leechers;
    int32_t timesCompleted;
    uint64_t sizeWhenDone;
    uint64_t leftUntilDone;
    uint64_t desiredAvailable;
    uint64_t corruptEver;
    uint64_t uploadedEver;
    uint64_t downloadedEver;
    uint64_t haveValid;
    uint64_t haveUnchecked;
    char scrapeResponse[64];  // "reason (code)" of the last scrape, or empty
    char announceResponse[64];
    int64_t lastScrapeTime;
    int64_t nextScrapeTime;
    int64_t lastAnnounceTime;
    int64_t nextAnnounceTime;
    int64_t manualAnnounceTime;
    float swarmSpeed;  // KiB/s
    float ratio;       // or QL_RATIO_NA / QL_RATIO_INF (utils.h)
    int64_t addedDate;
    int64_t doneDate;
    int64_t startDate;
    int64_t activityDate;
    // Share of the info dictionary fetched from peers, 0 to 1; 1 for a torrent with metainfo.
    float metadataPercentComplete;
};

// The progress of one file.
struct ql_fileStat {
    uint64_t bytesCompleted;
    float progress;  // bytesCompleted / length; for an empty file -1 (nothing held) or -2
};

// Told of every change of a torrent's completeness, with the session lock held.
using ql_torrentStatusFunc = void (*)(ql_torrent* tor, int completeness, void* user);

// The torrent. Every field is guarded by the session lock. Times are seconds since 1970.
//
// A torrent added from a magnet link exists before its metainfo: until the info dictionary
// has come from peers, `metadata` holds the fetch of it, and `info` holds only what the link
// gave (hash, hashString, name: the link's "dn" or else the hash string, trackers), no
// pieces, no files, no saved copy (`info.torrent` is empty) and a total size of 0; the block
// geometry is all zeros, `infoDict` is empty, and `completion` and `checkedPieces` cover no
// pieces. Such a torrent announces, connects to peers and fetches the dictionary, but neither
// checks, downloads, seeds nor saves a resume file. When the dictionary has come and matched
// the hash (ql_torrentSetMetainfo) the torrent becomes one like any other: `metadata` is
// null from then on.
struct ql_torrent {
    ql_session* session;  // not owned
    ql_info info;
    // The info dictionary, bencoded as its hash was taken: what we serve to peers that fetch
    // it. Empty while the torrent has no metainfo.
    std::string infoDict;
    ql_metadataFetch* metadata;  // owned; null once the torrent has metainfo

    int32_t uploadLimit;  // KiB/s
    int32_t uploadLimitMode;
    int32_t downloadLimit;  // KiB/s
    int32_t downloadLimitMode;

    // Progress of the swarm: one piece size for every piece a peer announces.
    ql_rateMeter swarmSpeed;

    // 0, -1 tracker warning, -2 tracker error, or the errno value of a failed read or write.
    int32_t error;
    char errorString[QL_ERROR_STRING_LEN];

    // A hash of what a torrent list shows of the torrent and when it last changed, kept by the
    // "recently-active" selection of the RPC methods.
    uint64_t listStateHash = 0;
    time_t listStateChangedAt = 0;

    // SHA-1 of "req2" and the info hash: finds the torrent of an encrypted handshake.
    uint8_t obfuscatedHash[20];

    std::string downloadDir;

    // Block geometry, fixed at creation (ql_torrentInitLayout).
    uint32_t blockSize;
    uint64_t blockCount;
    uint32_t lastBlockSize;
    uint32_t lastPieceSize;
    uint32_t blocksPerPiece;
    uint32_t blocksInLastPiece;

    ql_completion* completion;   // owned
    ql_bitfield* checkedPieces;  // owned, one bit per piece: hash-checked or trusted
    // Owned, one bit per piece: every block has arrived and the piece waits for its check on
    // the disk worker. Such a piece is not held yet (its last block is not marked), and its
    // blocks are neither asked for nor accepted.
    ql_bitfield* checkingPieces;
    int32_t completeness;  // last published

    ql_tracker* tracker;  // owned; null while the torrent has no announce state
    ql_publisherTag trackerSubscription;

    // Piece bytes transferred since the last start (Cur) and before it (Prev), and bytes
    // discarded because their piece failed its check.
    uint64_t downloadedCur;
    uint64_t downloadedPrev;
    uint64_t uploadedCur;
    uint64_t uploadedPrev;
    uint64_t corruptCur;
    uint64_t corruptPrev;

    int64_t addedDate;
    int64_t activityDate;  // last piece-data transfer
    int64_t doneDate;
    int64_t startDate;

    ql_torrentStatusFunc statusCallback;
    void* statusCallbackData;

    bool isRunning;   // started, or waiting for or running its start-up verification
    bool isDeleting;  // its saved metainfo and resume file go when it closes
    uint16_t maxConnectedPeers;
    // QL_VERIFY_*: written by the verification thread under its own lock, read under the
    // session lock.
    std::atomic<int32_t> verifyState;

    int64_t lastStatTime;
    ql_stat stats;  // filled by ql_torrentStat

    ql_torrent* next;  // in the session's list
    int32_t uniqueId;  // process-wide, from 1, never reused

    // By QL_UP / QL_DOWN: piece data, and all bytes including protocol overhead.
    ql_rateMeter pieceSpeed[2];
    ql_rateMeter rawSpeed[2];
};

// ---------------------------------------------------------------------------------------------
// Creation and look-up

// The most blocks a torrent may have: a bit per block is kept in memory and in the resume
// file, 32 MiB at this count (4 TiB in blocks of 16 KiB).
constexpr uint64_t QL_MAX_BLOCK_COUNT = uint64_t(1) << 28;

// Parses the constructor's metainfo against the session. Returns 0; QL_EINVALID when there is
// none, it does not parse (logged as "Invalid metadata entry"), its piece size gives no block
// size or it has more than QL_MAX_BLOCK_COUNT blocks (logged, naming the torrent); QL_EDUPLICATE when the
// session already holds a torrent with this info hash. On success `info` (when not null) is filled and the
// caller frees it with ql_metainfoFree. Any thread; takes the session lock.
int ql_torrentParse(ql_session* session, const ql_ctor* ctor, ql_info* info) noexcept;

// Creates a torrent from the constructor's metainfo and options, appends it to the session's
// list and starts it unless it is to stay paused. Returns null, with the ql_torrentParse
// result in *error (when not null), if the metainfo is refused. The session frees the
// torrent when it closes; ql_torrentClose or ql_torrentRemove free it earlier. Any thread.
ql_torrent* ql_torrentNew(ql_session* session, const ql_ctor* ctor, int* error) noexcept;

// Creates a torrent from a magnet link, without metainfo (see ql_torrent), with the
// constructor's options (its metainfo is not used), appends it to the session's list and
// starts it unless it is to stay paused. When the constructor's save flag is on, the link is
// recorded in the torrents folder (ql_magnetSaveFile) and the resume file written, so that
// ql_sessionLoadTorrents brings the torrent back as it is. Returns null with *error (when not null)
// QL_EDUPLICATE when the session holds a torrent of that hash already, or QL_EINVALID when
// the link names no tracker and the session's DHT is off (no peers could be found). Any thread.
// Why a magnet link without trackers is refused: nothing could find its peers.
constexpr const char* QL_MAGNET_NO_PEER_SOURCE = "no usable tracker, and the DHT is off";
ql_torrent* ql_torrentNewMagnet(ql_session* session, const ql_ctor* ctor, const ql_magnet* magnet,
                                int* error) noexcept;

// Whether the torrent has its metainfo (false while a magnet link's torrent fetches it).
// Session lock held.
bool ql_torrentHasMetainfo(const ql_torrent* tor) noexcept;

// Gives the torrent without metainfo the info dictionary `dictionary`, whose SHA-1 is the
// torrent's hash: the metainfo is built with the link's trackers and its copy saved in the
// torrents folder in place of the link's record (the resume file moves to the torrent's new
// name), the torrent takes its pieces and files, checks its local data and goes on
// as a torrent added from that file. Returns 0, or EINVAL when the dictionary is no valid
// metainfo (logged, set as the torrent's error, and the torrent stopped). Event thread,
// session lock held.
int ql_torrentSetMetainfo(ql_torrent* tor, const std::vector<uint8_t>& dictionary) noexcept;

// Sets the block geometry, every file's offset and first and last piece, and every piece's
// priority from tor->info. Returns 0, or EINVAL when the piece size allows no block size (the
// torrent is then unusable). ql_torrentNew calls it; code that needs a torrent's layout
// without a session may too.
int ql_torrentInitLayout(ql_torrent* tor) noexcept;

// The first torrent of the session whose info hash, hash string (40 lower-case hex digits) or
// obfuscated hash matches; null when none does. Callers hold the session lock.
ql_torrent* ql_torrentFindFromHash(ql_session* session, const uint8_t* hash) noexcept;
ql_torrent* ql_torrentFindFromHashString(ql_session* session, const char* hashString) noexcept;
ql_torrent* ql_torrentFindFromObfuscatedHash(ql_session* session, const uint8_t* obfuscatedHash) noexcept;

// ---------------------------------------------------------------------------------------------
// Run state. Each takes the session lock and may be called from any thread, except
// ql_torrentClose, which runs on the event thread. Work that touches the network is posted
// to the event thread (or done at once when called there).

// Starts a stopped torrent; `reloadProgress` re-reads the held blocks from the resume file.
void ql_torrentStart(ql_torrent* tor, bool reloadProgress) noexcept;
void ql_torrentStop(ql_torrent* tor) noexcept;
// Closes the torrent on the event thread and deletes its saved metainfo (or magnet link
// record) and resume file;
// downloaded data stays. `tor` must not be used afterwards.
void ql_torrentRemove(ql_torrent* tor) noexcept;
// Stops the torrent and frees it.
void ql_torrentClose(ql_torrent* tor) noexcept;
// Forgets which pieces were checked and checks the local data again; the run state stays.
void ql_torrentVerify(ql_torrent* tor) noexcept;

void ql_torrentSetStatusCallback(ql_torrent* tor, ql_torrentStatusFunc func, void* user) noexcept;
void ql_torrentClearStatusCallback(ql_torrent* tor) noexcept;

// ---------------------------------------------------------------------------------------------
// Status and queries. Unless noted, callers hold the session lock.

// Refreshes and returns the torrent's snapshot (owned by the torrent, valid until the next
// call or until the torrent is freed); null for a null torrent. Takes the session lock.
const ql_stat* ql_torrentStat(ql_torrent* tor) noexcept;

// The progress of every file, in metainfo order. Takes the session lock.
std::vector<ql_fileStat> ql_torrentFiles(ql_torrent* tor) noexcept;
// Every file's modification time, 0 for a file that cannot be examined. Any thread.
std::vector<int64_t> ql_torrentGetMTimes(const ql_torrent* tor) noexcept;

// Whether a peer may ask for `length` bytes at `offset` in piece `index`. A refused request
// is described on standard error.
bool ql_torrentIsRequestValid(const ql_torrent* tor, uint32_t index, uint32_t offset,
                              uint32_t length) noexcept;
// The torrent-wide number of the block holding byte `offset` of `piece`.
uint64_t ql_torrentBlockIndex(const ql_torrent* tor, uint32_t piece, uint32_t offset) noexcept;
// Bytes in `piece` (0 outside the torrent), bytes in `block`, blocks in `piece`.
uint32_t ql_torrentPieceSize(const ql_torrent* tor, uint32_t piece) noexcept;
uint32_t ql_torrentBlockLength(const ql_torrent* tor, uint64_t block) noexcept;
uint32_t ql_torrentPieceBlockCount(const ql_torrent* tor, uint32_t piece) noexcept;
// Whether piece data may flow in `direction` (0 upload, 1 download: QL_UP and QL_DOWN of
// session.h) under the torrent's speed-limit mode for it.
bool ql_torrentIsPieceTransferAllowed(const ql_torrent* tor, int direction) noexcept;

void ql_torrentSetPieceChecked(ql_torrent* tor, uint32_t piece) noexcept;
// Whether every piece from the file's first to its last is checked.
bool ql_torrentIsFileChecked(const ql_torrent* tor, int file) noexcept;
uint32_t ql_torrentCountUncheckedPieces(const ql_torrent* tor) noexcept;

// Moves tracker `index` to the front of its tier; returns the index it has now.
int ql_torrentUseTracker(ql_torrent* tor, int index) noexcept;

// ---------------------------------------------------------------------------------------------
// Changes. Each takes the session lock; indices outside the torrent are ignored.

// Sets the priority (QL_PRI_*) of the listed files, recomputes their pieces' priorities and
// saves the resume file.
void ql_torrentSetFilePriorities(ql_torrent* tor, const int* files, int count, int8_t priority) noexcept;
// The same without saving: for loading the priorities from a resume file.
void ql_torrentInitFilePriorities(ql_torrent* tor, const int* files, int count, int8_t priority) noexcept;
// Marks the listed files wanted or not. A piece shared by several files is skipped only when
// every file touching it is. The caller saves the resume file.
void ql_torrentSetFilesWanted(ql_torrent* tor, const int* files, int count, bool doDownload) noexcept;
// Marks every block of the piece held, or none of them.
void ql_torrentSetHasPiece(ql_torrent* tor, uint32_t piece, bool has) noexcept;
// Publishes a change of completeness to the status callback, logging it and telling the
// tracker when the torrent became complete by downloading.
void ql_torrentUpdateCompleteness(ql_torrent* tor) noexcept;
