#include "libquenlit/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/fdlimit.h"
#include "libquenlit/utils.h"

namespace {

constexpr int kSocketLimit = 4;

// A plain loopback listener on a free port, made without the socket accounting.
struct Listener {
    int fd = -1;
    uint16_t port = 0;  // host byte order

    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(fd, 8) != 0) return;
        socklen_t len = sizeof(sin);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~Listener() { close(fd); }
};

in_addr loopback() {
    in_addr addr{};
    addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool isNonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Whether `fd` becomes writable (connected) or shows an error within a few seconds.
short waitForConnect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 5000) == 1 ? p.revents : 0;
}

class Net : public testing::Test {
  protected:
    void SetUp() override {
        cache = ql_fdCacheNew(kSocketLimit);
        ql_setMessageLevel(QL_MSG_DBG);
        ql_setMessageQueuing(true);
        ql_getQueuedMessages();
    }
    void TearDown() override {
        ql_setMessageQueuing(false);
        ql_fdCacheFree(cache);
    }

    ql_fdCache* cache = nullptr;

    static std::vector<std::string> messages() {
        std::vector<std::string> texts;
        for (const ql_msgEntry& entry : ql_getQueuedMessages())
            texts.push_back(entry.text);
        return texts;
    }
};

TEST_F(Net, OpenTCPConnectsANonBlockingSocketWithTheKernelsSendBuffer) {
    Listener listener;
    ASSERT_NE(listener.port, 0);
    const in_addr addr = loopback();

    const int s = ql_netOpenTCP(cache, &addr, htons(listener.port));
    ASSERT_GE(s, 0);
    EXPECT_TRUE(isNonBlocking(s));
    // A size set by hand would hold the buffer below a fresh socket's and stop the kernel
    // from growing it with the connection.
    const int plain = socket(AF_INET, SOCK_STREAM, 0);
    int sndbuf = 0, plainSndbuf = -1;
    socklen_t len = sizeof(sndbuf);
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    getsockopt(plain, SOL_SOCKET, SO_SNDBUF, &plainSndbuf, &len);
    close(plain);
    EXPECT_GE(sndbuf, plainSndbuf);

    EXPECT_EQ(waitForConnect(s) & (POLLERR | POLLHUP), 0);
    const int accepted = accept(listener.fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    ql_fdSocketClose(cache, s);
}

TEST_F(Net, OpenTCPToAClosedPortReturnsTheSocketAndFailsLater) {
    int port = 0;
    {
        Listener gone;
        port = gone.port;
    }
    const in_addr addr = loopback();
    const int s = ql_netOpenTCP(cache, &addr, htons(uint16_t(port)));
    ASSERT_GE(s, 0);
    EXPECT_NE(waitForConnect(s) & POLLERR, 0);
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, ECONNREFUSED);
    ql_fdSocketClose(cache, s);
}

TEST_F(Net, OpenTCPAtTheSocketLimitReturnsMinusOneSilently) {
    Listener listener;
    const in_addr addr = loopback();
    std::vector<int> sockets;
    for (int i = 0; i < kSocketLimit; ++i)
        sockets.push_back(ql_netOpenTCP(cache, &addr, htons(listener.port)));
    for (int s : sockets)
        ASSERT_GE(s, 0);
    messages();

    EXPECT_EQ(ql_netOpenTCP(cache, &addr, htons(listener.port)), -1);
    EXPECT_EQ(ql_netBindTCP(cache, 0), -1);
    EXPECT_TRUE(messages().empty());

    // A closed socket gives its place back.
    ql_fdSocketClose(cache, sockets.back());
    sockets.pop_back();
    const int again = ql_netOpenTCP(cache, &addr, htons(listener.port));
    EXPECT_GE(again, 0);
    sockets.push_back(again);
    for (int s : sockets)
        ql_fdSocketClose(cache, s);
}

TEST_F(Net, BindTCPListensOnEveryAddressAndRefusesATakenPort) {
    Listener taken;
    const int s = ql_netBindTCP(cache, taken.port);
    EXPECT_EQ(s, -1);
    const std::string expected =
        "Couldn't bind port " + std::to_string(taken.port) + ": Address already in use";
    const auto texts = messages();
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end());

    // The quiet probe says the same and logs nothing.
    int err = 0;
    EXPECT_FALSE(ql_netCanListenTCP(taken.port, &err));
    EXPECT_EQ(err, EADDRINUSE);
    EXPECT_TRUE(messages().empty());

    const int bound = ql_netBindTCP(cache, 0);
    ASSERT_GE(bound, 0);
    EXPECT_TRUE(isNonBlocking(bound));
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    getsockname(bound, reinterpret_cast<sockaddr*>(&sin), &len);
    EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_ANY));
    ql_fdSocketClose(cache, bound);
}

TEST_F(Net, BindTCPReusesAPortLeftInTimeWait) {
    const int first = ql_netBindTCP(cache, 0);
    ASSERT_GE(first, 0);
    ASSERT_EQ(listen(first, 5), 0);
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    getsockname(first, reinterpret_cast<sockaddr*>(&sin), &len);
    const int port = ntohs(sin.sin_port);

    // The side that closes first keeps the connection in TIME_WAIT on the bound port.
    const in_addr addr = loopback();
    const int client = ql_netOpenTCP(cache, &addr, htons(uint16_t(port)));
    ASSERT_GE(client, 0);
    waitForConnect(client);
    pollfd p{first, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    const int served = accept(first, nullptr, nullptr);
    ASSERT_GE(served, 0);
    close(served);
    ql_fdSocketClose(cache, first);
    char byte;
    p = pollfd{client, POLLIN, 0};
    poll(&p, 1, 5000);
    EXPECT_EQ(read(client, &byte, 1), 0);
    ql_fdSocketClose(cache, client);

    const int again = ql_netBindTCP(cache, port);
    EXPECT_GE(again, 0);
    ql_fdSocketClose(cache, again);
}

TEST_F(Net, SetNonBlockingSwitchesTheModeAndPassesNegativeSocketsThrough) {
    EXPECT_EQ(ql_netSetNonBlocking(cache, -1), -1);
    const int s = ql_fdSocketCreate(cache);
    ASSERT_GE(s, 0);
    EXPECT_EQ(ql_netSetNonBlocking(cache, s), s);
    EXPECT_TRUE(isNonBlocking(s));
    ql_fdSocketClose(cache, s);
}

TEST_F(Net, IgnoreSigpipeLeavesAProgramsOwnHandlerAlone) {
    struct sigaction saved {};
    sigaction(SIGPIPE, nullptr, &saved);

    signal(SIGPIPE, SIG_DFL);
    ql_netIgnoreSigpipe();
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    static auto handler = [](int) {};
    signal(SIGPIPE, +handler);
    ql_netIgnoreSigpipe();
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, +handler);

    sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
