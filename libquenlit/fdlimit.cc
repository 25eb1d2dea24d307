#include "libquenlit/fdlimit.h"

#include <sys/socket.h>

// A Unix-domain pair rather than a loopback TCP connection: a listener on 127.0.0.1
// could be reached first by another local process, which could then feed the event
// thread function pointers.
int ql_socketPair(int sockets[2]) noexcept {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
}
