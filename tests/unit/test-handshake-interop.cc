// The handshake against a real peer: libtorrent (python3-libtorrent) on 127.0.0.2, with
// each of its encryption policies, in both directions.
#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/fdlimit.h"
#include "libquenlit/handshake.h"
#include "libquenlit/net.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/session.h"
#include "support/child-process.h"
#include "support/event-session.h"
#include "support/handshake-swarm.h"

using namespace quenlit_test;

namespace {

// Waiting for libtorrent to start and make its torrent, and for its answers.
constexpr std::chrono::milliseconds kStartup{20000};
constexpr std::chrono::milliseconds kAnswer{5000};

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// tests/unit/support/handshake_peer.py, seeding from 127.0.0.2.
class LibtorrentPeer {
  public:
    LibtorrentPeer(const std::filesystem::path& folder, const char* policy, const char* level)
        : child_(pythonHelper("unit/support/handshake_peer.py",
                              level != nullptr ? std::vector<std::string>{folder.string(), policy, level}
                                               : std::vector<std::string>{folder.string(), policy})) {}

    // "ready PORT INFOHASH": the peer seeds and listens. False when it did not start.
    bool waitReady() {
        const auto fields = child_.waitReady(kStartup);
        if (!fields || fields->size() != 2 || (*fields)[1].size() != 40) return false;
        const int port = std::atoi((*fields)[0].c_str());
        if (port <= 0 || port > 65535) return false;
        port_ = htons(uint16_t(port));
        infoHash_ = fromHex((*fields)[1]);
        return true;
    }

    uint16_t port() const { return port_; }  // network byte order
    const std::vector<uint8_t>& infoHash() const { return infoHash_; }

    void connectTo(uint16_t port) {
        say("connect 127.0.0.1 " + std::to_string(ntohs(port)));
        EXPECT_EQ(child_.readLine(kAnswer), "ok");
    }

    // libtorrent's view of its connections: "ENCRYPTED RC4" for each, e.g. "1 0" for
    // an encrypted handshake that chose plaintext.
    std::vector<std::string> connections() {
        say("peers");
        std::vector<std::string> views;
        for (std::string line; !(line = child_.readLine(kAnswer)).empty() && line != "end";) {
            if (line.rfind("peer ", 0) == 0) views.push_back(line.substr(5));
        }
        return views;
    }

  private:
    void say(const std::string& line) {
        if (!child_.writeLine(line)) ADD_FAILURE() << "the libtorrent peer has gone";
    }

    ChildProcess child_;
    uint16_t port_ = 0;
    std::vector<uint8_t> infoHash_;
};

// One cell of the matrix: our encryption mode against libtorrent's policy.
struct Cell {
    const char* name;
    int ourMode;
    const char* policy;  // the harness's "forced", "disabled", "enabled"
    const char* level;   // libtorrent's allowed_enc_level when not the policy's own, or null
    bool isConnected;
    int encryption;              // what our side reached
    const char* libtorrentView;  // "ENCRYPTED RC4" as libtorrent reports the connection
};

std::string cellName(const testing::TestParamInfo<Cell>& info) {
    return info.param.name;
}
void PrintTo(const Cell& cell, std::ostream* os) {
    *os << cell.name;
}

class Interop : public EventSessionTest, public testing::WithParamInterface<Cell> {
  protected:
    void SetUp() override {
        EventSessionTest::SetUp();
        const Cell& c = GetParam();
        libtorrent.emplace(dir.path(), c.policy, c.level);
        ASSERT_TRUE(libtorrent->waitReady()) << "libtorrent did not start: is python3-libtorrent installed?";
    }

    void TearDown() override {
        if (swarm) runInEventThread([&] { swarm->close(); });
        libtorrent.reset();
        EventSessionTest::TearDown();
    }

    // Runs the cell: `connect` makes one connection and starts our handshake on it.
    void run(const std::function<void()>& connect) {
        const Cell& c = GetParam();
        // libtorrent 2.0.8 computes the mask of the obfuscated info hash over its shared
        // secret without padding it to 96 bytes, so about one MSE handshake in 256 with it
        // fails: it finds no torrent for the hash we send, or sends one that matches none.
        // A cell that uses MSE gets two more tries, each with a new secret (libtorrent makes
        // a new key for every connection).
        const int tries = c.libtorrentView[0] == '1' ? 3 : 1;
        for (int attempt = 1;; ++attempt) {
            if (swarm) runInEventThread([&] { swarm->close(); });
            swarm.emplace(libtorrent->infoHash(), reinterpret_cast<const uint8_t*>(ql_getPeerId()));
            connect();
            ASSERT_TRUE(waitFor([&] { return swarm->doneCalls() > 0; }, std::chrono::milliseconds(20000)));
            const bool isExpected =
                swarm->isConnected == c.isConnected && (!c.isConnected || swarm->encryption == c.encryption);
            if (isExpected || attempt == tries) break;
        }
        EXPECT_EQ(swarm->doneCalls(), 1);
        ASSERT_EQ(swarm->isConnected, c.isConnected);
        if (!c.isConnected) return;
        EXPECT_EQ(swarm->encryption, c.encryption);
        ASSERT_EQ(swarm->peerId.size(), 20u);
        EXPECT_EQ(std::string(swarm->peerId.begin(), swarm->peerId.begin() + 3), "-LT");
        EXPECT_TRUE(swarm->supportsLtep);

        // libtorrent may list the connection before its side of the handshake has set the
        // connection's flags, and for a while still list one of an earlier try.
        const std::vector<std::string> expected{c.libtorrentView};
        std::vector<std::string> views;
        waitFor([&] { return (views = libtorrent->connections()) == expected; });
        EXPECT_EQ(views, expected);
    }

    std::optional<LibtorrentPeer> libtorrent;
    std::optional<HandshakeSwarm> swarm;
};

class Outgoing : public Interop {};

TEST_P(Outgoing, HandshakeWithALibtorrentSeeder) {
    run([&] {
        runInEventThread([&] {
            in_addr addr{};
            inet_pton(AF_INET, "127.0.0.2", &addr);
            const int s = ql_netOpenTCP(session->fdCache, &addr, libtorrent->port());
            ASSERT_GE(s, 0);
            ql_peerIo* io =
                ql_peerIoNewOutgoing(session, &addr, libtorrent->port(), libtorrent->infoHash().data(), s);
            ASSERT_NE(io, nullptr);
            swarm->start(io, GetParam().ourMode);
        });
    });
}

constexpr int TOL = QL_ENCRYPTION_TOLERATED;
constexpr int PREF = QL_ENCRYPTION_PREFERRED;
constexpr int REQ = QL_ENCRYPTION_REQUIRED;
constexpr int NONE = QL_PEER_ENCRYPTION_NONE;
constexpr int RC4 = QL_PEER_ENCRYPTION_RC4;

INSTANTIATE_TEST_SUITE_P(Matrix, Outgoing,
                         testing::Values(
                             // Tolerated never starts MSE, which a peer that insists on encryption refuses.
                             Cell{"TolerantToForced", TOL, "forced", nullptr, false, 0, ""},
                             Cell{"TolerantToDisabled", TOL, "disabled", nullptr, true, NONE, "0 0"},
                             Cell{"TolerantToEnabled", TOL, "enabled", nullptr, true, NONE, "0 0"},
                             Cell{"PreferredToForced", PREF, "forced", nullptr, true, RC4, "1 1"},
                             // The MSE attempt is dropped and retried in plaintext on a new connection.
                             Cell{"PreferredToDisabled", PREF, "disabled", nullptr, true, NONE, "0 0"},
                             Cell{"PreferredToEnabled", PREF, "enabled", nullptr, true, RC4, "1 1"},
                             Cell{"RequiredToForced", REQ, "forced", nullptr, true, RC4, "1 1"},
                             Cell{"RequiredToDisabled", REQ, "disabled", nullptr, false, 0, ""},
                             Cell{"RequiredToEnabled", REQ, "enabled", nullptr, true, RC4, "1 1"}),
                         cellName);

class Incoming : public Interop {};

TEST_P(Incoming, HandshakeWithALibtorrentPeerConnectingToUs) {
    std::optional<TestListener> ours;
    run([&] {
        // A new port for every try: libtorrent does not call again soon at an address that
        // has just failed.
        ours.emplace();
        libtorrent->connectTo(ours->port());
        pollfd p{ours->fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, int(kAnswer.count())), 1);
        runInEventThread([&] {
            in_addr addr{};
            uint16_t port = 0;
            const int s = ql_fdSocketAccept(session->fdCache, ours->fd(), &addr, &port);
            ASSERT_GE(s, 0);
            ql_peerIo* io = ql_peerIoNewIncoming(session, &addr, port, s);
            ASSERT_NE(io, nullptr);
            swarm->start(io, GetParam().ourMode);
        });
    });
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, Incoming,
    testing::Values(Cell{"PlaintextToTolerant", TOL, "disabled", nullptr, true, NONE, "0 0"},
                    Cell{"PlaintextToPreferred", PREF, "disabled", nullptr, true, NONE, "0 0"},
                    Cell{"PlaintextToRequired", REQ, "disabled", nullptr, false, 0, ""},
                    Cell{"Rc4OnlyToTolerant", TOL, "forced", nullptr, true, RC4, "1 1"},
                    Cell{"Rc4OnlyToRequired", REQ, "forced", nullptr, true, RC4, "1 1"},
                    // MSE offering both methods: we choose by our preference.
                    Cell{"EitherToTolerant", TOL, "forced", "both", true, NONE, "1 0"},
                    Cell{"EitherToPreferred", PREF, "forced", "both", true, RC4, "1 1"},
                    Cell{"EnabledToPreferred", PREF, "enabled", nullptr, true, RC4, "1 1"}),
    cellName);

}  // namespace
