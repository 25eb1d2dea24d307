// The root object of the library: one BitTorrent session with its folders, settings, event
// thread, statistics, transfer-rate meters and the table of saved torrent files.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libquenlit/platform.h"
#include "libquenlit/rate.h"

struct ql_blocklist;
struct ql_ctor;
struct ql_dhtSession;
struct ql_eventHandle;
struct ql_disk;
struct ql_fdCache;
struct ql_peerMgr;
struct ql_portForwarding;
struct ql_rpcServer;
struct ql_saver;
struct ql_session;
struct ql_timer;
struct ql_stats;
struct ql_torrent;
struct ql_trackerSession;
struct ql_udpClient;
struct ql_web;

// The program's name and version as the session reports them.
constexpr const char* QL_NAME = "Quenlit";
constexpr const char* QL_LONG_VERSION = "1.40+ (7132)";

constexpr int QL_ENCRYPTION_TOLERATED = 0;
constexpr int QL_ENCRYPTION_PREFERRED = 1;
constexpr int QL_ENCRYPTION_REQUIRED = 2;

// Transfer directions, also used as indices of per-direction arrays.
constexpr int QL_UP = 0;
constexpr int QL_DOWN = 1;

// Events of the RPC callback: what a method run over RPC has just done or is about to do.
constexpr int QL_RPC_TORRENT_ADDED = 0;
constexpr int QL_RPC_TORRENT_STARTED = 1;
constexpr int QL_RPC_TORRENT_STOPPED = 2;
constexpr int QL_RPC_TORRENT_REMOVING = 3;
constexpr int QL_RPC_TORRENT_CHANGED = 4;
constexpr int QL_RPC_SESSION_CHANGED = 5;  // the torrent is null
// Answered to QL_RPC_TORRENT_REMOVING: leave the torrent in the session.
constexpr int QL_RPC_NOREMOVE = 2;

// Told of each change made over RPC, on the event thread with the session lock held.
// Returns QL_RPC_* flags (only QL_RPC_NOREMOVE is read, and only for QL_RPC_TORRENT_REMOVING).
using ql_rpcFunc = int (*)(ql_session* session, int event, ql_torrent* tor, void* user);

// Everything a session starts with. The front end fills every field.
struct ql_sessionSettings {
    std::string configDir;  // empty: ql_getDefaultConfigDir()
    std::string tag;        // names the front end: "daemon" or "cli"
    std::string downloadDir;
    bool isPexEnabled;
    // The distributed hash table (DHT): whether the session runs a node for its public
    // torrents, and the nodes it starts from besides those it saved ("host:port", comma-separated).
    bool isDhtEnabled;
    std::string dhtBootstrap;
    bool isPortForwardingEnabled;
    int peerPort;  // below 0: not given
    int encryptionMode;
    bool isLazyBitfieldEnabled;
    bool isUploadLimitEnabled;
    int uploadLimit;  // KiB/s
    bool isDownloadLimitEnabled;
    int downloadLimit;  // KiB/s
    int globalPeerLimit;
    int messageLevel;
    bool isMessageQueuingEnabled;
    bool isBlocklistEnabled;
    int peerSocketTOS;
    // The RPC server's: the password in its stored (digest) form.
    bool isRPCEnabled;
    int rpcPort;
    bool isRPCWhitelistEnabled;
    std::string rpcWhitelist;
    bool isRPCAuthRequired;
    std::string rpcUsername;
    std::string rpcPassword;
    // Host names, comma-separated, that a request's Host header may name besides IP address
    // literals and "localhost".
    std::string rpcHostWhitelist;
};

// A saved copy of a torrent's metainfo in the torrents folder.
struct ql_savedTorrent {
    std::string hashString;  // 40 lower-case hex digits of the info hash
    std::string filename;    // full path
};

// The session. Fields are read by the library's modules; the front ends use the functions
// below. Unless noted, fields are guarded by the session lock or belong to the event thread.
struct ql_session {
    ql_lock* lock;
    // Published by the event thread when it starts and cleared when it ends; null before and after.
    std::atomic<ql_eventHandle*> events;
    // Set by the event thread when its part of the close is done.
    std::atomic<bool> isClosed;

    ql_configFolders folders;
    std::string tag;
    std::string downloadDir;

    bool isPexEnabled;
    bool isDhtEnabled;
    std::string dhtBootstrap;
    // The DHT node and the torrents' lookups; made at start-up, freed by the close.
    ql_dhtSession* dhtSession;
    bool isBlocklistEnabled;
    bool isPortSet;
    // The listening peer port and its mapping; cleared by its own pulse once it has shut
    // down during the close.
    std::atomic<ql_portForwarding*> shared;
    // The open torrent-data files and the count of peer sockets against the global peer
    // limit; made at start-up, freed with the session.
    ql_fdCache* fdCache;
    // Writes received blocks and checks pieces; made at start-up, freed on the event thread
    // after the torrents.
    ql_disk* disk;
    // Every torrent's swarm; made at start-up, freed on the event thread after the torrents.
    ql_peerMgr* peerMgr;
    // Writes the torrents' resume files away from the session lock and the event thread; made
    // at start-up (null if its thread could not start: the files are then written at once),
    // flushed by the close, freed with the session. Any thread.
    ql_saver* saver;
    int encryptionMode;
    int peerSocketTOS;
    bool isLazyBitfieldEnabled;
    bool isSpeedLimitEnabled[2];  // by QL_UP / QL_DOWN
    int speedLimit[2];            // KiB/s, by QL_UP / QL_DOWN

    // Proxy for the web client; none of the programs sets one.
    bool isProxyEnabled;
    bool isProxyAuthEnabled;
    int proxyPort;
    int proxyType;
    std::string proxy;
    std::string proxyUsername;
    std::string proxyPassword;

    ql_stats* stats;

    // The web client (event thread only; null once it is closed).
    ql_web* web;
    // The UDP tracker client (event thread only; null once it is closed).
    ql_udpClient* udp;
    // The state all trackers of the session share; null until the first tracker is made and
    // again once the close has freed it.
    std::atomic<ql_trackerSession*> trackerSession;

    // Torrents in the order they were added, linked through their "next" pointers.
    ql_torrent* torrentList;
    int torrentCount;
    // The last torrent, where the next one is linked; null when there is none.
    ql_torrent* torrentListLast;
    // The same torrents by info hash (the 20 bytes as a string), for the look-ups that every
    // tracker answer and every connection makes: a walk of the list makes thousands of
    // torrents quadratic.
    std::unordered_map<std::string, ql_torrent*> torrentsByHash;

    // Piece data and all bytes, by QL_UP / QL_DOWN.
    ql_rateMeter pieceSpeed[2];
    ql_rateMeter rawSpeed[2];

    // Built from the "blocklists" folder at start-up.
    std::vector<ql_blocklist*> blocklists;

    // Sorted by hashString (byte order).
    std::vector<ql_savedTorrent> savedTorrents;

    // The RPC HTTP server (event thread; null once the close has freed it) and the callback
    // told of the changes made over RPC (null: none).
    ql_rpcServer* rpcServer;
    ql_rpcFunc rpcCallback;
    void* rpcCallbackUser;
    // Torrents removed over RPC lately (unique id, time of removal), so that a browser that
    // refreshes its list by changes learns of them.
    std::vector<std::pair<int32_t, time_t>> rpcRemovedIds;
    // The download folder that a torrent's start last found to take new files, and when
    // (ql_date()); empty when none did lately.
    std::string writableFolder;
    uint64_t writableFolderCheckedAt;
};

// Starts a session: message settings, folders (created as needed), the event thread, the
// file cache, the blocklists and the statistics. Problems of its parts are logged by them
// and do not stop the session. Returns the session, which the caller ends with
// ql_sessionClose, or null (with an error logged) when the event thread cannot be started.
// Front-end thread, not the event thread of another session.
ql_session* ql_sessionInit(const ql_sessionSettings& settings) noexcept;

// Shuts the session down on its event thread (statistics saved, every torrent closed) and waits
// for that, for the network to go quiet and for the event thread to end, all within one
// 30-second deadline; then frees the session. Front-end thread only, never the event thread.
void ql_sessionClose(ql_session* session) noexcept;

// The session lock (recursive). Take it around any change of torrent or session state.
void ql_sessionLock(ql_session* session) noexcept;
void ql_sessionUnlock(ql_session* session) noexcept;
// Whether the calling thread holds the session lock (see thread-checks.h). Any thread.
bool ql_sessionIsLockedByMe(const ql_session* session) noexcept;

// The session's event thread: see qlevent.h. ql_runInEventThread returns 0, or EPIPE when
// the event thread is ending and func will not run. ql_timerNew returns null when the timer
// cannot be made or the event thread is ending. Any thread.
bool ql_amInEventThread(const ql_session* session) noexcept;
int ql_runInEventThread(ql_session* session, void (*func)(void*), void* user) noexcept;
ql_timer* ql_timerNew(ql_session* session, int (*func)(void*), void* user, int intervalMsec) noexcept;

// A new random peer id: "-QL140Z-", 11 characters of [0-9a-z] and a check character that
// makes the sum of the last 12 characters' indices a multiple of 36. Any thread.
std::string ql_generatePeerId() noexcept;
// The process's peer id, made on the first call and the same for the life of the process
// (20 characters, terminated, owned by this module). Any thread.
const char* ql_getPeerId() noexcept;

// The session's folders (owned by the session, valid until it is freed). Any thread.
const char* ql_sessionGetConfigDir(const ql_session* session) noexcept;
const char* ql_getResumeDir(const ql_session* session) noexcept;
const char* ql_getTorrentDir(const ql_session* session) noexcept;

// Settings. Each getter returns what its setter stored. Any thread; they take the lock.
void ql_sessionSetDownloadDir(ql_session* session, const char* folder) noexcept;
std::string ql_sessionGetDownloadDir(const ql_session* session) noexcept;
void ql_sessionSetPexEnabled(ql_session* session, bool isEnabled) noexcept;
bool ql_sessionIsPexEnabled(const ql_session* session) noexcept;
// The DHT setting and the bootstrap nodes ("host:port", comma-separated; spaces around the
// entries are ignored), as the front end or RPC set them.
void ql_sessionSetDhtEnabled(ql_session* session, bool isEnabled) noexcept;
bool ql_sessionIsDhtEnabled(const ql_session* session) noexcept;
void ql_sessionSetDhtBootstrap(ql_session* session, const char* nodes) noexcept;
std::string ql_sessionGetDhtBootstrap(const ql_session* session) noexcept;
void ql_sessionSetEncryption(ql_session* session, int mode) noexcept;
int ql_sessionGetEncryption(const ql_session* session) noexcept;
void ql_sessionSetPortForwardingEnabled(ql_session* session, bool isEnabled) noexcept;
bool ql_sessionIsPortForwardingEnabled(const ql_session* session) noexcept;
// The port's mapping on the home router: a QL_PORT_ state (port-forwarding.h), whose display
// name ql_portForwardingStatusName gives.
int ql_sessionGetPortForwardingStatus(const ql_session* session) noexcept;
// The new port takes effect on the event thread; the getter sees it once it has.
void ql_sessionSetPeerPort(ql_session* session, int port) noexcept;
int ql_sessionGetPeerPort(const ql_session* session) noexcept;
// `dir` is QL_UP or QL_DOWN; limits are KiB/s.
void ql_sessionSetSpeedLimit(ql_session* session, int dir, int KiBps) noexcept;
int ql_sessionGetSpeedLimit(const ql_session* session, int dir) noexcept;
void ql_sessionSetSpeedLimitEnabled(ql_session* session, int dir, bool isEnabled) noexcept;
bool ql_sessionIsSpeedLimitEnabled(const ql_session* session, int dir) noexcept;
// The global peer limit, kept by the session's file cache as a 16-bit number.
void ql_sessionSetPeerLimit(ql_session* session, uint16_t maxGlobalPeers) noexcept;
uint16_t ql_sessionGetPeerLimit(const ql_session* session) noexcept;

// Sets the callback told of the changes made over RPC (null: none). Any thread; takes the
// session lock, under which the RPC methods read it.
void ql_sessionSetRPCCallback(ql_session* session, ql_rpcFunc func, void* user) noexcept;

// Whether the blocklists are enabled. Any thread.
bool ql_sessionIsBlocklistEnabled(const ql_session* session) noexcept;
// Whether an enabled blocklist holds the IPv4 address (network byte order). Takes the lock.
bool ql_sessionIsAddressBlocked(ql_session* session, uint32_t addressNetworkOrder) noexcept;

// The session's piece-data or all-bytes speed in KiB/s over the last two seconds. Any thread.
double ql_sessionGetPieceSpeed(const ql_session* session, int dir) noexcept;
double ql_sessionGetRawSpeed(const ql_session* session, int dir) noexcept;

// Adds every torrent file of the torrents folder (hidden files left out) with the options of
// `ctor`, whose save flag it clears: the files are saved already. Files that are not valid
// torrents, or hold one the session has already, are skipped. Then adds the torrent of each
// magnet link recorded there (ql_magnetFileName) that has no metainfo yet; a record that
// cannot be read or used is skipped with an error naming it, and one whose torrent came from
// its saved metainfo is deleted. Returns the torrents added, torrent files first in file-name
// order; the session owns them. Any thread.
std::vector<ql_torrent*> ql_sessionLoadTorrents(ql_session* session, ql_ctor* ctor) noexcept;

// The saved metainfo file of the torrent with this 40-digit hash string, or "" when none
// is known. Any thread.
std::string ql_sessionFindTorrentFile(const ql_session* session, const char* hashString) noexcept;
// Records (or replaces) the saved file of a hash string. Any thread.
void ql_sessionSetTorrentFile(ql_session* session, const char* hashString, const char* filename) noexcept;
