// The handshake against a real peer: libtorrent (python3-libtorrent) on 127.0.0.2, with
// each of its encryption policies, in both directions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/fdlimit.h"
#include "libquenlit/handshake.h"
#include "libquenlit/net.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/session.h"
#include "support/event-session.h"
#include "support/handshake-swarm.h"

using namespace quenlit_test;

namespace {

const char kPython[] = "/usr/bin/python3";

// Waiting for libtorrent to start and make its torrent, and for its answers.
constexpr int kStartupMsec = 20000;
constexpr int kAnswerMsec = 5000;

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// tests/unit/support/handshake_peer.py as a child process, spoken to line by line.
class LibtorrentPeer {
  public:
    LibtorrentPeer(const std::filesystem::path& folder, const char* policy, const char* level) {
        const auto script = std::filesystem::path(__FILE__).parent_path() / "support" / "handshake_peer.py";
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            std::vector<const char*> args = {kPython, script.c_str(), folder.c_str(), policy};
            if (level != nullptr) args.push_back(level);
            args.push_back(nullptr);
            execv(kPython, const_cast<char* const*>(args.data()));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    ~LibtorrentPeer() {
        if (in_ >= 0) {
            say("quit");
            close(in_);
        }
        if (out_ >= 0) close(out_);
        if (pid_ <= 0) return;
        // It ends at once on "quit"; a child that does not is stopped.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(50000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    // "ready PORT INFOHASH": the peer seeds and listens. False when it did not start.
    bool waitReady() {
        const std::optional<std::string> line = readLine(kStartupMsec);
        if (!line) return false;
        std::istringstream words(*line);
        std::string ready;
        std::string hash;
        int port = 0;
        words >> ready >> port >> hash;
        if (ready != "ready" || port <= 0 || hash.size() != 40) return false;
        port_ = htons(uint16_t(port));
        infoHash_ = fromHex(hash);
        return true;
    }

    uint16_t port() const { return port_; }  // network byte order
    const std::vector<uint8_t>& infoHash() const { return infoHash_; }

    void connectTo(uint16_t port) {
        say("connect 127.0.0.1 " + std::to_string(ntohs(port)));
        EXPECT_EQ(readLine(kAnswerMsec), std::optional<std::string>("ok"));
    }

    // libtorrent's view of its connections: "ENCRYPTED RC4" for each, e.g. "1 0" for
    // an encrypted handshake that chose plaintext.
    std::vector<std::string> connections() {
        say("peers");
        std::vector<std::string> views;
        for (std::optional<std::string> line; (line = readLine(kAnswerMsec)) && *line != "end";) {
            if (line->rfind("peer ", 0) == 0) views.push_back(line->substr(5));
        }
        return views;
    }

  private:
    void say(const std::string& line) {
        const std::string text = line + "\n";
        if (write(in_, text.data(), text.size()) < 0) ADD_FAILURE() << "the libtorrent peer has gone";
    }

    std::optional<std::string> readLine(int msec) {
        for (;;) {
            if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, msec) != 1) return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof(chunk));
            if (n <= 0) return std::nullopt;
            buffered_.append(chunk, size_t(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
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
        ASSERT_EQ(poll(&p, 1, kAnswerMsec), 1);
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
