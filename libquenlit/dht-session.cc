#include "libquenlit/dht-session.h"

#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"

int ql_dhtSessionGetPort(const ql_session* session) noexcept {
    ql_lockGuard guard(session->lock);
    if (!session->isDhtEnabled) return 0;
    const int port = ql_sessionGetPeerPort(session);
    return port > 0 ? port : 0;
}

bool ql_dhtSessionIsAllowed(const ql_torrent* tor) noexcept {
    ql_lockGuard guard(tor->session->lock);
    return !tor->info.isPrivate && ql_dhtSessionGetPort(tor->session) != 0;
}
