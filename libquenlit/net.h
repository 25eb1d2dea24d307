// The TCP sockets of the peer wire protocol: outgoing connections to peers and the socket
// that listens on the peer port, all counted against the socket limit of the session's file
// cache that each function is given.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct ql_fdCache;

// Switches `socket` to non-blocking mode. Returns the same socket; a negative socket is
// returned unchanged. On failure logs "Couldn't create socket: %s", closes the socket
// through ql_fdSocketClose and returns -1. Any thread.
int ql_netSetNonBlocking(ql_fdCache* cache, int socket) noexcept;

// Starts a non-blocking TCP connection to the IPv4 address `addr`, port `port` (network
// byte order, as peers are stored). Returns the connected or still connecting socket, which
// the caller closes with ql_fdSocketClose; -1 without a message when the socket limit is
// reached, or -1 with an error logged when the connection is refused at once, errno telling
// which (EMFILE at the limit). A connection
// that fails later reaches its peer I/O as an error event. Event thread or port-forwarding
// thread.
int ql_netOpenTCP(ql_fdCache* cache, const in_addr* addr, uint16_t port) noexcept;

// Makes a non-blocking TCP socket bound to `port` (host byte order) on every local address,
// with SO_REUSEADDR set; the caller calls listen() and closes it with ql_fdSocketClose.
// Returns -1 when the socket limit is reached, or -1 with "Couldn't bind port %d: %s"
// logged when the port cannot be bound. Event thread or port-forwarding thread.
int ql_netBindTCP(ql_fdCache* cache, int port) noexcept;

// Whether `port` can be listened on as ql_netBindTCP binds it, tried with a socket of its own
// that is closed again (no descriptor of the cache is used). Returns false with the errno
// value in `err` when it cannot. Logs nothing. Any thread.
bool ql_netCanListenTCP(int port, int* err) noexcept;

// Makes writes to a socket whose peer has gone away fail with EPIPE instead of killing the
// process, unless the program has installed a SIGPIPE handler of its own. The programs call
// it at start-up, and every new peer connection calls it again. Any thread.
void ql_netIgnoreSigpipe() noexcept;
