#include "libquenlit/dht.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/crypto.h"
#include "libquenlit/dht-lookup.h"
#include "libquenlit/dht-store.h"
#include "libquenlit/dht-table.h"
#include "libquenlit/krpc.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/utils.h"

namespace {

// Datagrams longer than this are no KRPC message of ours to read: dropped unread.
constexpr size_t MAX_DATAGRAM = 4096;
// Datagrams read per wake-up, so that a flood on the socket cannot starve the loop.
constexpr int READS_PER_WAKE = 64;
constexpr int TICK_MSEC = 500;
constexpr int64_t HOUSEKEEPING_MSEC = 60 * 1000;
constexpr int64_t SAVE_MSEC = 10 * 60 * 1000;
// Between two lookups of our own id while the table is short of good nodes.
constexpr int64_t SELF_LOOKUP_MSEC = 30 * 1000;
// Unknown nodes that query us are pinged only while fewer of our queries than this wait.
constexpr int PENDING_FOR_CURIOSITY = QL_DHT_MAX_PENDING / 4;
// Addresses whose query rate is tracked.
constexpr size_t MAX_RATE_ENTRIES = 4096;
// Peers reported per lookup (each once).
constexpr size_t MAX_REPORTED = 2000;

int64_t nowMsec() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whether a node may be at `a`: a port, and a unicast IPv4 address (not 0.0.0.0/8, nor a
// multicast group, nor 240.0.0.0/4 with the broadcast address). Answers name nodes as their
// senders like, and a hostile one could otherwise have our queries sent to every host of a
// multicast group on the local network.
bool isUsable(const sockaddr_in& a) {
    const uint32_t firstByte = ntohl(a.sin_addr.s_addr) >> 24;
    return a.sin_family == AF_INET && a.sin_port != 0 && firstByte != 0 && firstByte < 224;
}

uint32_t transactionKey(const std::string& t) {
    uint32_t key = 0;
    std::memcpy(&key, t.data(), sizeof key);
    return key;
}

struct LookupFree {
    void operator()(ql_dhtLookup* l) const { ql_dhtLookupFree(l); }
};

struct Lookup {
    uint64_t id;
    int method;  // QL_KRPC_GET_PEERS, or QL_KRPC_FIND_NODE for our own refresh and bootstrap
    uint8_t target[QL_DHT_ID_LEN];
    uint16_t announcePort;
    ql_dhtPeersFunc func;  // null for our own lookups
    void* user;
    std::unique_ptr<ql_dhtLookup, LookupFree> state;
    int64_t started = 0;  // 0: waiting its turn
    std::set<uint64_t> reported;
};

struct Pending {
    sockaddr_in to;
    int method;
    uint64_t lookup;  // 0: none
    int64_t sent;
};

struct Allowance {
    double tokens;
    int64_t last;
};

struct Resolve {
    ql_dht* dht;  // null once the node is gone
    evdns_getaddrinfo_request* request = nullptr;
    uint16_t port;  // network order
};

}  // namespace

struct ql_dht {
    event_base* base;
    std::thread::id thread;
    int fd = -1;
    uint16_t port = 0;
    event* readable = nullptr;
    event* tick = nullptr;
    std::string stateFile;
    uint8_t id[QL_DHT_ID_LEN];
    ql_dhtTable* table = nullptr;
    ql_dhtStore* store = nullptr;
    std::map<uint32_t, Pending> pending;
    std::vector<std::unique_ptr<Lookup>> lookups;  // running and waiting, oldest first
    uint64_t nextLookupId = 1;
    int64_t lastRotate = 0;
    int64_t lastHousekeeping = 0;
    int64_t lastSelfLookup = 0;
    int64_t lastSave = 0;
    // Nodes of the state file not heard from yet: saved again until they answer (then the
    // table has them) or fail, so that a quick restart does not lose them.
    std::vector<ql_krpcNode> unconfirmed;
    std::map<uint32_t, Allowance> allowances;
    evdns_base* dns = nullptr;
    std::vector<Resolve*> resolves;
    int64_t (*clock)(void*) = nullptr;  // null: the monotonic clock
    void* clockUser = nullptr;
};

#define QL_ASSERT_DHT_THREAD(dht) \
    QL_CHECK_THREAD_CONTRACT((dht)->thread == std::this_thread::get_id(), "on the event thread")

namespace {

int64_t nowOf(const ql_dht* dht) {
    return dht->clock != nullptr ? dht->clock(dht->clockUser) : nowMsec();
}

void send(ql_dht* dht, const sockaddr_in& to, const ql_krpcMessage& msg) {
    const std::string bytes = ql_krpcBuild(&msg);
    // A failed send is a lost datagram: the query times out, the asker asks again.
    if (sendto(dht->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0)
        ql_dbgTrace(nullptr, "dht: send to %s:%d failed: %s", inet_ntoa(to.sin_addr), ntohs(to.sin_port),
                    ql_strerror(errno));
}

// Sends a query of ours, remembered under a fresh random transaction id. False when too many
// queries wait already.
bool sendQuery(ql_dht* dht, const sockaddr_in& to, ql_krpcMessage& msg, uint64_t lookup) {
    if (int(dht->pending.size()) >= QL_DHT_MAX_PENDING || !isUsable(to)) return false;
    uint32_t key = 0;
    do
        ql_cryptoRandBuf(&key, sizeof key);
    while (dht->pending.count(key) != 0);
    msg.type = QL_KRPC_QUERY;
    msg.transaction.assign(reinterpret_cast<const char*>(&key), sizeof key);
    std::memcpy(msg.id, dht->id, QL_DHT_ID_LEN);
    dht->pending[key] = Pending{to, msg.method, lookup, nowOf(dht)};
    send(dht, to, msg);
    return true;
}

bool sendPing(ql_dht* dht, const sockaddr_in& to) {
    ql_krpcMessage msg;
    msg.method = QL_KRPC_PING;
    return sendQuery(dht, to, msg, 0);
}

bool sendFindNode(ql_dht* dht, const sockaddr_in& to, const uint8_t* target, uint64_t lookup) {
    ql_krpcMessage msg;
    msg.method = QL_KRPC_FIND_NODE;
    std::memcpy(msg.target, target, QL_DHT_ID_LEN);
    return sendQuery(dht, to, msg, lookup);
}

void sendError(ql_dht* dht, const sockaddr_in& to, const std::string& transaction, int code,
               const char* text) {
    ql_krpcMessage msg;
    msg.type = QL_KRPC_ERROR;
    msg.transaction = transaction;
    msg.errorCode = code;
    msg.errorMessage = text;
    send(dht, to, msg);
}

// A saved node that answered (the table has it now) or failed is no longer kept for the
// state file's sake.
void forgetUnconfirmed(ql_dht* dht, const sockaddr_in& address) {
    std::erase_if(dht->unconfirmed,
                  [&address](const ql_krpcNode& n) { return ql_krpcSameAddress(n.address, address); });
}

Lookup* findLookup(ql_dht* dht, uint64_t id) {
    for (auto& l : dht->lookups)
        if (l->id == id) return l.get();
    return nullptr;
}

// Ends a lookup: announces where it should, then the done call. The lookup is out of the
// list before its user hears of it, so that the callback may start or cancel lookups.
void finishLookup(ql_dht* dht, Lookup* lookup) {
    auto it = std::find_if(dht->lookups.begin(), dht->lookups.end(),
                           [lookup](const auto& l) { return l.get() == lookup; });
    std::unique_ptr<Lookup> owned = std::move(*it);
    dht->lookups.erase(it);
    if (owned->announcePort != 0)
        for (const ql_dhtLookupAnswer& answer : ql_dhtLookupClosestAnswered(owned->state.get(), QL_DHT_K)) {
            if (answer.token.empty()) continue;
            ql_krpcMessage msg;
            msg.method = QL_KRPC_ANNOUNCE_PEER;
            std::memcpy(msg.target, owned->target, QL_DHT_ID_LEN);
            msg.port = owned->announcePort;
            msg.token = answer.token;
            sendQuery(dht, answer.node.address, msg, 0);
        }
    ql_dbgTrace(nullptr, "dht: lookup %llu done, %d answered, %zu peers", (unsigned long long)owned->id,
                ql_dhtLookupAnsweredCount(owned->state.get()), owned->reported.size());
    if (owned->func != nullptr) owned->func(owned->user, owned->target, nullptr, 0, true);
}

void seedLookup(ql_dht* dht, Lookup* lookup, int64_t now) {
    for (const ql_krpcNode& node : ql_dhtTableClosest(dht->table, lookup->target, QL_DHT_LOOKUP_ROOM, now))
        ql_dhtLookupAdd(lookup->state.get(), node);
}

// A lookup that has heard no answer and waits for none.
bool isStarved(const Lookup& lookup) {
    return ql_dhtLookupAnsweredCount(lookup.state.get()) == 0 && ql_dhtLookupInFlight(lookup.state.get()) == 0;
}

// Sends what the lookup may send now, and ends it when it is over.
void advanceLookup(ql_dht* dht, Lookup* lookup, int64_t now) {
    ql_dhtLookup* state = lookup->state.get();
    ql_krpcNode node;
    while (ql_dhtLookupNext(state, &node)) {
        ql_krpcMessage msg;
        msg.method = lookup->method;
        std::memcpy(msg.target, lookup->target, QL_DHT_ID_LEN);
        if (!sendQuery(dht, node.address, msg, lookup->id)) {
            ql_dhtLookupFailed(state, node.address);
            break;
        }
    }
    const bool timedOut = now - lookup->started >= QL_DHT_LOOKUP_MSEC;
    const bool waitsForNodes = isStarved(*lookup) && now - lookup->started < QL_DHT_BOOTSTRAP_WAIT_MSEC;
    if (timedOut || (ql_dhtLookupIsDone(state) && !waitsForNodes)) finishLookup(dht, lookup);
}

// Starts waiting lookups while fewer than QL_DHT_MAX_LOOKUPS run, and moves the running ones
// on: a lookup that has heard nothing yet takes the table's nodes again (bootstrap may have
// brought some since).
void pumpLookups(ql_dht* dht, int64_t now) {
    int running = 0;
    std::vector<uint64_t> ids;
    for (auto& l : dht->lookups) {
        if (l->started == 0) {
            if (running >= QL_DHT_MAX_LOOKUPS) continue;
            l->started = now;
            seedLookup(dht, l.get(), now);
        } else if (isStarved(*l)) {
            seedLookup(dht, l.get(), now);
        }
        ++running;
        ids.push_back(l->id);
    }
    // Advancing may end lookups: go by id.
    for (uint64_t id : ids)
        if (Lookup* l = findLookup(dht, id)) advanceLookup(dht, l, now);
}

Lookup* addLookup(ql_dht* dht, int method, const uint8_t* target, uint16_t announcePort, ql_dhtPeersFunc func,
                  void* user) {
    auto lookup = std::make_unique<Lookup>();
    lookup->id = dht->nextLookupId++;
    lookup->method = method;
    std::memcpy(lookup->target, target, QL_DHT_ID_LEN);
    lookup->announcePort = announcePort;
    lookup->func = func;
    lookup->user = user;
    lookup->state.reset(ql_dhtLookupNew(target));
    dht->lookups.push_back(std::move(lookup));
    return dht->lookups.back().get();
}

// Reports the peers of an answer that the lookup has not reported yet. False when the
// callback cancelled the lookup.
bool reportPeers(ql_dht* dht, Lookup* lookup, const std::string& values) {
    std::string fresh;
    for (size_t at = 0; at + QL_KRPC_COMPACT_PEER_LEN <= values.size(); at += QL_KRPC_COMPACT_PEER_LEN) {
        uint32_t ip = 0;
        uint16_t port = 0;
        std::memcpy(&ip, values.data() + at, 4);
        std::memcpy(&port, values.data() + at + 4, 2);
        if (ip == 0 || port == 0 || lookup->reported.size() >= MAX_REPORTED) continue;
        if (!lookup->reported.insert(uint64_t(ip) << 16 | port).second) continue;
        fresh.append(values, at, QL_KRPC_COMPACT_PEER_LEN);
    }
    if (fresh.empty() || lookup->func == nullptr) return true;
    // The callback may cancel the lookup: nothing of it is used once it is called.
    const uint64_t id = lookup->id;
    uint8_t target[QL_DHT_ID_LEN];
    std::memcpy(target, lookup->target, sizeof target);
    lookup->func(lookup->user, target, reinterpret_cast<const uint8_t*>(fresh.data()),
                 fresh.size() / QL_KRPC_COMPACT_PEER_LEN, false);
    return findLookup(dht, id) != nullptr;
}

// Whether a running lookup has no one to ask: it takes the table's nodes again at the next tick.
bool hasStarvedLookup(const ql_dht* dht) {
    return std::any_of(dht->lookups.begin(), dht->lookups.end(),
                       [](const auto& l) { return l->started != 0 && isStarved(*l); });
}

void onAnswer(ql_dht* dht, const sockaddr_in& from, const ql_krpcMessage& msg, const Pending& query,
              int64_t now) {
    if (msg.type == QL_KRPC_RESPONSE) {
        ql_dhtTableHeard(dht->table, msg.id, from, true, now);
        forgetUnconfirmed(dht, from);
        // A first node (a bootstrap node answering) starts the lookups that waited for one now,
        // not at the next tick.
        if (hasStarvedLookup(dht)) event_active(dht->tick, EV_TIMEOUT, 0);
    }
    Lookup* lookup = query.lookup != 0 ? findLookup(dht, query.lookup) : nullptr;
    if (lookup == nullptr || lookup->started == 0) return;
    // An error, or our own id (someone named our address to us under another id): nothing
    // to learn there.
    if (msg.type != QL_KRPC_RESPONSE || std::memcmp(msg.id, dht->id, QL_DHT_ID_LEN) == 0) {
        ql_dhtLookupFailed(lookup->state.get(), from);
    } else {
        ql_dhtLookupAnswered(lookup->state.get(), from, msg.id, msg.token);
        for (const ql_krpcNode& node : msg.nodes)
            if (isUsable(node.address) && std::memcmp(node.id, dht->id, QL_DHT_ID_LEN) != 0)
                ql_dhtLookupAdd(lookup->state.get(), node);
        if (lookup->method == QL_KRPC_GET_PEERS && !reportPeers(dht, lookup, msg.values)) return;
    }
    advanceLookup(dht, lookup, now);
}

constexpr double BURST = 2.0 * QL_DHT_QUERIES_PER_SECOND;

// What an address may send by now, at most a whole burst.
double allowanceAt(const Allowance& a, int64_t now) {
    return std::min(BURST, a.tokens + double(now - a.last) * QL_DHT_QUERIES_PER_SECOND / 1000.0);
}

// Addresses quiet long enough to have their whole burst back need no entry.
void pruneAllowances(ql_dht* dht, int64_t now) {
    std::erase_if(dht->allowances, [now](const auto& e) { return allowanceAt(e.second, now) >= BURST; });
}

// Whether `from` may have a query answered now. While MAX_RATE_ENTRIES addresses are busy,
// others wait.
bool allowQuery(ql_dht* dht, uint32_t ip, int64_t now) {
    auto it = dht->allowances.find(ip);
    if (it == dht->allowances.end()) {
        if (dht->allowances.size() >= MAX_RATE_ENTRIES) pruneAllowances(dht, now);
        if (dht->allowances.size() >= MAX_RATE_ENTRIES) return false;
        it = dht->allowances.emplace(ip, Allowance{BURST, now}).first;
    }
    Allowance& a = it->second;
    a.tokens = allowanceAt(a, now);
    a.last = now;
    if (a.tokens < 1.0) return false;
    a.tokens -= 1.0;
    return true;
}

bool isPendingTo(const ql_dht* dht, const sockaddr_in& to) {
    return std::any_of(dht->pending.begin(), dht->pending.end(),
                       [&to](const auto& p) { return ql_krpcSameAddress(p.second.to, to); });
}

void onQuery(ql_dht* dht, const sockaddr_in& from, const ql_krpcMessage& query, int64_t now) {
    // An unknown node that would fit in the table gets a ping: if it answers, it joins. One
    // that says it answers nobody is left alone.
    if (ql_dhtTableHeard(dht->table, query.id, from, false, now) == QL_DHT_IGNORED && !query.readOnly &&
        ql_dhtTableState(dht->table, from, now) < 0 && ql_dhtTableWants(dht->table, query.id) &&
        int(dht->pending.size()) < PENDING_FOR_CURIOSITY && !isPendingTo(dht, from))
        sendPing(dht, from);
    ql_krpcMessage answer;
    answer.type = QL_KRPC_RESPONSE;
    answer.method = query.method;
    answer.transaction = query.transaction;
    std::memcpy(answer.id, dht->id, QL_DHT_ID_LEN);
    switch (query.method) {
        case QL_KRPC_FIND_NODE:
            answer.nodes = ql_dhtTableClosest(dht->table, query.target, QL_DHT_K, now);
            break;
        case QL_KRPC_GET_PEERS:
            answer.token = ql_dhtStoreToken(dht->store, from.sin_addr.s_addr);
            answer.values = ql_dhtStorePeers(dht->store, query.target, now);
            if (answer.values.empty())
                answer.nodes = ql_dhtTableClosest(dht->table, query.target, QL_DHT_K, now);
            break;
        case QL_KRPC_ANNOUNCE_PEER:
            if (!ql_dhtStoreCheckToken(dht->store, from.sin_addr.s_addr, query.token)) {
                sendError(dht, from, query.transaction, QL_KRPC_PROTOCOL_ERROR, "bad token");
                return;
            }
            ql_dhtStoreAnnounce(dht->store, query.target, from.sin_addr.s_addr,
                                query.impliedPort ? from.sin_port : htons(query.port), now);
            break;
        default:
            break;
    }
    send(dht, from, answer);
}

void onDatagram(ql_dht* dht, const sockaddr_in& from, const uint8_t* bytes, size_t len, int64_t now) {
    ql_krpcMessage msg;
    const int result = ql_krpcParse(bytes, len, &msg);
    if (result == EILSEQ) return;
    if (msg.type == QL_KRPC_QUERY) {
        if (!allowQuery(dht, from.sin_addr.s_addr, now)) return;
        if (result == ENOSYS)
            sendError(dht, from, msg.transaction, QL_KRPC_METHOD_UNKNOWN, "Method Unknown");
        else if (result != 0)
            sendError(dht, from, msg.transaction, QL_KRPC_PROTOCOL_ERROR, "Protocol Error");
        else
            onQuery(dht, from, msg, now);
        return;
    }
    // An answer counts only with the id of a query we sent to exactly that address.
    if (msg.transaction.size() != sizeof(uint32_t)) return;
    auto it = dht->pending.find(transactionKey(msg.transaction));
    if (it == dht->pending.end() || !ql_krpcSameAddress(it->second.to, from)) return;
    const Pending query = it->second;
    dht->pending.erase(it);
    onAnswer(dht, from, msg, query, now);
}

void onReadable(evutil_socket_t fd, short, void* user) {
    auto* dht = static_cast<ql_dht*>(user);
    uint8_t buffer[MAX_DATAGRAM];
    for (int i = 0; i < READS_PER_WAKE; ++i) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return;  // drained, or an error (an ICMP report) that the timeouts cover
        if (fromLen != sizeof from || !isUsable(from) || size_t(n) > sizeof buffer) continue;
        onDatagram(dht, from, buffer, size_t(n), nowOf(dht));
    }
}

void expirePending(ql_dht* dht, int64_t now) {
    std::vector<Pending> expired;
    for (auto it = dht->pending.begin(); it != dht->pending.end();) {
        if (now - it->second.sent < QL_DHT_QUERY_TIMEOUT_MSEC) {
            ++it;
            continue;
        }
        expired.push_back(it->second);
        it = dht->pending.erase(it);
    }
    for (const Pending& p : expired) {
        ql_dhtTableFailed(dht->table, p.to, now);
        forgetUnconfirmed(dht, p.to);
        if (Lookup* l = p.lookup != 0 ? findLookup(dht, p.lookup) : nullptr)
            ql_dhtLookupFailed(l->state.get(), p.to);
    }
}

void housekeeping(ql_dht* dht, int64_t now) {
    ql_dhtStoreExpire(dht->store, now);
    for (const ql_krpcNode& node : ql_dhtTableNodesToPing(dht->table, now))
        sendPing(dht, node.address);
    for (const std::vector<uint8_t>& target : ql_dhtTableRefreshTargets(dht->table, now))
        addLookup(dht, QL_KRPC_FIND_NODE, target.data(), 0, nullptr, nullptr);
    pruneAllowances(dht, now);
}

void onTick(evutil_socket_t, short, void* user) {
    auto* dht = static_cast<ql_dht*>(user);
    const int64_t now = nowOf(dht);
    expirePending(dht, now);
    if (now - dht->lastRotate >= QL_DHT_TOKEN_ROTATE_MSEC) {
        ql_dhtStoreRotate(dht->store);
        dht->lastRotate = now;
    }
    if (now - dht->lastHousekeeping >= HOUSEKEEPING_MSEC) {
        housekeeping(dht, now);
        dht->lastHousekeeping = now;
    }
    // Saved now and then too, so that a crash loses little of the table.
    if (now - dht->lastSave >= SAVE_MSEC) {
        ql_dhtSave(dht);
        dht->lastSave = now;
    }
    // While the table is short of good nodes, look up our own id now and then: the answers
    // name our neighbours, and each one that answers joins the table.
    const ql_dhtTableCounts counts = ql_dhtTableCount(dht->table, now);
    const bool selfLookupRuns = std::any_of(dht->lookups.begin(), dht->lookups.end(), [dht](const auto& l) {
        return l->func == nullptr && std::memcmp(l->target, dht->id, QL_DHT_ID_LEN) == 0;
    });
    if (counts.nodes > 0 && counts.good < 2 * QL_DHT_K && !selfLookupRuns &&
        (dht->lastSelfLookup == 0 || now - dht->lastSelfLookup >= SELF_LOOKUP_MSEC)) {
        addLookup(dht, QL_KRPC_FIND_NODE, dht->id, 0, nullptr, nullptr);
        dht->lastSelfLookup = now;
    }
    pumpLookups(dht, now);
}

void loadState(ql_dht* dht) {
    ql_cryptoRandBuf(dht->id, QL_DHT_ID_LEN);
    std::vector<uint8_t> contents;
    if (dht->stateFile.empty() || !ql_loadFile(dht->stateFile.c_str(), contents)) return;
    ql_benc root{};
    if (ql_bencLoad(contents.data(), contents.size(), &root, nullptr) != 0) {
        ql_dbg(nullptr, "dht: ignoring unreadable state file \"%s\"", dht->stateFile.c_str());
        return;
    }
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    if (ql_bencDictFindRaw(&root, "id", &bytes, &len) && len == QL_DHT_ID_LEN)
        std::memcpy(dht->id, bytes, len);
    if (ql_bencDictFindRaw(&root, "nodes", &bytes, &len))
        for (const ql_krpcNode& node : ql_krpcReadCompactNodes(bytes, len, QL_DHT_MAX_PENDING / 2))
            if (sendPing(dht, node.address)) dht->unconfirmed.push_back(node);
    ql_bencFree(&root);
}

void onResolved(int result, evutil_addrinfo* found, void* user) {
    std::unique_ptr<Resolve> resolve(static_cast<Resolve*>(user));
    ql_dht* dht = resolve->dht;
    if (dht != nullptr) std::erase(dht->resolves, resolve.get());
    const evutil_addrinfo* a = found;
    while (a != nullptr && a->ai_family != AF_INET)
        a = a->ai_next;
    if (dht != nullptr && result == 0 && a != nullptr) {
        sockaddr_in address{};
        std::memcpy(&address, a->ai_addr, sizeof address);
        address.sin_port = resolve->port;
        ql_dhtAddNode(dht, address);
    } else if (dht != nullptr) {
        ql_dbg(nullptr, "dht: bootstrap node not found: %s",
               result != 0 ? evutil_gai_strerror(result) : "no IPv4 address");
    }
    if (found != nullptr) evutil_freeaddrinfo(found);
}

}  // namespace

ql_dht* ql_dhtNew(event_base* base, const char* bindAddress, uint16_t port, const char* stateFile,
                  int* error) noexcept {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (bindAddress != nullptr && *bindAddress != '\0' &&
        inet_pton(AF_INET, bindAddress, &local.sin_addr) != 1) {
        *error = EINVAL;
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    // No SO_REUSEADDR: on UDP it would let a second program bind the same port and take
    // part of our datagrams, where a busy port must be an error.
    socklen_t localLen = sizeof local;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
        *error = errno;
        close(fd);
        return nullptr;
    }
    auto* dht = new ql_dht;
    dht->base = base;
    dht->thread = std::this_thread::get_id();
    dht->fd = fd;
    dht->port = ntohs(local.sin_port);
    dht->stateFile = stateFile != nullptr ? stateFile : "";
    const int64_t now = nowMsec();
    dht->lastRotate = now;
    dht->lastHousekeeping = now;
    dht->lastSave = now;
    dht->store = ql_dhtStoreNew();
    dht->readable = event_new(base, fd, EV_READ | EV_PERSIST, onReadable, dht);
    dht->tick = event_new(base, -1, EV_PERSIST, onTick, dht);
    const timeval interval{0, TICK_MSEC * 1000};
    if (dht->readable == nullptr || dht->tick == nullptr || event_add(dht->readable, nullptr) != 0 ||
        event_add(dht->tick, &interval) != 0) {
        *error = ENOMEM;
        ql_dhtFree(dht);
        return nullptr;
    }
    loadState(dht);
    dht->table = ql_dhtTableNew(dht->id, now);
    return dht;
}

void ql_dhtFree(ql_dht* dht) noexcept {
    if (dht == nullptr) return;
    QL_ASSERT_DHT_THREAD(dht);
    if (dht->table != nullptr) ql_dhtSave(dht);
    for (Resolve* resolve : dht->resolves) {
        resolve->dht = nullptr;
        evdns_getaddrinfo_cancel(resolve->request);  // its callback frees it
    }
    if (dht->dns != nullptr) evdns_base_free(dht->dns, 1);
    if (dht->readable != nullptr) event_free(dht->readable);
    if (dht->tick != nullptr) event_free(dht->tick);
    close(dht->fd);
    if (dht->table != nullptr) ql_dhtTableFree(dht->table);
    ql_dhtStoreFree(dht->store);
    delete dht;
}

int ql_dhtSave(ql_dht* dht) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    if (dht->stateFile.empty()) return 0;
    ql_benc root{};
    ql_bencInitDict(&root, 2);
    ql_bencInitStr(ql_bencDictAdd(&root, "id"), dht->id, int(QL_DHT_ID_LEN));
    std::vector<ql_krpcNode> keep = ql_dhtTableGoodNodes(dht->table, nowOf(dht));
    for (const ql_krpcNode& node : dht->unconfirmed)
        if (ql_dhtTableState(dht->table, node.address, nowOf(dht)) < 0) keep.push_back(node);
    const std::string nodes = ql_krpcCompactNodes(keep);
    ql_bencInitStr(ql_bencDictAdd(&root, "nodes"), nodes.data(), int(nodes.size()));
    const int err = ql_bencSaveFile(dht->stateFile.c_str(), &root);
    ql_bencFree(&root);
    return err;
}

uint16_t ql_dhtGetPort(const ql_dht* dht) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    return dht->port;
}

void ql_dhtGetId(const ql_dht* dht, uint8_t* id) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    std::memcpy(id, dht->id, QL_DHT_ID_LEN);
}

void ql_dhtAddNode(ql_dht* dht, const sockaddr_in& address) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    sendFindNode(dht, address, dht->id, 0);
}

int ql_dhtAddBootstrap(ql_dht* dht, const char* hostPort) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    const char* colon = hostPort != nullptr ? std::strrchr(hostPort, ':') : nullptr;
    int port = 0;
    if (colon == nullptr || colon == hostPort || !ql_parseWholeNumber(colon + 1, &port) || port < 1 ||
        port > 65535)
        return EINVAL;
    const std::string host(hostPort, colon);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) {
        ql_dhtAddNode(dht, address);
        return 0;
    }
    if (dht->dns == nullptr)
        dht->dns =
            evdns_base_new(dht->base, EVDNS_BASE_INITIALIZE_NAMESERVERS | EVDNS_BASE_DISABLE_WHEN_INACTIVE);
    if (dht->dns == nullptr) return 0;
    auto* resolve = new Resolve{dht, nullptr, address.sin_port};
    dht->resolves.push_back(resolve);
    evutil_addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // The answer may come before the call returns, and then `resolve` is gone.
    if (evdns_getaddrinfo_request* request =
            evdns_getaddrinfo(dht->dns, host.c_str(), nullptr, &hints, onResolved, resolve))
        resolve->request = request;
    return 0;
}

int ql_dhtGetPeers(ql_dht* dht, const uint8_t* infoHash, uint16_t announcePort, ql_dhtPeersFunc func,
                   void* user) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    if (infoHash == nullptr || func == nullptr) return EINVAL;
    const auto waiting = std::count_if(dht->lookups.begin(), dht->lookups.end(),
                                       [](const auto& l) { return l->started == 0; });
    if (waiting >= QL_DHT_MAX_QUEUED_LOOKUPS) return ENOBUFS;
    addLookup(dht, QL_KRPC_GET_PEERS, infoHash, announcePort, func, user);
    // Started by the next tick, run at once from the loop (never from within this call).
    event_active(dht->tick, EV_TIMEOUT, 0);
    return 0;
}

void ql_dhtCancel(ql_dht* dht, const void* user) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    std::erase_if(dht->lookups, [user](const auto& l) { return l->func != nullptr && l->user == user; });
}

void ql_dhtSetClock(ql_dht* dht, int64_t (*now)(void*), void* user) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    dht->clock = now;
    dht->clockUser = user;
    event_active(dht->tick, EV_TIMEOUT, 0);
}

void ql_dhtGetStats(const ql_dht* dht, ql_dhtStats* stats) noexcept {
    QL_ASSERT_DHT_THREAD(dht);
    const ql_dhtTableCounts counts = ql_dhtTableCount(dht->table, nowOf(dht));
    stats->goodNodes = counts.good;
    stats->nodes = counts.nodes;
    stats->buckets = counts.buckets;
    stats->peersStored = ql_dhtStorePeerCount(dht->store);
    stats->hashesStored = ql_dhtStoreHashCount(dht->store);
    stats->lookups = int(dht->lookups.size());
    stats->pendingQueries = int(dht->pending.size());
}
