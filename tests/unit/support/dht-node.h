// What the DHT node's tests share: the node owned by a test, a lookup's findings as its
// callback reports them, and running an event base on the test's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libquenlit/dht.h"

struct event_base;

namespace quenlit_test {

struct DhtFree {
    void operator()(ql_dht* dht) const { ql_dhtFree(dht); }
};
// A node that a test owns, freed (and its state saved) when it goes.
using DhtPtr = std::unique_ptr<ql_dht, DhtFree>;

// What a lookup reported to its user: pass &found as the user of ql_dhtGetPeers with
// DhtFound::onPeers.
struct DhtFound {
    std::vector<std::string> peers;  // "a.b.c.d:port", in the order they came
    int doneCalls = 0;
    int callsAfterDone = 0;  // must stay 0

    static void onPeers(void* user, const uint8_t* infoHash, const uint8_t* peers, size_t count, bool isDone);
};

// Runs `base` on the calling thread until pred() holds or `limit` has passed; returns pred()'s
// last value.
bool runBaseUntil(event_base* base, const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace quenlit_test
