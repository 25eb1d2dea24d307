#include "libquenlit/port-forwarding.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "libquenlit/fdlimit.h"
#include "libquenlit/natpmp.h"
#include "libquenlit/net.h"
#include "libquenlit/platform.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/upnp.h"
#include "libquenlit/utils.h"

namespace {

constexpr const char* kName = "Port Forwarding";
constexpr int kPulseMsec = 1000;
constexpr int kListenBacklog = 5;
// At shutdown the pulse runs this often, for at most kUnmapWait, so that a clean exit does
// not leave the port mapped on the router.
constexpr int kShutdownPulseMsec = 100;
constexpr auto kUnmapWait = std::chrono::seconds(2);

}  // namespace

struct ql_portForwarding {
    bool isEnabled;
    bool isShuttingDown = false;
    std::chrono::steady_clock::time_point unmapDeadline;
    int natpmpStatus = QL_PORT_UNMAPPED;
    int upnpStatus = QL_PORT_UNMAPPED;
    int bindPort = -1;
    int bindSocket = -1;
    int failedPort = -1;  // the port that last could not be listened on, if it still cannot
    int publicPort;
    ql_session* session;
    ql_timer* pulseTimer = nullptr;
    ql_upnp* upnp = nullptr;
    ql_natpmp* natpmp = nullptr;
    event* acceptEvent = nullptr;  // readable listener: connections are taken as they arrive
    ql_incomingFunc onIncoming = nullptr;
    void* incomingUser = nullptr;
};

namespace {

void closeListener(ql_portForwarding* s) {
    if (s->acceptEvent != nullptr) event_free(s->acceptEvent);
    s->acceptEvent = nullptr;
    if (s->bindSocket >= 0) ql_fdSocketClose(s->session->fdCache, s->bindSocket);
    s->bindSocket = -1;
    s->bindPort = -1;
}

void onAcceptable(evutil_socket_t, short, void* user);

void acceptIncoming(ql_portForwarding* s) {
    if (s->bindSocket >= 0 && s->bindPort != s->publicPort) {
        ql_inf(kName, "Closing port %d", s->bindPort);
        closeListener(s);
    }
    // A port that another program holds is tried again at each pulse, quietly: its error was
    // said when it first failed.
    int stillHeld = 0;
    if (s->publicPort > 0 && s->publicPort != s->bindPort &&
        (s->publicPort != s->failedPort || ql_netCanListenTCP(s->publicPort, &stillHeld))) {
        int socket = ql_netBindTCP(s->session->fdCache, s->publicPort);
        if (socket < 0 || listen(socket, kListenBacklog) != 0) {
            int err = errno;
            if (socket >= 0) ql_fdSocketClose(s->session->fdCache, socket);
            ql_err(kName, "Couldn't open port %d to listen for incoming peer connections (errno %d - %s)",
                   s->publicPort, err, ql_strerror(err));
            s->bindPort = s->bindSocket = -1;
            s->failedPort = s->publicPort;
        } else {
            ql_inf(kName, "Opened port %d to listen for incoming peer connections", s->publicPort);
            s->bindPort = s->publicPort;
            s->bindSocket = socket;
            s->acceptEvent =
                event_new(s->session->events.load()->base, socket, EV_READ | EV_PERSIST, onAcceptable, s);
            if (s->acceptEvent != nullptr) event_add(s->acceptEvent, nullptr);
            s->failedPort = -1;
        }
    }
    while (s->bindSocket >= 0) {
        in_addr address;
        uint16_t port;
        int socket = ql_fdSocketAccept(s->session->fdCache, s->bindSocket, &address, &port);
        if (socket < 0) break;
        if (ql_netSetNonBlocking(s->session->fdCache, socket) < 0) break;  // logged and closed by it
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, text, sizeof text);
        ql_dbg(nullptr, "New INCOMING connection %d (%s:%u)", socket, text, unsigned(ntohs(port)));
        if (s->onIncoming != nullptr)
            s->onIncoming(s->incomingUser, &address, port, socket);
        else
            ql_fdSocketClose(s->session->fdCache, socket);
    }
}

int combinedStatus(const ql_portForwarding* s) {
    return std::max(s->natpmpStatus, s->upnpStatus);
}

void pulseMapping(ql_portForwarding* s) {
    const bool isEnabled = s->isEnabled && !s->isShuttingDown;
    const int oldStatus = combinedStatus(s);
    s->natpmpStatus = ql_natpmpPulse(s->natpmp, s->publicPort, isEnabled);
    s->upnpStatus = ql_upnpPulse(s->upnp, s->publicPort, isEnabled);
    const int newStatus = combinedStatus(s);
    if (newStatus != oldStatus)
        ql_inf(kName, "State changed from \"%1$s\" to \"%2$s\"", ql_portForwardingStatusName(oldStatus),
               ql_portForwardingStatusName(newStatus));
}

// Whether the shutdown may end: nothing is mapped or on its way to be (un)mapped any more,
// or the routers had their time.
bool isUnmapDone(const ql_portForwarding* s) {
    const int status = combinedStatus(s);
    const bool isBusy = status == QL_PORT_MAPPED || status == QL_PORT_MAPPING || status == QL_PORT_UNMAPPING;
    return !isBusy || std::chrono::steady_clock::now() >= s->unmapDeadline;
}

void freeShared(ql_portForwarding* s) {
    ql_inf(kName, "Stopped");
    ql_timerFree(&s->pulseTimer);
    closeListener(s);
    ql_natpmpClose(s->natpmp);
    ql_upnpClose(s->upnp);
    s->session->shared = nullptr;
    delete s;
}

int pulse(void* user) {
    auto* s = static_cast<ql_portForwarding*>(user);
    QL_ASSERT_EVENT_THREAD(s->session);
    ql_lockGuard guard(s->session->lock);
    pulseMapping(s);
    if (s->isShuttingDown) {
        if (!isUnmapDone(s)) return 1;
        freeShared(s);
        return 0;
    }
    acceptIncoming(s);
    return 1;
}

// Opens the port as soon as connections have somewhere to go, instead of at the first pulse
// (a peer refused meanwhile may not try again for minutes), and takes connections as they
// arrive.
void openNow(void* user) {
    auto* s = static_cast<ql_portForwarding*>(user);
    ql_lockGuard guard(s->session->lock);
    if (!s->isShuttingDown) acceptIncoming(s);
}

void onAcceptable(evutil_socket_t, short, void* user) {
    openNow(user);
}

}  // namespace

ql_portForwarding* ql_portForwardingNew(ql_session* session, bool isEnabled, int publicPort) noexcept {
    auto* s = new ql_portForwarding{};
    s->isEnabled = isEnabled;
    s->publicPort = publicPort;
    s->session = session;
    s->pulseTimer = ql_timerNew(session, pulse, s, kPulseMsec);
    if (s->pulseTimer == nullptr) {
        delete s;
        return nullptr;
    }
    s->upnp = ql_upnpInit();
    s->natpmp = ql_natpmpInit();
    return s;
}

void ql_portForwardingShutdown(ql_portForwarding* shared) noexcept {
    QL_ASSERT_EVENT_THREAD(shared->session);
    ql_lockGuard guard(shared->session->lock);
    // The peer port is released at once; the mappings get a short while to be removed.
    closeListener(shared);
    shared->isShuttingDown = true;
    shared->unmapDeadline = std::chrono::steady_clock::now() + kUnmapWait;
    pulseMapping(shared);
    ql_timerFree(&shared->pulseTimer);
    if (!isUnmapDone(shared))
        shared->pulseTimer = ql_timerNew(shared->session, pulse, shared, kShutdownPulseMsec);
    if (shared->pulseTimer == nullptr) freeShared(shared);
}

void ql_portForwardingSetMappers(ql_portForwarding* shared, ql_upnp* upnp, ql_natpmp* natpmp) noexcept {
    QL_ASSERT_SESSION_LOCKED(shared->session);
    ql_upnpClose(shared->upnp);
    ql_natpmpClose(shared->natpmp);
    shared->upnp = upnp;
    shared->natpmp = natpmp;
}

void ql_portForwardingSetPort(ql_portForwarding* shared, int port) noexcept {
    QL_ASSERT_SESSION_LOCKED(shared->session);
    shared->publicPort = port;
}

int ql_portForwardingGetPort(const ql_portForwarding* shared) noexcept {
    QL_ASSERT_SESSION_LOCKED(shared->session);
    return shared->publicPort;
}

int ql_portForwardingGetListeningPort(const ql_portForwarding* shared) noexcept {
    QL_ASSERT_SESSION_LOCKED(shared->session);
    return shared->bindSocket >= 0 ? shared->bindPort : -1;
}

void ql_portForwardingSetEnabled(ql_portForwarding* shared, bool isEnabled) noexcept {
    QL_ASSERT_SESSION_LOCKED(shared->session);
    shared->isEnabled = isEnabled;
}

bool ql_portForwardingIsEnabled(const ql_portForwarding* shared) noexcept {
    QL_ASSERT_SESSION_LOCKED(shared->session);
    return shared->isEnabled;
}

void ql_portForwardingSetIncomingHandler(ql_portForwarding* shared, ql_incomingFunc func,
                                         void* user) noexcept {
    QL_ASSERT_SESSION_LOCKED(shared->session);
    shared->onIncoming = func;
    shared->incomingUser = user;
    ql_runInEventThread(shared->session, openNow, shared);
}

int ql_portForwardingGetStatus(const ql_portForwarding* shared) noexcept {
    QL_ASSERT_SESSION_LOCKED(shared->session);
    return combinedStatus(shared);
}

const char* ql_portForwardingStatusName(int status) noexcept {
    switch (status) {
        case QL_PORT_ERROR:
            return "???";
        case QL_PORT_UNMAPPED:
            return "Not forwarded";
        case QL_PORT_UNMAPPING:
            return "Stopping";
        case QL_PORT_MAPPING:
            return "Starting";
        case QL_PORT_MAPPED:
            return "Forwarded";
        default:
            return "notfound";
    }
}

void ql_portMappingRetryFailed(ql_portMappingRetry* retry, int64_t now, int port, bool isEnabled) noexcept {
    const int doublings = std::min(retry->failures, 6);  // 60 s << 6 is past the hour
    retry->dueTime = now + std::min(int64_t(QL_PORT_RETRY_FIRST) << doublings, int64_t(QL_PORT_RETRY_MAX));
    ++retry->failures;
    retry->port = port;
    retry->isEnabled = isEnabled;
}

bool ql_portMappingRetryIsDue(const ql_portMappingRetry* retry, int64_t now, int port,
                              bool isEnabled) noexcept {
    return now >= retry->dueTime || port != retry->port || isEnabled != retry->isEnabled;
}

int64_t ql_portMappingNow() noexcept {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}
