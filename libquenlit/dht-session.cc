#include "libquenlit/dht-session.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "libquenlit/dht.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/platform.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often due lookups are started.
constexpr int PULSE_MSEC = 1000;
// A lookup the node refused (its queue is full) is tried again after this long.
constexpr auto REFUSED_RETRY = std::chrono::seconds(60);

struct Lookup {
    ql_dhtSession* owner;
    uint8_t hash[20];
    bool isRunning = false;
    int found = 0;  // peers reported by the running lookup
    Clock::time_point nextAt{};
};

std::string hashKey(const uint8_t* hash) {
    return std::string(reinterpret_cast<const char*>(hash), 20);
}

}  // namespace

struct ql_dhtSession {
    ql_session* session = nullptr;
    // The running node (null when the DHT is off or its port could not be opened) and its
    // port, which other threads read under the session lock.
    ql_dht* node = nullptr;
    int port = 0;
    // The bootstrap list the node was last given.
    std::string bootstrapAsked;
    ql_timer* pulse = nullptr;
    // The public running torrents, by info hash.
    std::unordered_map<std::string, std::unique_ptr<Lookup>> lookups;
};

namespace {

void startDueLookups(ql_dhtSession* ds);

void askBootstrapNodes(ql_dhtSession* ds, const std::string& list) {
    ds->bootstrapAsked = list;
    for (const std::string& hostPort : ql_splitList(list, true))
        if (!hostPort.empty() && ql_dhtAddBootstrap(ds->node, hostPort.c_str()) != 0)
            ql_err(nullptr, "DHT bootstrap node \"%s\" is not host:port", hostPort.c_str());
}

// Every lookup is to be made again as soon as the node can: a node that has just started
// (or moved) has none running.
void restartLookups(ql_dhtSession* ds) {
    for (auto& [key, lookup] : ds->lookups) {
        lookup->isRunning = false;
        lookup->nextAt = Clock::time_point{};
    }
}

void startNode(ql_dhtSession* ds) {
    ql_session* session = ds->session;
    const int port = ql_sessionGetPeerPort(session);
    if (port <= 0 || port > 65535) return;  // no peer port yet: started when it is set
    const std::string stateFile = ql_buildPath({ql_sessionGetConfigDir(session), QL_DHT_STATE_FILE});
    int err = 0;
    ql_dht* node = ql_dhtNew(session->events.load()->base, nullptr, uint16_t(port), stateFile.c_str(), &err);
    if (node == nullptr) {
        ql_err(nullptr, "Couldn't start the DHT on UDP port %1$d: %2$s", port, ql_strerror(err));
        return;
    }
    ds->node = node;
    ds->port = ql_dhtGetPort(node);
    ql_dbg(nullptr, "DHT node on UDP port %d", ds->port);
    askBootstrapNodes(ds, session->dhtBootstrap);
    restartLookups(ds);
}

// Saves the state and ends every lookup without calling back.
void stopNode(ql_dhtSession* ds) {
    if (ds->node == nullptr) return;
    ql_dhtFree(ds->node);
    ds->node = nullptr;
    ds->port = 0;
    restartLookups(ds);
}

void applySettings(void* user) {
    auto* session = static_cast<ql_session*>(user);
    ql_lockGuard guard(session->lock);
    ql_dhtSession* ds = session->dhtSession;
    if (ds == nullptr) return;  // closed meanwhile
    if (!session->isDhtEnabled) {
        stopNode(ds);
        return;
    }
    if (ds->node == nullptr) {
        startNode(ds);
    } else if (session->dhtBootstrap != ds->bootstrapAsked) {
        askBootstrapNodes(ds, session->dhtBootstrap);
    }
    startDueLookups(ds);
}

int lookupInterval(const ql_dhtSession* ds, const uint8_t* hash) {
    return ql_dhtSessionLookupInterval(ql_peerMgrTorrentStats(ds->session->peerMgr, hash).peersConnected);
}

// Peers of one lookup, on the event thread.
void onPeers(void* user, const uint8_t* infoHash, const uint8_t* peers, size_t count, bool isDone) {
    auto* lookup = static_cast<Lookup*>(user);
    ql_dhtSession* ds = lookup->owner;
    ql_session* session = ds->session;
    ql_lockGuard guard(session->lock);
    for (const ql_pex& pex : ql_peerMgrParseCompact(peers, count * 6, nullptr, 0))
        ql_peerMgrAddPex(session->peerMgr, infoHash, QL_PEER_FROM_DHT, &pex);
    lookup->found += int(count);
    if (!isDone) return;
    lookup->isRunning = false;
    lookup->nextAt = Clock::now() + std::chrono::seconds(lookupInterval(ds, infoHash));
    const ql_torrent* tor = ql_torrentFindFromHash(session, infoHash);
    if (tor != nullptr && lookup->found > 0)
        ql_inf(tor->info.name.c_str(), "Got %d peers from the DHT", lookup->found);
}

// Starts the lookups that are due, as long as the node runs fewer than it can at once.
void startDueLookups(ql_dhtSession* ds) {
    if (ds->node == nullptr) return;
    ql_dhtStats stats{};
    ql_dhtGetStats(ds->node, &stats);
    int running = stats.lookups;
    const auto now = Clock::now();
    const int announcePort = ql_sessionGetPeerPort(ds->session);
    for (auto& [key, lookup] : ds->lookups) {
        if (running >= QL_DHT_MAX_LOOKUPS) break;
        if (lookup->isRunning || now < lookup->nextAt) continue;
        lookup->isRunning = true;
        lookup->found = 0;
        const uint16_t port = announcePort > 0 && announcePort <= 65535 ? uint16_t(announcePort) : 0;
        if (ql_dhtGetPeers(ds->node, lookup->hash, port, onPeers, lookup.get()) != 0) {
            lookup->isRunning = false;
            lookup->nextAt = now + REFUSED_RETRY;
            continue;
        }
        ++running;
    }
}

int pulse(void* user) {
    auto* ds = static_cast<ql_dhtSession*>(user);
    ql_lockGuard guard(ds->session->lock);
    startDueLookups(ds);
    return 1;
}

}  // namespace

ql_dhtSession* ql_dhtSessionNew(ql_session* session) noexcept {
    auto ds = std::make_unique<ql_dhtSession>();
    ds->session = session;
    ds->pulse = ql_timerNew(session, pulse, ds.get(), PULSE_MSEC);
    if (ds->pulse == nullptr) return nullptr;
    return ds.release();
}

void ql_dhtSessionFree(ql_dhtSession* ds) noexcept {
    if (ds == nullptr) return;
    QL_ASSERT_EVENT_THREAD(ds->session);
    ql_lockGuard guard(ds->session->lock);
    ql_timerFree(&ds->pulse);
    stopNode(ds);
    delete ds;
}

void ql_dhtSessionSettingsChanged(ql_session* session) noexcept {
    ql_runInEventThread(session, applySettings, session);
}

void ql_dhtSessionPortChanged(ql_session* session) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_lockGuard guard(session->lock);
    ql_dhtSession* ds = session->dhtSession;
    if (ds == nullptr || !session->isDhtEnabled || ds->port == ql_sessionGetPeerPort(session)) return;
    stopNode(ds);
    startNode(ds);
    startDueLookups(ds);
}

int ql_dhtSessionGetPort(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    const ql_dhtSession* ds = session->dhtSession;
    return ds != nullptr ? ds->port : 0;
}

bool ql_dhtSessionIsAllowed(const ql_torrent* tor) noexcept {
    ql_lockGuard guard(tor->session->lock);
    return !tor->info.isPrivate && ql_dhtSessionGetPort(tor->session) != 0;
}

void ql_dhtSessionTorrentStarted(ql_torrent* tor) noexcept {
    QL_ASSERT_EVENT_THREAD(tor->session);
    QL_ASSERT_SESSION_LOCKED(tor->session);
    ql_dhtSession* ds = tor->session->dhtSession;
    if (ds == nullptr) return;
    // A magnet link's torrent can turn out private once its metainfo comes.
    if (tor->info.isPrivate) {
        ql_dhtSessionTorrentStopped(tor);
        return;
    }
    // A torrent that was running already (a magnet link's, whose metainfo has just come) keeps
    // its schedule: its lookup has just been made, or is being made.
    std::unique_ptr<Lookup>& lookup = ds->lookups[hashKey(tor->info.hash)];
    if (lookup != nullptr) return;
    lookup = std::make_unique<Lookup>();
    lookup->owner = ds;
    memcpy(lookup->hash, tor->info.hash, sizeof lookup->hash);
    startDueLookups(ds);
}

void ql_dhtSessionTorrentStopped(ql_torrent* tor) noexcept {
    QL_ASSERT_EVENT_THREAD(tor->session);
    ql_lockGuard guard(tor->session->lock);
    ql_dhtSession* ds = tor->session->dhtSession;
    if (ds == nullptr) return;
    const auto it = ds->lookups.find(hashKey(tor->info.hash));
    if (it == ds->lookups.end()) return;
    if (ds->node != nullptr) ql_dhtCancel(ds->node, it->second.get());
    ds->lookups.erase(it);
}

void ql_dhtSessionAddNode(ql_torrent* tor, const in_addr& addr, uint16_t port) noexcept {
    QL_ASSERT_EVENT_THREAD(tor->session);
    QL_ASSERT_SESSION_LOCKED(tor->session);
    const ql_dhtSession* ds = tor->session->dhtSession;
    if (ds == nullptr || ds->node == nullptr || tor->info.isPrivate) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = addr;
    address.sin_port = port;
    ql_dhtAddNode(ds->node, address);
}

int ql_dhtSessionLookupInterval(int peersConnected) noexcept {
    if (peersConnected == 0) return QL_DHT_NO_PEERS_INTERVAL_SECS;
    if (peersConnected < QL_DHT_FEW_PEERS) return QL_DHT_FEW_PEERS_INTERVAL_SECS;
    return QL_DHT_LOOKUP_INTERVAL_SECS;
}
