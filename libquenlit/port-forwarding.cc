#include "libquenlit/port-forwarding.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "libquenlit/fdlimit.h"
#include "libquenlit/net.h"
#include "libquenlit/platform.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/session.h"
#include "libquenlit/utils.h"

namespace {

constexpr const char* kName = "Port Forwarding";
constexpr int kPulseMsec = 1000;
constexpr int kListenBacklog = 5;

}  // namespace

struct ql_portForwarding {
    bool isEnabled;
    int bindPort = -1;
    int bindSocket = -1;
    int publicPort;
    ql_session* session;
    ql_timer* pulseTimer = nullptr;
    ql_incomingFunc onIncoming = nullptr;
    void* incomingUser = nullptr;
};

namespace {

void closeListener(ql_portForwarding* s) {
    if (s->bindSocket >= 0) ql_fdSocketClose(s->session->fdCache, s->bindSocket);
    s->bindSocket = -1;
    s->bindPort = -1;
}

void acceptIncoming(ql_portForwarding* s) {
    if (s->bindSocket >= 0 && s->bindPort != s->publicPort) {
        ql_inf(kName, "Closing port %d", s->bindPort);
        closeListener(s);
    }
    if (s->publicPort > 0 && s->publicPort != s->bindPort) {
        int socket = ql_netBindTCP(s->session->fdCache, s->publicPort);
        if (socket < 0 || listen(socket, kListenBacklog) != 0) {
            int err = errno;
            if (socket >= 0) ql_fdSocketClose(s->session->fdCache, socket);
            ql_err(kName, "Couldn't open port %d to listen for incoming peer connections (errno %d - %s)",
                   s->publicPort, err, ql_strerror(err));
            s->bindPort = s->bindSocket = -1;
        } else {
            ql_inf(kName, "Opened port %d to listen for incoming peer connections", s->publicPort);
            s->bindPort = s->publicPort;
            s->bindSocket = socket;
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

int pulse(void* user) {
    auto* s = static_cast<ql_portForwarding*>(user);
    ql_lockGuard guard(s->session->lock);
    acceptIncoming(s);
    return 1;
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
    return s;
}

void ql_portForwardingShutdown(ql_portForwarding* shared) noexcept {
    // Nothing waits for a router to confirm an unmapping, so the port is released at once
    // rather than at the next pulse, which keeps the session's close quick.
    ql_lockGuard guard(shared->session->lock);
    ql_inf(kName, "Stopped");
    closeListener(shared);
    ql_timerFree(&shared->pulseTimer);
    shared->session->shared = nullptr;
    delete shared;
}

void ql_portForwardingSetPort(ql_portForwarding* shared, int port) noexcept {
    shared->publicPort = port;
}

int ql_portForwardingGetPort(const ql_portForwarding* shared) noexcept {
    return shared->publicPort;
}

void ql_portForwardingSetEnabled(ql_portForwarding* shared, bool isEnabled) noexcept {
    shared->isEnabled = isEnabled;
}

bool ql_portForwardingIsEnabled(const ql_portForwarding* shared) noexcept {
    return shared->isEnabled;
}

void ql_portForwardingSetIncomingHandler(ql_portForwarding* shared, ql_incomingFunc func,
                                         void* user) noexcept {
    shared->onIncoming = func;
    shared->incomingUser = user;
}

int ql_portForwardingGetStatus(const ql_portForwarding*) noexcept {
    // No router mapping protocol runs yet, so the port is never forwarded.
    return QL_PORT_UNMAPPED;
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
