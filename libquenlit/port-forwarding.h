// The session's shared peer port: the socket that listens for incoming peer connections,
// and the state of the port's mapping on the home router.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct ql_session;

// Mapping states, ordered: when combining two, the larger wins.
constexpr int QL_PORT_ERROR = 0;
constexpr int QL_PORT_UNMAPPED = 1;
constexpr int QL_PORT_UNMAPPING = 2;
constexpr int QL_PORT_MAPPING = 3;
constexpr int QL_PORT_MAPPED = 4;

// Receives each accepted incoming connection (non-blocking, counted against the socket
// limit); it owns the socket from then on. Called on the event thread.
using ql_incomingFunc = void (*)(void* user, const in_addr* address, uint16_t port, int socket);

struct ql_portForwarding;

// Creates the shared port with its once-a-second pulse; the listening socket opens at the
// first pulse when publicPort is above 0. Returns null when the pulse cannot be started.
// Session start-up.
ql_portForwarding* ql_portForwardingNew(ql_session* session, bool isEnabled, int publicPort) noexcept;

// Closes the listening socket, frees the object and clears session->shared. Event thread.
void ql_portForwardingShutdown(ql_portForwarding* shared) noexcept;

// The peer port to listen on; the socket follows at the next pulse. Under the session lock.
void ql_portForwardingSetPort(ql_portForwarding* shared, int port) noexcept;
int ql_portForwardingGetPort(const ql_portForwarding* shared) noexcept;
void ql_portForwardingSetEnabled(ql_portForwarding* shared, bool isEnabled) noexcept;
bool ql_portForwardingIsEnabled(const ql_portForwarding* shared) noexcept;

// Who takes the accepted connections; without one they are closed. Under the session lock.
void ql_portForwardingSetIncomingHandler(ql_portForwarding* shared, ql_incomingFunc func,
                                         void* user) noexcept;

// The combined mapping state, and the display name of a state ("notfound" for an unknown one).
int ql_portForwardingGetStatus(const ql_portForwarding* shared) noexcept;
const char* ql_portForwardingStatusName(int status) noexcept;
