#include "support/dht-node.h"

#include <event2/event.h>

#include <cstdio>
#include <thread>

namespace quenlit_test {

void DhtFound::onPeers(void* user, const uint8_t*, const uint8_t* peers, size_t count, bool isDone) {
    auto* found = static_cast<DhtFound*>(user);
    if (found->doneCalls > 0) ++found->callsAfterDone;
    if (isDone) ++found->doneCalls;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = peers + 6 * i;
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", p[0], p[1], p[2], p[3],
                      unsigned(p[4]) << 8 | p[5]);
        found->peers.push_back(text);
    }
}

bool runBaseUntil(event_base* base, const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        event_base_loop(base, EVLOOP_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace quenlit_test
