// The DHT node on live loopback sockets: several of our nodes finding each other and a peer,
// the state file, and hostile datagrams and floods from test sockets.
#include "libquenlit/dht.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/krpc.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using quenlit_test::TempDirTest;

// Every wait of these tests ends after this long.
constexpr auto kPatience = 30s;

struct DhtFree {
    void operator()(ql_dht* dht) const { ql_dhtFree(dht); }
};
using DhtPtr = std::unique_ptr<ql_dht, DhtFree>;

sockaddr_in loopback(int last, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(last));
    a.sin_port = htons(port);
    return a;
}

// What a lookup reported to its user.
struct Found {
    std::vector<std::string> peers;  // "a.b.c.d:port"
    int doneCalls = 0;
    int callsAfterDone = 0;

    static void onPeers(void* user, const uint8_t*, const uint8_t* peers, size_t count, bool isDone) {
        auto* found = static_cast<Found*>(user);
        if (found->doneCalls > 0) ++found->callsAfterDone;
        if (isDone) ++found->doneCalls;
        for (size_t i = 0; i < count; ++i) {
            in_addr ip{};
            uint16_t port = 0;
            std::memcpy(&ip, peers + i * 6, 4);
            std::memcpy(&port, peers + i * 6 + 4, 2);
            found->peers.push_back(std::string(inet_ntoa(ip)) + ":" + std::to_string(ntohs(port)));
        }
    }
};

// A test's UDP socket on 127.0.0.x, playing another node byte by byte.
class TestNode {
  public:
    explicit TestNode(int last) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(last, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof address_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
    }
    ~TestNode() { close(fd_); }
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    void sendTo(const sockaddr_in& to, const std::string& bytes) const {
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram waiting, without blocking; false when none is there.
    bool receive(std::string* bytes, sockaddr_in* from = nullptr) const {
        char buffer[65536];
        sockaddr_in source{};
        socklen_t len = sizeof source;
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &len);
        if (n < 0) return false;
        bytes->assign(buffer, size_t(n));
        if (from != nullptr) *from = source;
        return true;
    }
    const sockaddr_in& address() const { return address_; }

  private:
    int fd_;
    sockaddr_in address_{};
};

class DhtTest : public TempDirTest {
  protected:
    void SetUp() override { base = event_base_new(); }
    void TearDown() override {
        nodes.clear();
        event_base_free(base);
    }

    // A node of ours on 127.0.0.`last`, any free port.
    ql_dht* startNode(int last, const std::string& stateFile = {}) {
        const std::string address = "127.0.0." + std::to_string(last);
        int error = 0;
        ql_dht* dht =
            ql_dhtNew(base, address.c_str(), 0, stateFile.empty() ? nullptr : stateFile.c_str(), &error);
        EXPECT_NE(dht, nullptr) << "error " << error;
        nodes.emplace_back(dht);
        return dht;
    }

    static sockaddr_in addressOf(ql_dht* dht, int last) { return loopback(last, ql_dhtGetPort(dht)); }

    // Runs the loop until pred() holds or kPatience has passed; returns pred()'s last value.
    bool runUntil(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            event_base_loop(base, EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The node's answer to `query` sent from `from`: the first datagram that comes back.
    bool ask(TestNode& from, const sockaddr_in& to, const std::string& query, ql_krpcMessage* answer) {
        from.sendTo(to, query);
        std::string bytes;
        if (!runUntil([&] { return from.receive(&bytes); })) return false;
        return ql_krpcParse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), answer) == 0;
    }

    ql_dhtStats stats(ql_dht* dht) {
        ql_dhtStats s{};
        ql_dhtGetStats(dht, &s);
        return s;
    }

    event_base* base = nullptr;
    std::vector<DhtPtr> nodes;
};

TEST_F(DhtTest, ThreeNodesFindEachOtherAndAnAnnouncedPeer) {
    ql_dht* a = startNode(1);
    ql_dht* b = startNode(2);
    ql_dht* c = startNode(3);
    ql_dhtAddNode(b, addressOf(a, 1));
    ql_dhtAddNode(c, addressOf(a, 1));
    ASSERT_TRUE(runUntil([&] {
        return stats(a).goodNodes == 2 && stats(b).goodNodes == 2 && stats(c).goodNodes == 2;
    })) << stats(a).goodNodes
        << " " << stats(b).goodNodes << " " << stats(c).goodNodes;

    const uint8_t hash[20] = {0xab, 0xcd, 1, 2, 3};
    Found announced;
    ASSERT_EQ(ql_dhtGetPeers(b, hash, 6881, Found::onPeers, &announced), 0);
    ASSERT_TRUE(runUntil([&] { return announced.doneCalls == 1; }));
    EXPECT_TRUE(announced.peers.empty());
    ASSERT_TRUE(runUntil([&] { return stats(a).peersStored == 1 && stats(c).peersStored == 1; }));

    Found found;
    ASSERT_EQ(ql_dhtGetPeers(c, hash, 0, Found::onPeers, &found), 0);
    ASSERT_TRUE(runUntil([&] { return found.doneCalls == 1; }));
    EXPECT_EQ(found.peers, std::vector<std::string>{"127.0.0.2:6881"});
    EXPECT_EQ(found.callsAfterDone, 0);
    EXPECT_EQ(stats(c).lookups, 0);
}

}  // namespace
