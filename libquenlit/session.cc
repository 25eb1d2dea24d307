#include "libquenlit/session.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "libquenlit/blocklist.h"
#include "libquenlit/crypto.h"
#include "libquenlit/ctor.h"
#include "libquenlit/dht-session.h"
#include "libquenlit/disk.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/magnet.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/port-forwarding.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/rate.h"
#include "libquenlit/rpc-server.h"
#include "libquenlit/saver.h"
#include "libquenlit/stats.h"
#include "libquenlit/torrent.h"
#include "libquenlit/tracker.h"
#include "libquenlit/udp-tracker.h"
#include "libquenlit/utils.h"
#include "libquenlit/web.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the close may take before the session is given up on.
constexpr auto CLOSE_DEADLINE = std::chrono::seconds(30);

// Returns 0 once the thread runs, or the errno value of its failure.
int startEventThread(ql_session* session) {
    if (int err = ql_eventInit(&session->events); err != 0) return err;
    while (session->events == nullptr)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

void loadBlocklists(ql_session* session) {
    std::string folder = ql_buildPath({ql_sessionGetConfigDir(session), "blocklists"});
    ql_mkdirp(folder.c_str());
    session->blocklists = ql_blocklistLoadFolder(folder.c_str(), session->isBlocklistEnabled);
}

void freeBlocklists(ql_session* session) {
    ql_lockGuard guard(session->lock);
    for (ql_blocklist* list : session->blocklists)
        ql_blocklistFree(list);
    session->blocklists.clear();
}

// Looks every 5 ms, writing `trace` every 100 ms, until done() or the deadline. Returns
// whether done() became true. Most closes are done within a few milliseconds: a program
// that only creates or checks a torrent would otherwise spend most of its run here.
template <typename Done>
bool waitUntil(Clock::time_point deadline, const char* trace, Done done) {
    for (int looks = 0; !done(); ++looks) {
        if (Clock::now() >= deadline) return false;
        if (looks % 20 == 0) ql_dbgTrace("session", "%s", trace);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Full paths of the torrents folder's entries, hidden ones left out, in name order: the saved
// torrent files, or (`magnetRecords`) the records of magnet links without metainfo.
std::vector<std::string> torrentFolderFiles(const ql_session* session, bool magnetRecords) {
    std::vector<std::string> files;
    ql_dir* dir = ql_opendir(ql_getTorrentDir(session));
    if (dir == nullptr) return files;
    while (const char* name = ql_readdir(dir))
        if (name[0] != '.' && ql_magnetIsFileName(name) == magnetRecords)
            files.push_back(ql_buildPath({ql_getTorrentDir(session), name}));
    ql_closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

// Records the hash of every torrent file already saved in the torrents folder.
void buildSavedTorrentTable(ql_session* session) {
    std::unique_ptr<ql_ctor, void (*)(ql_ctor*)> ctor(ql_ctorNew(session->downloadDir.c_str()), ql_ctorFree);
    ql_ctorSetSave(ctor.get(), false);
    std::vector<ql_savedTorrent> table;
    for (const std::string& file : torrentFolderFiles(session, false)) {
        ql_info info;
        if (ql_ctorSetMetainfoFromFile(ctor.get(), file.c_str()) == 0 &&
            ql_torrentParse(session, ctor.get(), &info) == 0)
            table.push_back(ql_savedTorrent{info.hashString, file});
    }
    std::sort(table.begin(), table.end(),
              [](const ql_savedTorrent& a, const ql_savedTorrent& b) { return a.hashString < b.hashString; });
    ql_lockGuard guard(session->lock);
    session->savedTorrents = std::move(table);
    ql_dbg(nullptr, "Found %d torrents in \"%s\"", int(session->savedTorrents.size()),
           ql_getTorrentDir(session));
}

// Closes every torrent, those that moved the most data in this run first, so that the busiest
// ones tell their trackers first that they stopped.
void closeTorrents(ql_session* session) {
    ql_lockGuard guard(session->lock);
    std::vector<ql_torrent*> torrents;
    for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        torrents.push_back(tor);
    std::stable_sort(torrents.begin(), torrents.end(), [](const ql_torrent* a, const ql_torrent* b) {
        return a->uploadedCur + a->downloadedCur > b->uploadedCur + b->downloadedCur;
    });
    for (ql_torrent* tor : torrents) {
        ql_torrentClearStatusCallback(tor);
        ql_torrentClose(tor);
    }
}

// The part of the close that touches the network and the torrents; it runs on the event
// thread so that none of it races the work already queued there.
void closeOnEventThread(void* user) {
    auto* session = static_cast<ql_session*>(user);
    ql_statsClose(session);
    if (ql_portForwarding* shared = session->shared) ql_portForwardingShutdown(shared);
    ql_rpcClose(&session->rpcServer);
    closeTorrents(session);
    ql_diskFree(session->disk);
    session->disk = nullptr;
    ql_dhtSession* dht = nullptr;
    {
        ql_lockGuard guard(session->lock);
        std::swap(dht, session->dhtSession);
    }
    ql_dhtSessionFree(dht);
    ql_peerMgrFree(session->peerMgr);
    session->peerMgr = nullptr;
    ql_trackerSessionClose(session);
    freeBlocklists(session);
    ql_webClose(session);
    ql_udpClientClose(session);
    session->isClosed = true;
}

// Connections accepted on the peer port go to the peer manager, which finds their torrent.
void handOverIncoming(void* mgr, const in_addr* address, uint16_t port, int socket) {
    ql_peerMgrAddIncoming(static_cast<ql_peerMgr*>(mgr), address, port, socket);
}

void freeSession(ql_session* session) {
    ql_diskFree(session->disk);
    ql_saverFree(session->saver);
    ql_fdCacheFree(session->fdCache);
    ql_lockFree(session->lock);
    delete session;
}

struct PeerPortChange {
    ql_session* session;
    int port;
};

void setPeerPortOnEventThread(void* user) {
    std::unique_ptr<PeerPortChange> change(static_cast<PeerPortChange*>(user));
    ql_lockGuard guard(change->session->lock);
    change->session->isPortSet = true;
    if (ql_portForwarding* shared = change->session->shared) ql_portForwardingSetPort(shared, change->port);
    ql_trackerSetPort(change->session);
    ql_dhtSessionPortChanged(change->session);
}

// The torrent of the magnet link that the record `file` keeps, or null. A record that
// cannot be used is skipped with the reason; one left behind by a torrent whose metainfo
// came, and which is loaded from that, is deleted.
ql_torrent* loadMagnetRecord(ql_session* session, const ql_ctor* ctor, const std::string& file) {
    ql_magnet magnet;
    if (const char* reason = ql_magnetLoadFile(file.c_str(), &magnet)) {
        ql_err(nullptr, "Skipped the magnet link saved in \"%1$s\": %2$s", file.c_str(), reason);
        return nullptr;
    }
    int err = 0;
    ql_torrent* tor = ql_torrentNewMagnet(session, ctor, &magnet, &err);
    if (tor != nullptr) return tor;
    if (err == QL_EDUPLICATE && !ql_sessionFindTorrentFile(session, magnet.hashString).empty()) {
        ql_dbg(nullptr, "Removing \"%s\": the torrent has its metainfo", file.c_str());
        unlink(file.c_str());
    } else if (err == QL_EDUPLICATE) {
        ql_err(nullptr, "Skipped the magnet link saved in \"%1$s\": the torrent is loaded already",
               file.c_str());
    } else {
        ql_err(nullptr, "Skipped the magnet link saved in \"%1$s\": %2$s", file.c_str(),
               QL_MAGNET_NO_PEER_SOURCE);
    }
    return nullptr;
}

bool hashLess(const ql_savedTorrent& entry, const char* hashString) {
    return entry.hashString < hashString;
}

}  // namespace

ql_session* ql_sessionInit(const ql_sessionSettings& settings) noexcept {
    ql_setMessageLevel(settings.messageLevel);
    ql_setMessageQueuing(settings.isMessageQueuingEnabled);

    auto* session = new ql_session{};
    session->lock = ql_lockNew();
    session->encryptionMode = settings.encryptionMode;
    session->isPexEnabled = settings.isPexEnabled;
    session->isDhtEnabled = settings.isDhtEnabled;
    session->dhtBootstrap = settings.dhtBootstrap;
    session->peerSocketTOS = settings.peerSocketTOS;
    session->downloadDir = settings.downloadDir;
    session->proxyPort = 80;
    session->fdCache = ql_fdCacheNew(settings.globalPeerLimit);
    session->saver = ql_saverNew();
    session->disk = ql_diskNew(session, ql_peerMgrDiskDone, session);
    if (session->disk == nullptr) {
        freeSession(session);
        return nullptr;
    }

    session->folders =
        ql_setConfigDir(settings.configDir.empty() ? ql_getDefaultConfigDir() : settings.configDir.c_str());
    if (int err = startEventThread(session); err != 0) {
        ql_err(nullptr, "Couldn't start the event thread: %s", ql_strerror(err));
        freeSession(session);
        return nullptr;
    }

    session->tag = settings.tag;
    session->peerMgr = ql_peerMgrNew(session);

    session->speedLimit[QL_UP] = settings.uploadLimit;
    session->isSpeedLimitEnabled[QL_UP] = settings.isUploadLimitEnabled;
    session->speedLimit[QL_DOWN] = settings.downloadLimit;
    session->isSpeedLimitEnabled[QL_DOWN] = settings.isDownloadLimitEnabled;
    session->isLazyBitfieldEnabled = settings.isLazyBitfieldEnabled;

    session->isPortSet = settings.peerPort >= 0;
    session->shared = ql_portForwardingNew(session, settings.isPortForwardingEnabled, settings.peerPort);
    {
        ql_lockGuard guard(session->lock);
        ql_portForwardingSetIncomingHandler(session->shared, handOverIncoming, session->peerMgr);
    }
    {
        ql_dhtSession* dht = ql_dhtSessionNew(session);
        ql_lockGuard guard(session->lock);
        session->dhtSession = dht;
    }
    ql_dhtSessionSettingsChanged(session);

    ql_inf(nullptr, "%s %s started", QL_NAME, QL_LONG_VERSION);

    session->isBlocklistEnabled = settings.isBlocklistEnabled;
    loadBlocklists(session);

    ql_statsInit(session);
    session->web = ql_webInit(session);
    session->udp = ql_udpClientInit(session);
    session->rpcServer =
        ql_rpcInit(session, settings.isRPCEnabled, settings.rpcPort, settings.isRPCWhitelistEnabled,
                   settings.rpcWhitelist.c_str(), settings.isRPCAuthRequired, settings.rpcUsername.c_str(),
                   settings.rpcPassword.c_str(), settings.rpcHostWhitelist.c_str());
    buildSavedTorrentTable(session);
    return session;
}

std::vector<ql_torrent*> ql_sessionLoadTorrents(ql_session* session, ql_ctor* ctor) noexcept {
    ql_ctorSetSave(ctor, false);
    std::vector<ql_torrent*> torrents;
    for (const std::string& file : torrentFolderFiles(session, false)) {
        if (ql_ctorSetMetainfoFromFile(ctor, file.c_str()) != 0) continue;
        if (ql_torrent* tor = ql_torrentNew(session, ctor, nullptr)) torrents.push_back(tor);
    }
    // After the torrent files: a record whose torrent has its saved metainfo is a leftover.
    for (const std::string& file : torrentFolderFiles(session, true))
        if (ql_torrent* tor = loadMagnetRecord(session, ctor, file)) torrents.push_back(tor);
    if (!torrents.empty()) ql_inf(nullptr, "Loaded %d torrents", int(torrents.size()));
    return torrents;
}

void ql_sessionClose(ql_session* session) noexcept {
    const Clock::time_point deadline = Clock::now() + CLOSE_DEADLINE;
    ql_dbgTrace("session", "shutting down quenlit session %p", static_cast<void*>(session));

    ql_runInEventThread(session, closeOnEventThread, session);
    waitUntil(deadline, "waiting for the shutdown commands to run in the main thread",
              [session] { return session->isClosed.load(); });

    // The torrents' "stopped" announces are under way; their answers free the trackers' state.
    const std::string networkWait = ql_strdupPrintf("waiting on port unmap (%p) or tracker (%p)",
                                                    static_cast<void*>(session->shared.load()),
                                                    static_cast<void*>(session->trackerSession.load()));
    waitUntil(deadline, networkWait.c_str(),
              [session] { return session->shared == nullptr && session->trackerSession == nullptr; });

    ql_eventClose(session->events);
    const bool threadEnded = waitUntil(deadline, "waiting for the libevent thread to shutdown cleanly",
                                       [session] { return session->events == nullptr; });

    // What the torrents saved as they closed is on disk before the front end goes on (and
    // perhaps exits).
    ql_saverFlush(session->saver);
    // A thread still running past the deadline may yet touch the session: keep it.
    if (threadEnded) freeSession(session);
}

void ql_sessionLock(ql_session* session) noexcept {
    ql_lockLock(session->lock);
}

void ql_sessionUnlock(ql_session* session) noexcept {
    ql_lockUnlock(session->lock);
}

bool ql_sessionIsLockedByMe(const ql_session* session) noexcept {
    return ql_lockIsHeldByMe(session->lock);
}

std::string ql_generatePeerId() noexcept {
    static constexpr char pool[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    constexpr int base = sizeof pool - 1;
    std::string id = "-QL140Z-";
    int sum = 0;
    for (int i = 0; i < 11; ++i) {
        int index = ql_cryptoRandInt(base);
        sum += index;
        id += pool[index];
    }
    id += pool[(base - sum % base) % base];
    return id;
}

bool ql_amInEventThread(const ql_session* session) noexcept {
    return ql_eventAmInThread(session->events);
}

int ql_runInEventThread(ql_session* session, void (*func)(void*), void* user) noexcept {
    ql_eventHandle* events = session->events;
    return events != nullptr ? ql_eventRunInThread(events, func, user) : EPIPE;
}

ql_timer* ql_timerNew(ql_session* session, int (*func)(void*), void* user, int intervalMsec) noexcept {
    ql_eventHandle* events = session->events;
    return events != nullptr ? ql_eventTimerNew(events, func, user, intervalMsec) : nullptr;
}

const char* ql_getPeerId() noexcept {
    static const std::string id = ql_generatePeerId();
    return id.c_str();
}

const char* ql_sessionGetConfigDir(const ql_session* session) noexcept {
    return session->folders.config.c_str();
}

const char* ql_getResumeDir(const ql_session* session) noexcept {
    return session->folders.resume.c_str();
}

const char* ql_getTorrentDir(const ql_session* session) noexcept {
    return session->folders.torrents.c_str();
}

void ql_sessionSetDownloadDir(ql_session* session, const char* folder) noexcept {
    ql_lockGuard guard(session->lock);
    session->downloadDir = folder != nullptr ? folder : "";
}

std::string ql_sessionGetDownloadDir(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    return session->downloadDir;
}

void ql_sessionSetPexEnabled(ql_session* session, bool isEnabled) noexcept {
    ql_lockGuard guard(session->lock);
    session->isPexEnabled = isEnabled;
}

bool ql_sessionIsPexEnabled(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    return session->isPexEnabled;
}

void ql_sessionSetDhtEnabled(ql_session* session, bool isEnabled) noexcept {
    ql_lockGuard guard(session->lock);
    session->isDhtEnabled = isEnabled;
    ql_dhtSessionSettingsChanged(session);
}

bool ql_sessionIsDhtEnabled(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    return session->isDhtEnabled;
}

void ql_sessionSetDhtBootstrap(ql_session* session, const char* nodes) noexcept {
    ql_lockGuard guard(session->lock);
    session->dhtBootstrap = nodes != nullptr ? nodes : "";
    ql_dhtSessionSettingsChanged(session);
}

std::string ql_sessionGetDhtBootstrap(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    return session->dhtBootstrap;
}

void ql_sessionSetEncryption(ql_session* session, int mode) noexcept {
    ql_lockGuard guard(session->lock);
    session->encryptionMode = mode;
}

int ql_sessionGetEncryption(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    return session->encryptionMode;
}

void ql_sessionSetPortForwardingEnabled(ql_session* session, bool isEnabled) noexcept {
    ql_lockGuard guard(session->lock);
    if (ql_portForwarding* shared = session->shared) ql_portForwardingSetEnabled(shared, isEnabled);
}

bool ql_sessionIsPortForwardingEnabled(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    const ql_portForwarding* shared = session->shared;
    return shared != nullptr && ql_portForwardingIsEnabled(shared);
}

int ql_sessionGetPortForwardingStatus(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    const ql_portForwarding* shared = session->shared;
    return shared != nullptr ? ql_portForwardingGetStatus(shared) : QL_PORT_UNMAPPED;
}

void ql_sessionSetPeerPort(ql_session* session, int port) noexcept {
    auto change = std::make_unique<PeerPortChange>(PeerPortChange{session, port});
    if (ql_runInEventThread(session, setPeerPortOnEventThread, change.get()) == 0) change.release();
}

int ql_sessionGetPeerPort(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    const ql_portForwarding* shared = session->shared;
    return shared != nullptr ? ql_portForwardingGetPort(shared) : -1;
}

void ql_sessionSetSpeedLimit(ql_session* session, int dir, int KiBps) noexcept {
    ql_lockGuard guard(session->lock);
    session->speedLimit[dir] = KiBps;
}

int ql_sessionGetSpeedLimit(const ql_session* session, int dir) noexcept {
    ql_lockGuard guard(session->lock);
    return session->speedLimit[dir];
}

void ql_sessionSetSpeedLimitEnabled(ql_session* session, int dir, bool isEnabled) noexcept {
    ql_lockGuard guard(session->lock);
    session->isSpeedLimitEnabled[dir] = isEnabled;
}

bool ql_sessionIsSpeedLimitEnabled(const ql_session* session, int dir) noexcept {
    ql_lockGuard guard(session->lock);
    return session->isSpeedLimitEnabled[dir];
}

void ql_sessionSetPeerLimit(ql_session* session, uint16_t maxGlobalPeers) noexcept {
    ql_fdSetPeerLimit(session->fdCache, maxGlobalPeers);
}

uint16_t ql_sessionGetPeerLimit(const ql_session* session) noexcept {
    return ql_fdGetPeerLimit(session->fdCache);
}

void ql_sessionSetRPCCallback(ql_session* session, ql_rpcFunc func, void* user) noexcept {
    ql_lockGuard guard(session->lock);
    session->rpcCallback = func;
    session->rpcCallbackUser = user;
}

bool ql_sessionIsBlocklistEnabled(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    return session->isBlocklistEnabled;
}

bool ql_sessionIsAddressBlocked(ql_session* session, uint32_t addressNetworkOrder) noexcept {
    ql_lockGuard guard(session->lock);
    return std::any_of(session->blocklists.begin(), session->blocklists.end(), [&](ql_blocklist* list) {
        return ql_blocklistIsEnabled(list) && ql_blocklistHasAddress(list, addressNetworkOrder);
    });
}

double ql_sessionGetPieceSpeed(const ql_session* session, int dir) noexcept {
    ql_lockGuard guard(session->lock);
    return ql_rateGet(&session->pieceSpeed[dir]);
}

double ql_sessionGetRawSpeed(const ql_session* session, int dir) noexcept {
    ql_lockGuard guard(session->lock);
    return ql_rateGet(&session->rawSpeed[dir]);
}

std::string ql_sessionFindTorrentFile(const ql_session* session, const char* hashString) noexcept {
    ql_lockGuard guard(session->lock);
    const auto& table = session->savedTorrents;
    auto it = std::lower_bound(table.begin(), table.end(), hashString, hashLess);
    return it != table.end() && it->hashString == hashString ? it->filename : std::string();
}

void ql_sessionSetTorrentFile(ql_session* session, const char* hashString, const char* filename) noexcept {
    ql_lockGuard guard(session->lock);
    auto& table = session->savedTorrents;
    auto it = std::lower_bound(table.begin(), table.end(), hashString, hashLess);
    if (it != table.end() && it->hashString == hashString)
        it->filename = filename;
    else
        table.insert(it, ql_savedTorrent{hashString, filename});
}
