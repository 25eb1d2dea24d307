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
#include "support/dht-node.h"
#include "support/tempdir.h"

using namespace quenlit_test;

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;
// Our node, and the first of the libtorrent sessions' addresses after it.
constexpr int kOurAddress = 80;
constexpr int kFirstPeer = 81;
constexpr int kPeers = 4;

std::string hex(const uint8_t* bytes, size_t len) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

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

    bool runUntil(const std::function<bool()>& pred) { return runBaseUntil(base, pred, kPatience); }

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
    DhtPtr node;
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
    DhtFound found;
    bool seen = false;
    for (int round = 0; round < 10 && !seen; ++round) {
        found = DhtFound{};
        ASSERT_EQ(ql_dhtGetPeers(node.get(), hash, 0, DhtFound::onPeers, &found), 0);
        ASSERT_TRUE(runUntil([&] { return found.doneCalls == 1; }));
        for (const std::string& p : found.peers)
            seen = seen || p.rfind(announcer, 0) == 0;
    }
    EXPECT_TRUE(seen) << "no peer at " << announcer;

    // We announce another; a libtorrent session's lookup finds us.
    uint8_t ourHash[20];
    for (int i = 0; i < 20; ++i)
        ourHash[i] = uint8_t(0xa0 + i);
    DhtFound announced;
    ASSERT_EQ(ql_dhtGetPeers(node.get(), ourHash, 51413, DhtFound::onPeers, &announced), 0);
    ASSERT_TRUE(runUntil([&] { return announced.doneCalls == 1; }));
    const std::string answer = command("find " + hex(ourHash, 20));
    EXPECT_NE(answer.find(ours + ":51413"), std::string::npos) << answer;
}

}  // namespace
