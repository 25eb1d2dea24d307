// The DHT node on live loopback sockets: several of our nodes finding each other and a peer,
// the state file, and hostile datagrams and floods from test sockets.
#include "libquenlit/dht.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/dht-store.h"
#include "libquenlit/dht-table.h"
#include "libquenlit/krpc.h"
#include "libquenlit/utils.h"
#include "support/dht-node.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace quenlit_test;

// Every wait of these tests ends after this long.
constexpr auto kPatience = 30s;

sockaddr_in loopback(int last, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(last));
    a.sin_port = htons(port);
    return a;
}

int parse(const std::string& bytes, ql_krpcMessage* msg) {
    return ql_krpcParse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), msg);
}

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

// The monotonic clock the node reads, moved on by the test.
struct TestClock {
    int64_t offset = 0;
    static int64_t now(void* user) {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() +
               static_cast<TestClock*>(user)->offset;
    }
};

class DhtTest : public TempDirTest {
  protected:
    void SetUp() override { base = event_base_new(); }
    void TearDown() override {
        nodes.clear();
        // What the nodes left to the loop (a cancelled name lookup's last callbacks) runs, as
        // it would on a session's loop, before the base goes.
        for (int i = 0; i < 3; ++i)
            event_base_loop(base, EVLOOP_NONBLOCK);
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

    // A node that reads the time from `clock`.
    ql_dht* startNodeOnTestClock(int last) {
        ql_dht* dht = startNode(last);
        ql_dhtSetClock(dht, TestClock::now, &clock);
        return dht;
    }

    static sockaddr_in addressOf(ql_dht* dht, int last) { return loopback(last, ql_dhtGetPort(dht)); }

    bool runUntil(const std::function<bool()>& pred) { return runBaseUntil(base, pred, kPatience); }

    // The node's answer to `query` sent from `from`: the first answer or error that comes
    // back. The node's own queries on the way (it pings askers it does not know) are skipped.
    bool ask(TestNode& from, const sockaddr_in& to, const std::string& query, ql_krpcMessage* answer,
             std::string* raw = nullptr) {
        from.sendTo(to, query);
        std::string scratch;
        std::string& bytes = raw != nullptr ? *raw : scratch;
        return runUntil([&] {
            return from.receive(&bytes) && parse(bytes, answer) == 0 && answer->type != QL_KRPC_QUERY;
        });
    }

    // Whether everything `node` has received but not read is a ping from the node.
    static bool onlyPingsWaiting(const TestNode& node) {
        std::string bytes;
        while (node.receive(&bytes)) {
            ql_krpcMessage msg;
            if (parse(bytes, &msg) != 0 || msg.type != QL_KRPC_QUERY || msg.method != QL_KRPC_PING)
                return false;
        }
        return true;
    }

    // Node 127.0.0.1 holding the peer 127.0.0.2:51413 of `hash`, announced to it by node
    // 127.0.0.2, which bootstrapped from it; null, with the failure added, when that fails.
    ql_dht* startNodeHoldingAPeer(const uint8_t* hash) {
        ql_dht* a = startNode(1);
        ql_dht* b = startNode(2);
        ql_dhtAddNode(b, addressOf(a, 1));
        DhtFound announced;
        if (runUntil([&] { return stats(a).goodNodes == 1; }) &&
            ql_dhtGetPeers(b, hash, 51413, DhtFound::onPeers, &announced) == 0 &&
            runUntil([&] { return announced.doneCalls == 1 && stats(a).peersStored == 1; }))
            return a;
        ql_dhtCancel(b, &announced);
        ADD_FAILURE() << "the peer was not announced to the first node";
        return nullptr;
    }

    ql_dhtStats stats(ql_dht* dht) {
        ql_dhtStats s{};
        ql_dhtGetStats(dht, &s);
        return s;
    }

    event_base* base = nullptr;
    TestClock clock;  // before the nodes, which may read it until they go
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
    DhtFound announced;
    ASSERT_EQ(ql_dhtGetPeers(b, hash, 6881, DhtFound::onPeers, &announced), 0);
    ASSERT_TRUE(runUntil([&] { return announced.doneCalls == 1; }));
    EXPECT_TRUE(announced.peers.empty());
    ASSERT_TRUE(runUntil([&] { return stats(a).peersStored == 1 && stats(c).peersStored == 1; }));

    DhtFound found;
    ASSERT_EQ(ql_dhtGetPeers(c, hash, 0, DhtFound::onPeers, &found), 0);
    ASSERT_TRUE(runUntil([&] { return found.doneCalls == 1; }));
    EXPECT_EQ(found.peers, std::vector<std::string>{"127.0.0.2:6881"});
    EXPECT_EQ(found.callsAfterDone, 0);
    EXPECT_EQ(stats(c).lookups, 0);
}

// A query of ours as another node would send it: id 0x42..., target 0x17....
ql_krpcMessage query(int method, const std::string& transaction = "tx") {
    ql_krpcMessage q;
    q.type = QL_KRPC_QUERY;
    q.method = method;
    q.transaction = transaction;
    std::memset(q.id, 0x42, sizeof q.id);
    std::memset(q.target, 0x17, sizeof q.target);
    return q;
}

std::string build(const ql_krpcMessage& msg) {
    return ql_krpcBuild(&msg);
}

TEST_F(DhtTest, SixteenNodesFormATableAndALookupReachesTheClosest) {
    constexpr int kNodes = 16;
    std::vector<ql_dht*> all;
    for (int i = 0; i < kNodes; ++i)
        all.push_back(startNode(40 + i));
    for (int i = 1; i < kNodes; ++i)
        ql_dhtAddNode(all[size_t(i)], addressOf(all[0], 40));
    // Each learns its neighbours through its own lookups, not just the first node.
    ASSERT_TRUE(runUntil([&] {
        for (ql_dht* dht : all)
            if (stats(dht).goodNodes < QL_DHT_K) return false;
        return true;
    }));
    const uint8_t hash[20] = {0x5a, 0xa5, 0x5a};
    DhtFound announced;
    ASSERT_EQ(ql_dhtGetPeers(all[5], hash, 7000, DhtFound::onPeers, &announced), 0);
    ASSERT_TRUE(runUntil([&] { return announced.doneCalls == 1; }));
    // The announce goes to the K closest that answered, no further.
    int stored = 0;
    ASSERT_TRUE(runUntil([&] {
        stored = 0;
        for (ql_dht* dht : all)
            stored += stats(dht).peersStored;
        return stored == QL_DHT_K;
    })) << stored;
    DhtFound found;
    ASSERT_EQ(ql_dhtGetPeers(all[12], hash, 0, DhtFound::onPeers, &found), 0);
    ASSERT_TRUE(runUntil([&] { return found.doneCalls == 1; }));
    EXPECT_EQ(found.peers, std::vector<std::string>{"127.0.0.45:7000"});
}

TEST_F(DhtTest, EveryQueryIsAnsweredToTheAskerOnly) {
    ql_dht* dht = startNode(1);
    const sockaddr_in to = addressOf(dht, 1);
    TestNode asker(20);
    TestNode bystander(21);
    ql_krpcMessage answer;

    ASSERT_TRUE(ask(asker, to, build(query(QL_KRPC_PING, "p1")), &answer));
    EXPECT_EQ(answer.type, QL_KRPC_RESPONSE);
    EXPECT_EQ(answer.transaction, "p1");
    uint8_t id[20];
    ql_dhtGetId(dht, id);
    EXPECT_EQ(std::memcmp(answer.id, id, 20), 0);

    ASSERT_TRUE(ask(asker, to, build(query(QL_KRPC_FIND_NODE, "f1")), &answer));
    EXPECT_EQ(answer.type, QL_KRPC_RESPONSE);
    EXPECT_TRUE(answer.nodes.empty());  // nobody answered it yet

    ASSERT_TRUE(ask(asker, to, build(query(QL_KRPC_GET_PEERS, "g1")), &answer));
    EXPECT_EQ(answer.type, QL_KRPC_RESPONSE);
    EXPECT_FALSE(answer.token.empty());
    EXPECT_TRUE(answer.values.empty());
    const std::string token = answer.token;

    // announce_peer: a token from another address, or none we gave, is refused with 203.
    ql_krpcMessage announce = query(QL_KRPC_ANNOUNCE_PEER, "a1");
    announce.port = 6881;
    announce.token = token;
    ASSERT_TRUE(ask(bystander, to, build(announce), &answer));
    EXPECT_EQ(answer.type, QL_KRPC_ERROR);
    EXPECT_EQ(answer.errorCode, QL_KRPC_PROTOCOL_ERROR);
    EXPECT_EQ(answer.transaction, "a1");
    announce.token = "forged!!";
    ASSERT_TRUE(ask(asker, to, build(announce), &answer));
    EXPECT_EQ(answer.errorCode, QL_KRPC_PROTOCOL_ERROR);
    EXPECT_EQ(stats(dht).peersStored, 0);
    // The right token is taken; implied_port stores the port the query came from.
    announce.token = token;
    announce.impliedPort = true;
    ASSERT_TRUE(ask(asker, to, build(announce), &answer));
    EXPECT_EQ(answer.type, QL_KRPC_RESPONSE);
    EXPECT_EQ(stats(dht).peersStored, 1);
    ASSERT_TRUE(ask(bystander, to, build(query(QL_KRPC_GET_PEERS, "g2")), &answer));
    ASSERT_EQ(answer.values.size(), 6u);
    EXPECT_EQ(std::memcmp(answer.values.data(), &asker.address().sin_addr, 4), 0);
    EXPECT_EQ(std::memcmp(answer.values.data() + 4, &asker.address().sin_port, 2), 0);
    // A node that says it is read-only is answered, never pinged: a ping would come first.
    TestNode readOnly(31);
    ql_krpcMessage ro = query(QL_KRPC_PING, "ro");
    ro.readOnly = true;
    readOnly.sendTo(to, build(ro));
    std::string first;
    ASSERT_TRUE(runUntil([&] { return readOnly.receive(&first); }));
    ASSERT_EQ(parse(first, &answer), 0);
    EXPECT_EQ(answer.type, QL_KRPC_RESPONSE);
    EXPECT_EQ(answer.transaction, "ro");
    // Nothing went to either but its answers and the node's pings of a stranger.
    EXPECT_TRUE(onlyPingsWaiting(bystander));
    EXPECT_TRUE(onlyPingsWaiting(asker));
}

TEST_F(DhtTest, NodesNamedAtTheBroadcastAddressAreNotAsked) {
    ql_dht* dht = startNode(1);
    const sockaddr_in to = addressOf(dht, 1);
    uint8_t self[20];
    ql_dhtGetId(dht, self);
    TestNode neighbour(32);
    TestNode named(33);
    // The neighbour answers every query; its answers to the lookup of our own id (the node
    // runs one while its table is small) name `named` and nodes at addresses that are no
    // single host's, all closer to our id than `named`.
    auto answer = [&](const ql_krpcMessage& q) {
        ql_krpcMessage reply;
        reply.type = QL_KRPC_RESPONSE;
        reply.transaction = q.transaction;
        std::memset(reply.id, 0x99, 20);
        if (q.method == QL_KRPC_FIND_NODE && std::memcmp(q.target, self, 20) == 0) {
            ql_krpcNode real{};
            std::memcpy(real.id, self, 20);
            real.id[19] ^= 0x40;
            real.address = named.address();
            // Only the broadcast address here: the kernel refuses to send to it (no
            // SO_BROADCAST), where a multicast group would take the datagram off this host.
            for (const char* ip : {"255.255.255.255"}) {
                ql_krpcNode bogus{};
                std::memcpy(bogus.id, self, 20);
                bogus.id[19] ^= uint8_t(reply.nodes.size() + 1);
                bogus.address.sin_family = AF_INET;
                inet_pton(AF_INET, ip, &bogus.address.sin_addr);
                bogus.address.sin_port = htons(6881);
                reply.nodes.push_back(bogus);
            }
            reply.nodes.push_back(real);
        }
        neighbour.sendTo(to, build(reply));
    };
    ql_dhtAddNode(dht, neighbour.address());
    std::string bytes;
    ASSERT_TRUE(runUntil([&] {
        ql_krpcMessage q;
        while (neighbour.receive(&bytes))
            if (parse(bytes, &q) == 0 && q.type == QL_KRPC_QUERY) answer(q);
        return named.receive(&bytes);
    }));
    // Asked in the same breath as the others would have been: only `named` waits to answer.
    EXPECT_EQ(stats(dht).pendingQueries, 1);
}

TEST_F(DhtTest, BadQueriesGetTheirErrorAndGarbageGetsNothing) {
    ql_dht* dht = startNode(1);
    const sockaddr_in to = addressOf(dht, 1);
    TestNode asker(22);
    ql_krpcMessage answer;
    const std::string id = "2:id20:" + std::string(20, 'x');

    ASSERT_TRUE(ask(asker, to, "d1:ad" + id + "e1:q9:vote_node1:t2:u11:y1:qe", &answer));
    EXPECT_EQ(answer.type, QL_KRPC_ERROR);
    EXPECT_EQ(answer.errorCode, QL_KRPC_METHOD_UNKNOWN);
    EXPECT_EQ(answer.transaction, "u1");
    ASSERT_TRUE(ask(asker, to, "d1:ad" + id + "6:targeti5ee1:q9:find_node1:t2:b11:y1:qe", &answer));
    EXPECT_EQ(answer.errorCode, QL_KRPC_PROTOCOL_ERROR);
    EXPECT_EQ(answer.transaction, "b1");

    // None of these is answered, and the node goes on answering afterwards.
    std::string padded = build(query(QL_KRPC_PING, "big"));
    padded.resize(5000, 'x');
    const std::vector<std::string> ignored = {
        "",
        "garbage\xff\x00"s,
        "d1:t2:zz1:y1:re",                                                     // an answer we never asked for
        "d1:rd" + id + "e1:t4:abcd1:y1:re",                                    // the same, with a 4-byte id
        "d1:eli201e3:whye1:t4:abcd1:y1:ee",                                    // an error we never caused
        "d1:ad" + id + "e1:q4:ping1:t2:z",                                     // cut short
        std::string(3000, 'l'),                                                // nested too deep
        "d1:ad" + id + "e1:q4:ping1:t40:" + std::string(40, 't') + "1:y1:qe",  // overlong transaction id
        padded,                                                                // too long a datagram
    };
    for (const std::string& bytes : ignored)
        asker.sendTo(to, bytes);
    ASSERT_TRUE(ask(asker, to, build(query(QL_KRPC_PING, "ok")), &answer));
    EXPECT_EQ(answer.transaction, "ok");
    EXPECT_TRUE(onlyPingsWaiting(asker));
}

TEST_F(DhtTest, AnswersCountOnlyWithOurTransactionIdFromTheAddressAsked) {
    ql_dht* dht = startNode(1);
    const sockaddr_in to = addressOf(dht, 1);
    TestNode target(23);
    TestNode impostor(24);
    ql_dhtAddNode(dht, target.address());
    std::string bytes;
    sockaddr_in from{};
    ASSERT_TRUE(runUntil([&] { return target.receive(&bytes, &from); }));
    ql_krpcMessage sent;
    ASSERT_EQ(parse(bytes, &sent), 0);
    EXPECT_EQ(sent.method, QL_KRPC_FIND_NODE);
    EXPECT_TRUE(ql_krpcSameAddress(from, to));

    ql_krpcMessage reply;
    reply.type = QL_KRPC_RESPONSE;
    std::memset(reply.id, 0x33, 20);
    // Another transaction id from the right address, and the right id from another address.
    reply.transaction = sent.transaction;
    reply.transaction[0] = char(reply.transaction[0] ^ 1);
    target.sendTo(to, build(reply));
    reply.transaction = sent.transaction;
    impostor.sendTo(to, build(reply));
    // A marker query, answered once the node has read both (and pinged the stranger).
    ql_krpcMessage answer;
    ASSERT_TRUE(ask(impostor, to, build(query(QL_KRPC_PING)), &answer));
    EXPECT_EQ(stats(dht).nodes, 0);
    const int pending = stats(dht).pendingQueries;
    // The real answer enters the table, once.
    target.sendTo(to, build(reply));
    ASSERT_TRUE(runUntil([&] { return stats(dht).nodes == 1; }));
    EXPECT_EQ(stats(dht).pendingQueries, pending - 1);
    target.sendTo(to, build(reply));
    ASSERT_TRUE(ask(impostor, to, build(query(QL_KRPC_PING)), &answer));
    EXPECT_EQ(stats(dht).nodes, 1);
}

TEST_F(DhtTest, AGetPeersAnswerStaysSmall) {
    ql_dht* dht = startNode(1);
    const sockaddr_in to = addressOf(dht, 1);
    ql_krpcMessage answer;
    for (int n = 0; n < QL_DHT_MAX_VALUES_PER_ANSWER + 20; ++n) {
        TestNode peer(0x100 + n);  // 127.0.1.n
        ASSERT_TRUE(ask(peer, to, build(query(QL_KRPC_GET_PEERS)), &answer));
        ql_krpcMessage announce = query(QL_KRPC_ANNOUNCE_PEER);
        announce.port = 6881;
        announce.token = answer.token;
        ASSERT_TRUE(ask(peer, to, build(announce), &answer));
        ASSERT_EQ(answer.type, QL_KRPC_RESPONSE);
    }
    EXPECT_EQ(stats(dht).peersStored, QL_DHT_MAX_VALUES_PER_ANSWER + 20);
    TestNode asker(25);
    std::string bytes;
    ASSERT_TRUE(ask(asker, to, build(query(QL_KRPC_GET_PEERS)), &answer, &bytes));
    EXPECT_LT(bytes.size(), 1000u);
    EXPECT_EQ(answer.values.size(), 6u * QL_DHT_MAX_VALUES_PER_ANSWER);
}

TEST_F(DhtTest, TheIdAndGoodNodesSurviveARestart) {
    const std::string state = dir.str() + "/dht.dat";
    ql_dht* a = startNode(1, state);
    ql_dht* b = startNode(2);
    ql_dhtAddNode(a, addressOf(b, 2));
    ASSERT_TRUE(runUntil([&] { return stats(a).goodNodes == 1; }));
    uint8_t id[20];
    ql_dhtGetId(a, id);
    nodes.erase(nodes.begin());  // frees and saves a

    // The saved node is pinged at start and answers: no bootstrap needed.
    ql_dht* again = startNode(1, state);
    uint8_t idAgain[20];
    ql_dhtGetId(again, idAgain);
    EXPECT_EQ(std::memcmp(id, idAgain, 20), 0);
    EXPECT_EQ(stats(again).pendingQueries, 1);
    // Closed before the node answered, it keeps the node it has not heard from yet.
    nodes.pop_back();
    ql_dht* third = startNode(1, state);
    EXPECT_EQ(stats(third).pendingQueries, 1);
    ASSERT_TRUE(runUntil([&] { return stats(third).goodNodes == 1; }));
}

TEST_F(DhtTest, AMissingOrBrokenStateFileGivesAFreshNode) {
    const std::string broken = dir.write("broken.dat", "d2:id3:abc5:nodes7:garbage");
    ql_dht* fromBroken = startNode(1, broken);
    ql_dht* fromNothing = startNode(2, dir.str() + "/missing.dat");
    uint8_t a[20];
    uint8_t b[20];
    ql_dhtGetId(fromBroken, a);
    ql_dhtGetId(fromNothing, b);
    EXPECT_NE(std::memcmp(a, b, 20), 0);
    EXPECT_EQ(stats(fromBroken).nodes, 0);
    EXPECT_EQ(stats(fromBroken).pendingQueries, 0);
    // Saving writes a state file that the next start reads.
    ASSERT_EQ(ql_dhtSave(fromNothing), 0);
    std::vector<uint8_t> saved;
    ASSERT_TRUE(ql_loadFile((dir.str() + "/missing.dat").c_str(), saved));
    ql_benc root{};
    ASSERT_EQ(ql_bencLoad(saved.data(), saved.size(), &root, nullptr), 0);
    const uint8_t* idBytes = nullptr;
    size_t len = 0;
    EXPECT_TRUE(ql_bencDictFindRaw(&root, "id", &idBytes, &len));
    EXPECT_EQ(len, 20u);
    ql_bencFree(&root);
    // A state file that cannot be written is an error of the save, not of the node.
    ql_dht* unwritable = startNode(3, dir.str() + "/no/such/folder/dht.dat");
    EXPECT_EQ(ql_dhtSave(unwritable), ENOENT);
}

TEST_F(DhtTest, ABusyPortOrABadAddressIsAnError) {
    ql_dht* first = startNode(1);
    int error = 0;
    EXPECT_EQ(ql_dhtNew(base, "127.0.0.1", ql_dhtGetPort(first), nullptr, &error), nullptr);
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_EQ(ql_dhtNew(base, "not an address", 0, nullptr, &error), nullptr);
    EXPECT_EQ(error, EINVAL);
}

TEST_F(DhtTest, BootstrapNodesAreNamedAsHostAndPort) {
    ql_dht* dht = startNode(1);
    ql_dht* byNumber = startNode(2);
    ql_dht* byName = startNode(3);
    for (const char* bad : {"", "nohost", ":6881", "host:", "host:0", "host:65536", "host:12x", "host:-1"})
        EXPECT_EQ(ql_dhtAddBootstrap(dht, bad), EINVAL) << bad;
    const std::string number = "127.0.0.2:" + std::to_string(ql_dhtGetPort(byNumber));
    const std::string name = "localhost:" + std::to_string(ql_dhtGetPort(byName));
    ASSERT_EQ(ql_dhtAddBootstrap(byName, number.c_str()), 0);
    ASSERT_TRUE(runUntil([&] { return stats(byName).goodNodes == 1; }));
    // The name resolves without blocking (from the hosts file) to 127.0.0.1, where node 3 is not:
    // bind node 3's port on 127.0.0.1 instead to see the resolved address answer.
    int error = 0;
    DhtPtr onLocalhost{ql_dhtNew(base, "127.0.0.1", ql_dhtGetPort(byName), nullptr, &error)};
    ASSERT_NE(onLocalhost, nullptr) << error;
    ASSERT_EQ(ql_dhtAddBootstrap(dht, name.c_str()), 0);
    ASSERT_TRUE(runUntil([&] { return stats(dht).goodNodes == 1; }));
    ASSERT_EQ(ql_dhtAddBootstrap(dht, "name.invalid:6881"), 0);  // fails later, quietly
}

TEST_F(DhtTest, ALookupWaitsForAFirstNodeAndCancelledOnesAreNeverCalled) {
    const uint8_t hash[20] = {9, 9, 9};
    ql_dht* a = startNodeHoldingAPeer(hash);
    ASSERT_NE(a, nullptr);
    ql_dht* lonely = startNode(3);

    // Started with an empty table, a lookup waits; a cancelled one never calls back.
    DhtFound found;
    DhtFound cancelled;
    ASSERT_EQ(ql_dhtGetPeers(lonely, hash, 0, DhtFound::onPeers, &found), 0);
    ASSERT_EQ(ql_dhtGetPeers(lonely, hash, 0, DhtFound::onPeers, &cancelled), 0);
    ql_dhtCancel(lonely, &cancelled);
    EXPECT_EQ(stats(lonely).lookups, 1);
    for (int i = 0; i < 3; ++i) {
        event_base_loop(base, EVLOOP_NONBLOCK);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(found.doneCalls, 0);
    ql_dhtAddNode(lonely, addressOf(a, 1));
    ASSERT_TRUE(runUntil([&] { return found.doneCalls == 1; }));
    EXPECT_EQ(found.peers, std::vector<std::string>{"127.0.0.2:51413"});
    EXPECT_EQ(cancelled.doneCalls + int(cancelled.peers.size()), 0);
    EXPECT_EQ(ql_dhtGetPeers(lonely, nullptr, 0, DhtFound::onPeers, &found), EINVAL);
    EXPECT_EQ(ql_dhtGetPeers(lonely, hash, 0, nullptr, &found), EINVAL);
}

// A user that, from within its callback, cancels its own lookup and starts another of the
// same hash under the same user, `restarts` times; the last lookup runs to its end.
struct RestartsFromItsCallback {
    ql_dht* dht;
    const uint8_t* hash;
    int restarts;
    int peerCalls = 0;
    DhtFound last;

    static void onPeers(void* user, const uint8_t* infoHash, const uint8_t* peers, size_t count, bool isDone) {
        auto* self = static_cast<RestartsFromItsCallback*>(user);
        if (!isDone) ++self->peerCalls;
        DhtFound::onPeers(&self->last, infoHash, peers, count, isDone);
        if (isDone || self->restarts == 0) return;
        --self->restarts;
        self->last = DhtFound{};
        ql_dhtCancel(self->dht, self);
        EXPECT_EQ(ql_dhtGetPeers(self->dht, self->hash, 0, onPeers, self), 0);
    }
};

TEST_F(DhtTest, ALookupCancelledFromItsOwnCallbackIsNeverTouchedAgain) {
    const uint8_t hash[20] = {7, 7, 7};
    ql_dht* a = startNodeHoldingAPeer(hash);
    ASSERT_NE(a, nullptr);
    ql_dht* c = startNode(3);
    ql_dhtAddNode(c, addressOf(a, 1));
    ASSERT_TRUE(runUntil([&] { return stats(c).goodNodes == 1; }));

    // Each lookup hears of the one peer once: the first two cancel themselves from that call
    // and start the next, which the node must tell apart from the cancelled one of the same
    // user and hash (under ASan a touch of a cancelled lookup is a use after free).
    RestartsFromItsCallback user{c, hash, 2, 0, {}};
    ASSERT_EQ(ql_dhtGetPeers(c, hash, 0, RestartsFromItsCallback::onPeers, &user), 0);
    ASSERT_TRUE(runUntil([&] { return user.last.doneCalls == 1; }));
    EXPECT_EQ(user.restarts, 0);
    EXPECT_EQ(user.peerCalls, 3);
    EXPECT_EQ(user.last.peers, std::vector<std::string>{"127.0.0.2:51413"});
    EXPECT_EQ(user.last.callsAfterDone, 0);
    EXPECT_EQ(stats(c).lookups, 0);
}

// Resident memory in bytes.
size_t residentBytes() {
    std::vector<uint8_t> statm;
    if (!ql_loadFile("/proc/self/statm", statm)) return 0;
    statm.push_back(0);
    unsigned long pages = 0;
    unsigned long resident = 0;
    std::sscanf(reinterpret_cast<const char*>(statm.data()), "%lu %lu", &pages, &resident);
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

TEST_F(DhtTest, AFloodOfQueriesAndAnnouncesStaysWithinTheCaps) {
    ql_dht* dht = startNode(1);
    const sockaddr_in to = addressOf(dht, 1);
    // Forty sources, each with a token, then 500 announces of fresh info hashes and get_peers
    // from each: 40,000 datagrams.
    constexpr int kSources = 40;
    constexpr int kRounds = 500;
    std::vector<std::unique_ptr<TestNode>> sources;
    std::vector<std::string> tokens;
    for (int n = 0; n < kSources; ++n) {
        sources.push_back(std::make_unique<TestNode>(0x200 + n));  // 127.0.2.n
        ql_krpcMessage answer;
        ASSERT_TRUE(ask(*sources.back(), to, build(query(QL_KRPC_GET_PEERS)), &answer));
        tokens.push_back(answer.token);
    }
    const size_t before = residentBytes();
    uint32_t serial = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int n = 0; n < kSources; ++n) {
            ql_krpcMessage announce = query(QL_KRPC_ANNOUNCE_PEER);
            ++serial;
            std::memcpy(announce.target, &serial, sizeof serial);
            std::memcpy(announce.id, &serial, sizeof serial);  // a stranger each time
            announce.port = 6881;
            announce.token = tokens[size_t(n)];
            sources[size_t(n)]->sendTo(to, build(announce));
            ql_krpcMessage lookup = query(QL_KRPC_GET_PEERS);
            std::memcpy(lookup.target, &serial, sizeof serial);
            std::memcpy(lookup.id, &serial, sizeof serial);
            sources[size_t(n)]->sendTo(to, build(lookup));
        }
        // Let the node read what came, as a loaded machine would, so the flood is not simply
        // lost in the socket's buffer.
        for (int i = 0; i < 4; ++i)
            event_base_loop(base, EVLOOP_NONBLOCK);
    }
    for (int i = 0; i < 20; ++i)
        event_base_loop(base, EVLOOP_NONBLOCK);
    const ql_dhtStats s = stats(dht);
    EXPECT_EQ(s.hashesStored, QL_DHT_MAX_HASHES);
    EXPECT_LE(s.peersStored, QL_DHT_MAX_HASHES);
    EXPECT_LE(s.pendingQueries, QL_DHT_MAX_PENDING);
    EXPECT_EQ(s.nodes, 0);  // strangers that only query never enter the table
    const size_t after = residentBytes();
    EXPECT_LT(after, before + 64u * 1024 * 1024) << before << " -> " << after;
    // And it still answers a newcomer.
    TestNode newcomer(30);
    ql_krpcMessage answer;
    ASSERT_TRUE(ask(newcomer, to, build(query(QL_KRPC_PING, "still")), &answer));
    EXPECT_EQ(answer.transaction, "still");
}

TEST_F(DhtTest, OneAddressGetsOnlyItsShareOfAnswers) {
    ql_dht* dht = startNode(1);
    const sockaddr_in to = addressOf(dht, 1);
    TestNode flooder(26);
    constexpr int kQueries = 2000;
    const auto start = std::chrono::steady_clock::now();
    int answers = 0;
    std::string bytes;
    for (int i = 0; i < kQueries; ++i) {
        flooder.sendTo(to, build(query(QL_KRPC_PING)));
        if (i % 20 == 0) event_base_loop(base, EVLOOP_NONBLOCK);
        while (flooder.receive(&bytes))
            ++answers;
    }
    runUntil([&] {
        while (flooder.receive(&bytes))
            ++answers;
        return stats(dht).pendingQueries == 1;  // its one ping of the stranger
    });
    for (int i = 0; i < 10; ++i) {
        event_base_loop(base, EVLOOP_NONBLOCK);
        while (flooder.receive(&bytes))
            ++answers;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The burst, what the rate adds while the test ran, the node's one ping, and room for rounding.
    const double allowed = 2.0 * QL_DHT_QUERIES_PER_SECOND + seconds * QL_DHT_QUERIES_PER_SECOND + 2;
    EXPECT_LE(answers, allowed) << seconds << " s";
    EXPECT_GE(answers, 2 * QL_DHT_QUERIES_PER_SECOND);
}

TEST_F(DhtTest, TokensRotateAndTheOneBeforeIsStillTaken) {
    ql_dht* dht = startNodeOnTestClock(1);
    const sockaddr_in to = addressOf(dht, 1);
    TestNode asker(27);
    ql_krpcMessage answer;
    ASSERT_TRUE(ask(asker, to, build(query(QL_KRPC_GET_PEERS)), &answer));
    const std::string first = answer.token;
    // Waits for the next rotation: the token handed out changes (asked for every 50 ms, well
    // within the asker's share of answers).
    auto rotated = [&](const std::string& old) {
        clock.offset += QL_DHT_TOKEN_ROTATE_MSEC;
        for (int i = 0; i < 400; ++i) {
            const auto until = std::chrono::steady_clock::now() + 50ms;
            runUntil([&] { return std::chrono::steady_clock::now() >= until; });
            if (!ask(asker, to, build(query(QL_KRPC_GET_PEERS)), &answer)) return false;
            if (answer.token != old) return true;
        }
        return false;
    };
    ql_krpcMessage announce = query(QL_KRPC_ANNOUNCE_PEER);
    announce.port = 6881;
    announce.token = first;
    ASSERT_TRUE(rotated(first));
    const std::string second = answer.token;
    ASSERT_TRUE(ask(asker, to, build(announce), &answer));
    EXPECT_EQ(answer.type, QL_KRPC_RESPONSE);
    ASSERT_TRUE(rotated(second));
    ASSERT_TRUE(ask(asker, to, build(announce), &answer));
    EXPECT_EQ(answer.type, QL_KRPC_ERROR);
    EXPECT_EQ(answer.errorCode, QL_KRPC_PROTOCOL_ERROR);
    announce.token = second;
    ASSERT_TRUE(ask(asker, to, build(announce), &answer));
    EXPECT_EQ(answer.type, QL_KRPC_RESPONSE);
}

TEST_F(DhtTest, SilentNodesTimeOutAndLookupsEnd) {
    ql_dht* dht = startNodeOnTestClock(1);
    TestNode silent(28);
    ql_dhtAddNode(dht, silent.address());
    EXPECT_EQ(stats(dht).pendingQueries, 1);
    const uint8_t hash[20] = {1};
    DhtFound found;
    ASSERT_EQ(ql_dhtGetPeers(dht, hash, 6881, DhtFound::onPeers, &found), 0);
    clock.offset += QL_DHT_QUERY_TIMEOUT_MSEC;
    ASSERT_TRUE(runUntil([&] { return stats(dht).pendingQueries == 0; }));
    // With no node at all the lookup waits for one, but not for ever.
    EXPECT_EQ(found.doneCalls, 0);
    clock.offset += QL_DHT_LOOKUP_MSEC;
    ASSERT_TRUE(runUntil([&] { return found.doneCalls == 1; }));
    EXPECT_TRUE(found.peers.empty());
    EXPECT_EQ(stats(dht).lookups, 0);
}

TEST_F(DhtTest, QuietNodesArePingedAndStaleBucketsRefreshed) {
    ql_dht* dht = startNodeOnTestClock(1);
    const sockaddr_in to = addressOf(dht, 1);
    TestNode neighbour(29);
    // The neighbour answers the node's first query and so joins its table.
    ql_dhtAddNode(dht, neighbour.address());
    ql_krpcMessage sent;
    auto next = [&] {
        std::string bytes;
        return runUntil([&] { return neighbour.receive(&bytes) && parse(bytes, &sent) == 0; });
    };
    ASSERT_TRUE(next());
    ql_krpcMessage reply;
    reply.type = QL_KRPC_RESPONSE;
    reply.transaction = sent.transaction;
    std::memset(reply.id, 0x99, 20);
    neighbour.sendTo(to, build(reply));
    ASSERT_TRUE(runUntil([&] { return stats(dht).goodNodes == 1; }));
    // The node's own lookups ask it now and then while the table is small: answer them all.
    // After a quarter of an hour of quiet it is questionable, pinged, and its bucket refreshed.
    clock.offset += QL_DHT_GOOD_MSEC;
    bool pinged = false;
    bool refreshed = false;
    uint8_t self[20];
    ql_dhtGetId(dht, self);
    ASSERT_TRUE(runUntil([&] {
        std::string bytes;
        while (neighbour.receive(&bytes)) {
            if (parse(bytes, &sent) != 0) continue;
            pinged = pinged || sent.method == QL_KRPC_PING;
            refreshed =
                refreshed || (sent.method == QL_KRPC_FIND_NODE && std::memcmp(sent.target, self, 20) != 0);
            reply.transaction = sent.transaction;
            neighbour.sendTo(to, build(reply));
        }
        return pinged && refreshed && stats(dht).goodNodes == 1;
    })) << pinged
        << refreshed;
}

}  // namespace
