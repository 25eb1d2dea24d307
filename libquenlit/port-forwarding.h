// The session's shared peer port: the socket that listens for incoming peer connections,
// and the state of the port's mapping on the home router.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct ql_natpmp;
struct ql_session;
struct ql_upnp;

// Mapping states, ordered: when combining two, the larger wins.
constexpr int QL_PORT_ERROR = 0;
constexpr int QL_PORT_UNMAPPED = 1;
constexpr int QL_PORT_UNMAPPING = 2;
constexpr int QL_PORT_MAPPING = 3;
constexpr int QL_PORT_MAPPED = 4;

// After a failed mapping, UPnP and NAT-PMP try again after QL_PORT_RETRY_FIRST seconds,
// twice as long after each further failure in a row, at most QL_PORT_RETRY_MAX; and at once
// when the wanted port or the setting changes, so that a router that rebooted or answered
// late does not leave the port unmapped until the program restarts.
constexpr int QL_PORT_RETRY_FIRST = 60;
constexpr int QL_PORT_RETRY_MAX = 3600;

struct ql_portMappingRetry {
    int failures;     // in a row
    int64_t dueTime;  // seconds on the mapping clock
    int port;         // what was wanted at the failure
    bool isEnabled;
};

// Records a failure at `now` while `port` and `isEnabled` were wanted. Any thread.
void ql_portMappingRetryFailed(ql_portMappingRetry* retry, int64_t now, int port, bool isEnabled) noexcept;
// Whether to try again now. Any thread.
bool ql_portMappingRetryIsDue(const ql_portMappingRetry* retry, int64_t now, int port,
                              bool isEnabled) noexcept;
// Seconds on a clock that never goes back: the clock of the mapping timers. Any thread.
int64_t ql_portMappingNow() noexcept;

// Receives each accepted incoming connection (non-blocking, counted against the socket
// limit); it owns the socket from then on. Called on the event thread.
using ql_incomingFunc = void (*)(void* user, const in_addr* address, uint16_t port, int socket);

struct ql_portForwarding;

// Creates the shared port with its once-a-second pulse; the listening socket opens at the
// first pulse when publicPort is above 0. Returns null when the pulse cannot be started.
// Session start-up.
ql_portForwarding* ql_portForwardingNew(ql_session* session, bool isEnabled, int publicPort) noexcept;

// Closes the listening socket and removes the port's mappings, waiting up to two seconds
// for the routers' answers on later pulses; then frees the object and clears
// session->shared (at once when nothing is mapped). Event thread.
void ql_portForwardingShutdown(ql_portForwarding* shared) noexcept;

// Replaces the UPnP and NAT-PMP state machines, which it then owns, with these (made on the
// calls of a test that plays the router). Under the session lock, before mapping is enabled.
void ql_portForwardingSetMappers(ql_portForwarding* shared, ql_upnp* upnp, ql_natpmp* natpmp) noexcept;

// The peer port to listen on; the socket follows at the next pulse. Under the session lock.
void ql_portForwardingSetPort(ql_portForwarding* shared, int port) noexcept;
int ql_portForwardingGetPort(const ql_portForwarding* shared) noexcept;
// The port our listening socket is bound to on every address; -1 while none is. Under the
// session lock.
int ql_portForwardingGetListeningPort(const ql_portForwarding* shared) noexcept;
void ql_portForwardingSetEnabled(ql_portForwarding* shared, bool isEnabled) noexcept;
bool ql_portForwardingIsEnabled(const ql_portForwarding* shared) noexcept;

// Who takes the accepted connections; without one they are closed. Under the session lock.
void ql_portForwardingSetIncomingHandler(ql_portForwarding* shared, ql_incomingFunc func,
                                         void* user) noexcept;

// The combined mapping state, and the display name of a state ("notfound" for an unknown one).
int ql_portForwardingGetStatus(const ql_portForwarding* shared) noexcept;
const char* ql_portForwardingStatusName(int status) noexcept;
