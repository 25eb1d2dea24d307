#include "support/event-session.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "libquenlit/session.h"
#include "libquenlit/utils.h"
#include "support/event-thread.h"

namespace quenlit_test {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

ql_sessionSettings testSessionSettings(const std::string& configDir) {
    ql_sessionSettings settings{};
    settings.configDir = configDir;
    settings.tag = "test";
    settings.downloadDir = configDir + "/Downloads";
    settings.peerPort = 0;
    settings.globalPeerLimit = 200;
    settings.messageLevel = QL_MSG_ERR;
    return settings;
}

void EventSessionTest::SetUp() {
    ql_sessionSettings settings = testSessionSettings((dir.path() / "config").string());
    settings.encryptionMode = QL_ENCRYPTION_PREFERRED;
    session = ql_sessionInit(settings);
    ASSERT_NE(session, nullptr);
}

void EventSessionTest::TearDown() {
    if (session != nullptr) ql_sessionClose(session);
}

void runOnEventThread(ql_session* session, std::function<void()> func) {
    ASSERT_TRUE(runOnEventThreadWithin(session, std::move(func), kPatience))
        << "the event thread refused the call or did not run it in time";
}

void EventSessionTest::runInEventThread(const std::function<void()>& fn) {
    runOnEventThread(session, fn);
}

TestPeer::TestPeer(int fd) : fd_(fd) {
    const timeval tv{kPatience.count() / 1000, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

TestPeer::~TestPeer() {
    close();
}

void TestPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TestPeer::send(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += size_t(n);
    }
}

std::vector<uint8_t> TestPeer::recv(size_t n) {
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd_, bytes.data() + got, n - got, 0);
        if (r <= 0) break;
        got += size_t(r);
    }
    bytes.resize(got);
    return bytes;
}

bool TestPeer::waitForClose() {
    uint8_t scratch[4096];
    for (;;) {
        const ssize_t r = ::recv(fd_, scratch, sizeof(scratch), 0);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
}

void TestPeer::shrinkReceiveBuffer() {
    const int size = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

TestListener::TestListener(in_addr addr)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(0), addr_(addr) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(fd_, 8) != 0) return;
    socklen_t len = sizeof(sin);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = sin.sin_port;
}

TestListener::~TestListener() {
    ::close(fd_);
}

int TestListener::accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = port;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace quenlit_test
