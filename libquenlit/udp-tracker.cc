#include "libquenlit/udp-tracker.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "libquenlit/crypto.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/utils.h"

namespace {

constexpr uint64_t PROTOCOL_ID = 0x41727101980ULL;
constexpr size_t HEADER_LEN = 8;  // action, transaction id
constexpr size_t CONNECT_ANSWER_LEN = 16;
constexpr size_t ANNOUNCE_ANSWER_LEN = 20;
constexpr size_t SCRAPE_ANSWER_LEN = 20;  // with the counts of one torrent
// The announce option that carries a piece of the URL's path and query, and the most bytes
// one option holds (its length is one byte).
constexpr uint8_t URL_DATA_OPTION = 2;
constexpr size_t URL_DATA_MAX = 255;
// A datagram of more than this is cut by the kernel; the peers end at the last whole record.
constexpr size_t MAX_DATAGRAM = 65536;

using Clock = std::chrono::steady_clock;

void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    putU16(out, uint16_t(v >> 16));
    putU16(out, uint16_t(v));
}

void putU64(std::vector<uint8_t>& out, uint64_t v) {
    putU32(out, uint32_t(v >> 32));
    putU32(out, uint32_t(v));
}

uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t getU64(const uint8_t* p) {
    return uint64_t(getU32(p)) << 32 | getU32(p + 4);
}

std::vector<uint8_t> header(uint64_t connectionId, int32_t action, uint32_t transactionId) {
    std::vector<uint8_t> out;
    putU64(out, connectionId);
    putU32(out, uint32_t(action));
    putU32(out, transactionId);
    return out;
}

// A tracker as the kernel sees it: address and port in network order.
using Endpoint = std::pair<uint32_t, uint16_t>;

struct ConnectionId {
    uint64_t id;
    Clock::time_point expires;
};

}  // namespace

// One announce or scrape, from the name lookup to the answer.
struct UdpExchange {
    ql_udpClient* client;
    std::string host;
    uint16_t port;   // host order
    int32_t action;  // QL_UDP_ANNOUNCE or QL_UDP_SCRAPE
    ql_udpAnnounceRequest announce{};
    std::vector<uint8_t> announceOptions;  // sent after the announce request
    uint8_t hash[20]{};
    ql_udpDoneFunc done;
    void* user;

    evdns_getaddrinfo_request* lookup = nullptr;
    sockaddr_in target{};
    int socket = -1;
    event* readable = nullptr;
    event* timer = nullptr;
    int32_t step = QL_UDP_CONNECT;  // what was sent last: QL_UDP_CONNECT or `action`
    int tries = 0;                  // sends of the step
    uint32_t transactionId = 0;
    uint64_t connectionId = 0;
};

struct ql_udpClient {
    ql_session* session;
    event_base* base = nullptr;  // the event thread's, taken at the first exchange
    evdns_base* dns = nullptr;   // made for the first tracker given by name
    int firstTimeoutMsec = QL_UDP_FIRST_TIMEOUT_MSEC;
    std::vector<UdpExchange*> exchanges;
    std::map<Endpoint, ConnectionId> connectionIds;
    bool closing = false;
    event* closeTimer = nullptr;
};

namespace {

void destroyClient(ql_udpClient* client) {
    if (client->closeTimer != nullptr) event_free(client->closeTimer);
    if (client->dns != nullptr) evdns_base_free(client->dns, 0);
    delete client;
}

// Tells the caller and frees the exchange; a closing client goes with its last exchange.
void finish(UdpExchange* ex, const ql_udpAnswer* answer) {
    std::unique_ptr<UdpExchange> owned(ex);
    ql_udpClient* client = ex->client;
    std::erase(client->exchanges, ex);
    if (ex->readable != nullptr) event_free(ex->readable);
    if (ex->timer != nullptr) event_free(ex->timer);
    if (ex->socket >= 0) close(ex->socket);
    ex->done(client->session, answer, ex->user);
    if (client->closing && client->exchanges.empty()) destroyClient(client);
}

Endpoint endpointOf(const sockaddr_in& sin) {
    return {sin.sin_addr.s_addr, sin.sin_port};
}

// A connection id the tracker gave less than a minute ago, or 0.
uint64_t knownConnectionId(ql_udpClient* client, const sockaddr_in& target) {
    auto it = client->connectionIds.find(endpointOf(target));
    if (it == client->connectionIds.end()) return 0;
    if (Clock::now() >= it->second.expires) {
        client->connectionIds.erase(it);
        return 0;
    }
    return it->second.id;
}

void armTimer(UdpExchange* ex) {
    const int msec = ex->client->firstTimeoutMsec << std::min(ex->tries - 1, 16);
    const timeval wait{msec / 1000, (msec % 1000) * 1000};
    evtimer_add(ex->timer, &wait);
}

// Sends the step's request (again, on a retransmission) and waits for its answer.
void sendStep(UdpExchange* ex) {
    std::vector<uint8_t> packet;
    if (ex->step == QL_UDP_CONNECT)
        packet = ql_udpConnectPacket(ex->transactionId);
    else if (ex->action == QL_UDP_ANNOUNCE) {
        packet = ql_udpAnnouncePacket(ex->connectionId, ex->transactionId, &ex->announce);
        packet.insert(packet.end(), ex->announceOptions.begin(), ex->announceOptions.end());
    } else
        packet = ql_udpScrapePacket(ex->connectionId, ex->transactionId, ex->hash);
    ++ex->tries;
    // A send that fails (no route yet, a full buffer) is a lost datagram: the timer retries.
    if (sendto(ex->socket, packet.data(), packet.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&ex->target), sizeof ex->target) < 0)
        ql_dbgTrace(nullptr, "udp tracker %s: send failed: %s", ex->host.c_str(), ql_strerror(errno));
    armTimer(ex);
}

// Starts a step with a fresh transaction id and a fresh count of tries.
void startStep(UdpExchange* ex, int32_t step) {
    ex->step = step;
    ex->tries = 0;
    ql_cryptoRandBuf(&ex->transactionId, sizeof ex->transactionId);
    sendStep(ex);
}

void onTimeout(evutil_socket_t, short, void* user) {
    auto* ex = static_cast<UdpExchange*>(user);
    if (ex->tries >= QL_UDP_TRIES) {
        ql_dbgTrace(nullptr, "udp tracker %s: no answer after %d tries", ex->host.c_str(), ex->tries);
        finish(ex, nullptr);
        return;
    }
    // The connection id may have expired while we waited: the tracker would refuse it.
    if (ex->step != QL_UDP_CONNECT && knownConnectionId(ex->client, ex->target) != ex->connectionId) {
        startStep(ex, QL_UDP_CONNECT);
        return;
    }
    sendStep(ex);
}

void onReadable(evutil_socket_t fd, short, void* user) {
    auto* ex = static_cast<UdpExchange*>(user);
    auto buffer = std::make_unique<uint8_t[]>(MAX_DATAGRAM);
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(fd, buffer.get(), MAX_DATAGRAM, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return;  // drained, or an error the timer will outlast
        // Only the tracker answers: anyone else could feed us peers or end the exchange.
        if (fromLen != sizeof from || from.sin_family != AF_INET ||
            endpointOf(from) != endpointOf(ex->target))
            continue;
        ql_udpAnswer answer;
        if (!ql_udpParseAnswer(buffer.get(), size_t(n), ex->step, ex->transactionId, &answer)) continue;
        if (answer.action == QL_UDP_CONNECT) {
            ex->client->connectionIds[endpointOf(ex->target)] = {
                answer.connectionId, Clock::now() + std::chrono::milliseconds(QL_UDP_CONNECTION_ID_MSEC)};
            ex->connectionId = answer.connectionId;
            evtimer_del(ex->timer);
            startStep(ex, ex->action);
            continue;
        }
        finish(ex, &answer);
        return;
    }
}

// The tracker's address is known: open the socket and start with the connect, or with the
// request itself while a connection id from the last minute is at hand.
void start(UdpExchange* ex) {
    ql_udpClient* client = ex->client;
    ex->socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ex->socket < 0) {
        ql_dbgTrace(nullptr, "udp tracker %s: no socket: %s", ex->host.c_str(), ql_strerror(errno));
        finish(ex, nullptr);
        return;
    }
    ex->readable = event_new(client->base, ex->socket, EV_READ | EV_PERSIST, onReadable, ex);
    ex->timer = evtimer_new(client->base, onTimeout, ex);
    if (ex->readable == nullptr || ex->timer == nullptr || event_add(ex->readable, nullptr) != 0) {
        finish(ex, nullptr);
        return;
    }
    ex->connectionId = knownConnectionId(client, ex->target);
    startStep(ex, ex->connectionId != 0 ? ex->action : QL_UDP_CONNECT);
}

void onResolved(int result, evutil_addrinfo* found, void* user) {
    auto* ex = static_cast<UdpExchange*>(user);
    ex->lookup = nullptr;
    const evutil_addrinfo* a = found;
    while (a != nullptr && a->ai_family != AF_INET)
        a = a->ai_next;
    if (result != 0 || a == nullptr) {
        ql_dbgTrace(nullptr, "udp tracker %s: %s", ex->host.c_str(),
                    result != 0 ? evutil_gai_strerror(result) : "no IPv4 address");
        if (found != nullptr) evutil_freeaddrinfo(found);
        finish(ex, nullptr);
        return;
    }
    std::memcpy(&ex->target, a->ai_addr, sizeof ex->target);
    ex->target.sin_port = htons(ex->port);
    evutil_freeaddrinfo(found);
    start(ex);
}

// "udp://host:port" with anything after the port: the host, the port and (when `rest` is not
// null) what follows the port, or false.
bool splitURL(std::string_view url, std::string* host, uint16_t* port, std::string_view* rest = nullptr) {
    static constexpr std::string_view SCHEME = "udp://";
    if (url.substr(0, SCHEME.size()) != SCHEME) return false;
    url.remove_prefix(SCHEME.size());
    const size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        url.substr(0, colon).find('/') != std::string_view::npos)
        return false;
    *host = std::string(url.substr(0, colon));
    uint32_t value = 0;
    size_t i = colon + 1;
    for (; i < url.size() && url[i] >= '0' && url[i] <= '9' && value <= 65535; ++i)
        value = value * 10 + uint32_t(url[i] - '0');
    if (i == colon + 1 || value == 0 || value > 65535 || (i < url.size() && url[i] != '/')) return false;
    *port = uint16_t(value);
    if (rest != nullptr) *rest = url.substr(i);
    return true;
}

int begin(ql_session* session, std::unique_ptr<UdpExchange> ex, const char* url) {
    ql_udpClient* client = session->udp;
    if (client == nullptr) return EPIPE;
    if (!splitURL(url, &ex->host, &ex->port)) return EINVAL;
    if (client->base == nullptr) client->base = session->events.load()->base;
    ex->client = client;
    UdpExchange* raw = ex.release();
    client->exchanges.push_back(raw);

    in_addr numeric{};
    if (inet_pton(AF_INET, raw->host.c_str(), &numeric) == 1) {
        raw->target.sin_family = AF_INET;
        raw->target.sin_addr = numeric;
        raw->target.sin_port = htons(raw->port);
        start(raw);
        return 0;
    }
    if (client->dns == nullptr)
        client->dns = evdns_base_new(client->base,
                                     EVDNS_BASE_INITIALIZE_NAMESERVERS | EVDNS_BASE_DISABLE_WHEN_INACTIVE);
    if (client->dns == nullptr) {
        finish(raw, nullptr);
        return 0;
    }
    evutil_addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // The answer may come before the call returns, and then the exchange may be gone.
    if (evdns_getaddrinfo_request* lookup =
            evdns_getaddrinfo(client->dns, raw->host.c_str(), nullptr, &hints, onResolved, raw))
        raw->lookup = lookup;
    return 0;
}

void onCloseGraceOver(evutil_socket_t, short, void* user) {
    auto* client = static_cast<ql_udpClient*>(user);
    // The last end frees the client: work from a copy of the list.
    const std::vector<UdpExchange*> running = client->exchanges;
    for (UdpExchange* ex : running) {
        if (ex->lookup != nullptr)
            evdns_getaddrinfo_cancel(ex->lookup);  // its callback ends the exchange
        else
            finish(ex, nullptr);
    }
}

}  // namespace

bool ql_udpIsValidURL(const char* url) noexcept {
    std::string host;
    uint16_t port = 0;
    return url != nullptr && splitURL(url, &host, &port);
}

std::vector<uint8_t> ql_udpConnectPacket(uint32_t transactionId) noexcept {
    return header(PROTOCOL_ID, QL_UDP_CONNECT, transactionId);
}

std::vector<uint8_t> ql_udpAnnouncePacket(uint64_t connectionId, uint32_t transactionId,
                                          const ql_udpAnnounceRequest* request) noexcept {
    std::vector<uint8_t> out = header(connectionId, QL_UDP_ANNOUNCE, transactionId);
    out.insert(out.end(), std::begin(request->hash), std::end(request->hash));
    out.insert(out.end(), std::begin(request->peerId), std::end(request->peerId));
    putU64(out, request->downloaded);
    putU64(out, request->left);
    putU64(out, request->uploaded);
    putU32(out, uint32_t(request->event));
    putU32(out, 0);  // our address: the one the datagram comes from
    putU32(out, request->key);
    putU32(out, uint32_t(request->numWant));
    putU16(out, request->port);
    return out;
}

std::vector<uint8_t> ql_udpURLDataOptions(const char* url) noexcept {
    std::string host;
    uint16_t port = 0;
    std::string_view rest;
    std::vector<uint8_t> out;
    if (url == nullptr || !splitURL(url, &host, &port, &rest)) return out;
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        const size_t n = std::min<size_t>(rest.size(), URL_DATA_MAX);
        out.push_back(URL_DATA_OPTION);
        out.push_back(uint8_t(n));
        out.insert(out.end(), rest.begin(), rest.begin() + ptrdiff_t(n));
        rest.remove_prefix(n);
    }
    return out;
}

std::vector<uint8_t> ql_udpScrapePacket(uint64_t connectionId, uint32_t transactionId,
                                        const uint8_t* hash) noexcept {
    std::vector<uint8_t> out = header(connectionId, QL_UDP_SCRAPE, transactionId);
    out.insert(out.end(), hash, hash + 20);
    return out;
}

bool ql_udpParseAnswer(const uint8_t* bytes, size_t len, int32_t action, uint32_t transactionId,
                       ql_udpAnswer* answer) noexcept {
    if (len < HEADER_LEN || getU32(bytes + 4) != transactionId) return false;
    const int32_t got = int32_t(getU32(bytes));
    const uint8_t* body = bytes + HEADER_LEN;
    ql_udpAnswer read;
    read.action = got;
    if (got == QL_UDP_ERROR) {
        read.message.assign(reinterpret_cast<const char*>(body), len - HEADER_LEN);
    } else if (got != action) {
        return false;
    } else if (got == QL_UDP_CONNECT) {
        if (len < CONNECT_ANSWER_LEN) return false;
        read.connectionId = getU64(body);
    } else if (got == QL_UDP_ANNOUNCE) {
        if (len < ANNOUNCE_ANSWER_LEN) return false;
        read.interval = getU32(body);
        read.leechers = getU32(body + 4);
        read.seeders = getU32(body + 8);
        const size_t peerBytes = (len - ANNOUNCE_ANSWER_LEN) / 6 * 6;
        read.peers.assign(reinterpret_cast<const char*>(bytes + ANNOUNCE_ANSWER_LEN), peerBytes);
    } else if (got == QL_UDP_SCRAPE) {
        if (len < SCRAPE_ANSWER_LEN) return false;
        read.seeders = getU32(body);
        read.completed = getU32(body + 4);
        read.leechers = getU32(body + 8);
    } else {
        return false;
    }
    *answer = std::move(read);
    return true;
}

ql_udpClient* ql_udpClientInit(ql_session* session) noexcept {
    auto* client = new ql_udpClient;
    client->session = session;
    return client;
}

int ql_udpAnnounce(ql_session* session, const char* url, const ql_udpAnnounceRequest* request,
                   ql_udpDoneFunc done, void* user) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    auto ex = std::make_unique<UdpExchange>();
    ex->action = QL_UDP_ANNOUNCE;
    ex->announce = *request;
    ex->announceOptions = ql_udpURLDataOptions(url);
    std::copy(std::begin(request->hash), std::end(request->hash), ex->hash);
    ex->done = done;
    ex->user = user;
    return begin(session, std::move(ex), url);
}

int ql_udpScrape(ql_session* session, const char* url, const uint8_t* hash, ql_udpDoneFunc done,
                 void* user) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    auto ex = std::make_unique<UdpExchange>();
    ex->action = QL_UDP_SCRAPE;
    std::copy(hash, hash + 20, ex->hash);
    ex->done = done;
    ex->user = user;
    return begin(session, std::move(ex), url);
}

void ql_udpClientSetFirstTimeout(ql_session* session, int firstTimeoutMsec) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    if (session->udp != nullptr) session->udp->firstTimeoutMsec = std::max(firstTimeoutMsec, 1);
}

void ql_udpClientClose(ql_session* session) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_udpClient* client = session->udp;
    if (client == nullptr) return;
    session->udp = nullptr;
    if (client->exchanges.empty()) {
        destroyClient(client);
        return;
    }
    client->closing = true;
    client->closeTimer = evtimer_new(client->base, onCloseGraceOver, client);
    const timeval grace{QL_UDP_CLOSE_GRACE_MSEC / 1000, (QL_UDP_CLOSE_GRACE_MSEC % 1000) * 1000};
    evtimer_add(client->closeTimer, &grace);
}
