// The DHT node against libtorrent's: a local DHT of libtorrent sessions on loopback
// (tests/unit/support/dht_peers.py) that our node joins, fills its table from, finds a
// libtorrent peer in, and announces itself to.
#include <arpa/inet.h>
#include <event2/event.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/dht.h"
#include "support/child-process.h"
#include "support/tempdir.h"

using namespace quenlit_test;

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;
// Our node, and the first of the libtorrent sessions' addresses after it.
constexpr int kOurAddress = 80;
constexpr int kFirstPeer = 81;
constexpr int kPeers = 4;

struct DhtFree {
    void operator()(ql_dht* dht) const { ql_dhtFree(dht); }
};

std::string hex(const uint8_t* bytes, size_t len) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

struct Found {
    std::vector<std::string> peers;
    bool done = false;
    static void onPeers(void* user, const uint8_t*, const uint8_t* peers, size_t count, bool isDone) {
        auto* found = static_cast<Found*>(user);
        found->done = found->done || isDone;
        for (size_t i = 0; i < count; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", peers[6 * i], peers[6 * i + 1],
                          peers[6 * i + 2], peers[6 * i + 3],
                          unsigned(peers[6 * i + 4]) << 8 | peers[6 * i + 5]);
            found->peers.push_back(text);
        }
    }
};

class DhtInteropTest : public TempDirTest {
  protected:
    void SetUp() override {
        base = event_base_new();
        int error = 0;
        node.reset(ql_dhtNew(base, ("127.0.0." + std::to_string(kOurAddress)).c_str(), 0, nullptr, &error));
        ASSERT_NE(node, nullptr) << error;
        peers = std::make_unique<ChildProcess>(pythonHelper(
            "unit/support/dht_peers.py", {dir.str(), std::to_string(kFirstPeer), std::to_string(kPeers)}));
    }
    void TearDown() override {
        peers.reset();
        node.reset();
        event_base_loop(base, EVLOOP_NONBLOCK);
        event_base_free(base);
    }

    // Runs our node's loop until pred() holds or kPatience has passed.
    bool runUntil(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            event_base_loop(base, EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Sends a command to the libtorrent side and returns its answer line, running our node
    // meanwhile (libtorrent's nodes talk to it while they work).
    std::string command(const std::string& line) {
        EXPECT_TRUE(peers->writeLine(line));
        std::string answer;
        runUntil([&] { return !(answer = peers->readLine(5ms)).empty(); });
        return answer;
    }

    ql_dhtStats stats() {
        ql_dhtStats s{};
        ql_dhtGetStats(node.get(), &s);
        return s;
    }

    event_base* base = nullptr;
    std::unique_ptr<ql_dht, DhtFree> node;
    std::unique_ptr<ChildProcess> peers;
};

TEST_F(DhtInteropTest, OurNodeJoinsALibtorrentDhtFindsItsPeersAndAnnouncesToIt) {
    std::optional<std::vector<std::string>> ready;
    ASSERT_TRUE(runUntil([&] { return (ready = peers->waitReady(5ms)).has_value(); }));
    ASSERT_EQ(ready->size(), 2u);
    const std::string bootstrap = (*ready)[0] + ":" + (*ready)[1];

    // Bootstrapped from one libtorrent node, ours learns the others from it.
    ASSERT_EQ(ql_dhtAddBootstrap(node.get(), bootstrap.c_str()), 0);
    ASSERT_TRUE(runUntil([&] { return stats().goodNodes >= kPeers - 1; })) << stats().goodNodes;
    const std::string ours = "127.0.0." + std::to_string(kOurAddress);
    EXPECT_EQ(command("joined " + ours + " " + std::to_string(ql_dhtGetPort(node.get()))), "ok");

    // A libtorrent session announces a torrent; our lookup finds it.
    uint8_t hash[20];
    for (int i = 0; i < 20; ++i)
        hash[i] = uint8_t(0x30 + i);
    ASSERT_EQ(command("announce " + hex(hash, 20)), "ok");
    const std::string announcer = "127.0.0." + std::to_string(kFirstPeer + 1) + ":";
    Found found;
    bool seen = false;
    for (int round = 0; round < 10 && !seen; ++round) {
        found = Found{};
        ASSERT_EQ(ql_dhtGetPeers(node.get(), hash, 0, Found::onPeers, &found), 0);
        ASSERT_TRUE(runUntil([&] { return found.done; }));
        for (const std::string& p : found.peers)
            seen = seen || p.rfind(announcer, 0) == 0;
    }
    EXPECT_TRUE(seen) << "no peer at " << announcer;

    // We announce another; a libtorrent session's lookup finds us.
    uint8_t ourHash[20];
    for (int i = 0; i < 20; ++i)
        ourHash[i] = uint8_t(0xa0 + i);
    Found announced;
    ASSERT_EQ(ql_dhtGetPeers(node.get(), ourHash, 51413, Found::onPeers, &announced), 0);
    ASSERT_TRUE(runUntil([&] { return announced.done; }));
    const std::string answer = command("find " + hex(ourHash, 20));
    EXPECT_NE(answer.find(ours + ":51413"), std::string::npos) << answer;
}

}  // namespace
