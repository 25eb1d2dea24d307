// A real session in a temporary folder, for tests of code that runs on its event thread,
// and loopback TCP connections between that code and the test.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libquenlit/session.h"
#include "support/tempdir.h"

namespace quenlit_test {

// What a test's session starts with: configuration in `configDir`, downloads in
// `configDir`/Downloads, no listening socket (tests run side by side; a test that needs one
// sets `peerPort`), room for 200 peers, only errors logged. A test sets what it is about
// on the copy it gets.
ql_sessionSettings testSessionSettings(const std::string& configDir);

struct SessionCloser {
    void operator()(ql_session* session) const { ql_sessionClose(session); }
};
// A session that a test owns, closed when it goes.
using SessionPtr = std::unique_ptr<ql_session, SessionCloser>;

// Every wait of these tests ends after this long, so that a broken connection fails a test
// instead of hanging it.
constexpr std::chrono::milliseconds kPatience{5000};

// Polls pred() until it holds or `limit` has passed; returns its last value.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience);

// Runs func on the session's event thread and waits until it ran (everything posted before
// it has run then too). A wait past kPatience fails the test, which then ends while func may
// still be queued: only a test that has already failed can meet a late call.
void runOnEventThread(ql_session* session, std::function<void()> func);

// A session with its event thread, started in the test's folder and closed after the test.
class EventSessionTest : public TempDirTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs fn on the event thread and waits until it has run.
    void runInEventThread(const std::function<void()>& fn);

    ql_session* session = nullptr;
};

// The test's end of a TCP connection on 127.0.0.1: blocking, every read bounded by kPatience.
class TestPeer {
  public:
    explicit TestPeer(int fd);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    void send(const std::vector<uint8_t>& bytes);
    // Exactly n bytes; fewer when the connection ends or the wait runs out.
    std::vector<uint8_t> recv(size_t n);
    // Whether the other side closes the connection (within kPatience), discarding what
    // arrives before.
    bool waitForClose();
    // Makes the receive buffer small, so that the other side's writes back up.
    void shrinkReceiveBuffer();
    void close();
    int fd() const { return fd_; }

  private:
    int fd_;
};

// A loopback listener that the code under test connects to.
class TestListener {
  public:
    // Listens on `addr` (127.0.0.1 unless told), at a port of the system's choosing.
    explicit TestListener(in_addr addr = in_addr{htonl(INADDR_LOOPBACK)});
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    in_addr addr() const { return addr_; }
    uint16_t port() const { return port_; }  // network byte order
    int fd() const { return fd_; }
    // The socket of the next connection, or -1 when none comes within `limit`.
    int accept(std::chrono::milliseconds limit = kPatience);

  private:
    int fd_;
    uint16_t port_;
    in_addr addr_;
};

// Connects a socket of the test to 127.0.0.1:port (network byte order); -1 on failure.
int connectTo(uint16_t port);

}  // namespace quenlit_test
