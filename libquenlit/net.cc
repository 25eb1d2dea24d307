#include "libquenlit/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "libquenlit/fdlimit.h"
#include "libquenlit/utils.h"

int ql_netSetNonBlocking(ql_fdCache* cache, int socket) noexcept {
    if (socket < 0) return socket;
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        ql_err(nullptr, "Couldn't create socket: %s", ql_strerror(errno));
        ql_fdSocketClose(cache, socket);
        return -1;
    }
    return socket;
}

// The socket buffers are left to the kernel, which grows them with the connection's
// bandwidth-delay product: a fixed small send buffer caps every upload at a few packets
// per round trip.
static int makeSocket(ql_fdCache* cache) noexcept {
    const int s = ql_netSetNonBlocking(cache, ql_fdSocketCreate(cache));
    return s < 0 ? -1 : s;
}

int ql_netOpenTCP(ql_fdCache* cache, const in_addr* addr, uint16_t port) noexcept {
    int s = makeSocket(cache);
    if (s < 0) return -1;

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = *addr;
    sin.sin_port = port;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr, dotted, sizeof(dotted));

    if (connect(s, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) < 0 && errno != EINPROGRESS &&
        errno != EWOULDBLOCK) {
        const int err = errno;
        ql_err(nullptr, "Couldn't connect socket %d to %s, port %d (errno %d - %s)", s, dotted,
               int(ntohs(port)), err, ql_strerror(err));
        ql_fdSocketClose(cache, s);
        errno = err;
        return -1;
    }

    ql_dbgTrace(nullptr, "New OUTGOING connection %d (%s:%u)", s, dotted, unsigned(ntohs(port)));
    return s;
}

namespace {

// Binds `s` to `port` on every local address, with SO_REUSEADDR set. Returns bind's result.
int bindEveryAddress(int s, int port) {
    const int reuse = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(uint16_t(port));
    return bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof(sin));
}

}  // namespace

int ql_netBindTCP(ql_fdCache* cache, int port) noexcept {
    const int s = makeSocket(cache);
    if (s < 0) return -1;
    if (bindEveryAddress(s, port) < 0) {
        ql_err(nullptr, "Couldn't bind port %d: %s", port, ql_strerror(errno));
        ql_fdSocketClose(cache, s);
        return -1;
    }

    ql_dbg(nullptr, "Bound socket %d to port %d", s, port);
    return s;
}

bool ql_netCanListenTCP(int port, int* err) noexcept {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *err = errno;
        return false;
    }
    const bool canListen = bindEveryAddress(s, port) == 0 && listen(s, 1) == 0;
    *err = canListen ? 0 : errno;
    close(s);
    return canListen;
}

void ql_netIgnoreSigpipe() noexcept {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    }
}
