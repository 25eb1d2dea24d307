#include "libquenlit/port-forwarding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/json.h"
#include "libquenlit/natpmp.h"
#include "libquenlit/rpc-methods.h"
#include "libquenlit/session.h"
#include "libquenlit/upnp.h"
#include "libquenlit/utils.h"
#include "support/event-session.h"
#include "support/fake-gateway.h"
#include "support/free-port.h"
#include "support/tempdir.h"

using quenlit_test::FakeNatpmpGateway;
using quenlit_test::FakeUpnpGateway;
using quenlit_test::freePort;
using quenlit_test::runOnEventThread;
using quenlit_test::SessionPtr;
using quenlit_test::TempDirTest;
using quenlit_test::testSessionSettings;
using Requests = std::vector<std::string>;

namespace {

// Connects from 127.0.0.7 so that the accepted address can be told from the listener's.
bool connectFrom7(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.7", &local.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 100; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

struct Incoming {
    ql_fdCache* cache;
    std::atomic<int> count{0};
    std::atomic<uint32_t> address{0};
};

void takeIncoming(void* user, const in_addr* address, uint16_t, int socket) {
    auto* in = static_cast<Incoming*>(user);
    in->address = address->s_addr;
    ql_fdSocketClose(in->cache, socket);
    ++in->count;
}

class PortForwarding : public TempDirTest {
  protected:
    SessionPtr start(int port, int messageLevel = QL_MSG_ERR) {
        ql_sessionSettings settings = testSessionSettings(dir.str());
        settings.peerPort = port;
        settings.messageLevel = messageLevel;
        return SessionPtr(ql_sessionInit(settings));
    }
};

// A session whose port mapping goes to routers played by the test. The routers are declared
// first so that they outlive the session's last pulse.
class PortMapping : public PortForwarding {
  protected:
    void startMapping(int port) {
        session = start(port, QL_MSG_INF);
        ASSERT_NE(session, nullptr);
        ql_sessionLock(session.get());
        ql_portForwardingSetMappers(session->shared, ql_upnpInitWithCalls(upnp.calls()),
                                    ql_natpmpInitWithCalls(natpmp.calls()));
        ql_sessionUnlock(session.get());
    }
    int status() {
        ql_sessionLock(session.get());
        int status = ql_portForwardingGetStatus(session->shared);
        ql_sessionUnlock(session.get());
        return status;
    }
    // What RPC's "session-get" answers as "port-forwarding-status".
    std::string rpcStatus() {
        std::string answer;
        runOnEventThread(session.get(),
                         [&] { answer = ql_rpcExecJSON(session.get(), R"({"method":"session-get"})", -1); });
        ql_benc top{};
        ql_benc* args = nullptr;
        const char* text = "";
        if (ql_jsonParse(answer.data(), ptrdiff_t(answer.size()), &top) == 0 &&
            ql_bencDictFindDict(&top, "arguments", &args))
            ql_bencDictFindStr(args, "port-forwarding-status", &text);
        std::string status = text;
        ql_bencFree(&top);
        return status;
    }
    static bool contains(const Requests& requests, const std::string& request) {
        return std::find(requests.begin(), requests.end(), request) != requests.end();
    }

    FakeUpnpGateway upnp;
    FakeNatpmpGateway natpmp;
    SessionPtr session;
};

TEST_F(PortMapping, UpnpMappedAndNatpmpFailedIsForwardedAndCloseRemovesTheMapping) {
    const int port = freePort();
    const std::string mapping = std::to_string(port) + " TCP";
    natpmp.setInitResult(-3);  // no gateway found
    testing::internal::CaptureStderr();
    startMapping(port);
    ql_sessionSetPortForwardingEnabled(session.get(), true);
    EXPECT_TRUE(eventually([&] { return status() == QL_PORT_MAPPED; }));
    EXPECT_EQ(rpcStatus(), "Forwarded");
    session.reset();
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(upnp.requests(),
              (Requests{"discover", "add " + mapping + " 10.200.0.2 Quenlit", "delete " + mapping}));
    EXPECT_EQ(natpmp.requests(), (Requests{"init"}));
    for (const char* line : {"Port Forwarding: State changed from \"Not forwarded\" to \"Forwarded\"",
                             "Port Forwarding (UPnP): Port forwarding successful!",
                             "Port Forwarding: State changed from \"Forwarded\" to \"Not forwarded\"",
                             "Port Forwarding: Stopped"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(PortMapping, BothMappedAndBothRemovedAtClose) {
    const int port = freePort();
    const std::string p = std::to_string(port);
    startMapping(port);
    ql_sessionSetPortForwardingEnabled(session.get(), true);
    // NAT-PMP reads the public address once its command wait is over on its own clock.
    EXPECT_TRUE(eventually([&] { return contains(natpmp.requests(), "public address"); }));
    natpmp.advance(QL_NATPMP_COMMAND_WAIT);
    EXPECT_TRUE(eventually([&] { return contains(natpmp.requests(), "map " + p + " " + p + " 3600"); }));
    EXPECT_EQ(status(), QL_PORT_MAPPED);
    ql_sessionSetPortForwardingEnabled(session.get(), false);
    EXPECT_TRUE(eventually([&] { return status() == QL_PORT_UNMAPPED; }));
    ql_sessionSetPortForwardingEnabled(session.get(), true);
    EXPECT_TRUE(eventually([&] { return status() == QL_PORT_MAPPED; }));
    upnp.takeRequests();
    natpmp.takeRequests();

    session.reset();
    EXPECT_EQ(upnp.requests(), (Requests{"delete " + p + " TCP"}));
    EXPECT_EQ(natpmp.requests(), (Requests{"map " + p + " " + p + " 0", "close"}));
}

TEST_F(PortForwarding, ListensHandsOverAndFollowsThePort) {
    int first = freePort();
    SessionPtr session = start(first);
    ASSERT_NE(session, nullptr);
    Incoming incoming{session->fdCache};
    ql_sessionLock(session.get());
    ql_portForwardingSetIncomingHandler(session->shared, takeIncoming, &incoming);
    EXPECT_EQ(ql_portForwardingGetStatus(session->shared), QL_PORT_UNMAPPED);
    ql_sessionUnlock(session.get());

    ASSERT_TRUE(eventually([&] { return connectFrom7(first); }));
    ASSERT_TRUE(eventually([&] { return incoming.count > 0; }));
    char text[INET_ADDRSTRLEN];
    in_addr a{incoming.address};
    EXPECT_STREQ(inet_ntop(AF_INET, &a, text, sizeof text), "127.0.0.7");

    int second = freePort();
    ql_sessionSetPeerPort(session.get(), second);
    EXPECT_TRUE(eventually([&] { return ql_sessionGetPeerPort(session.get()) == second; }));
    ASSERT_TRUE(eventually([&] { return connectFrom7(second); }));
    EXPECT_TRUE(eventually([&] { return !connectFrom7(first); }));
}

TEST_F(PortForwarding, NoListenerWithoutAPortAndCloseReleasesIt) {
    int port = freePort();
    {
        SessionPtr session = start(0);
        ASSERT_NE(session, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_FALSE(connectFrom7(port));
        ql_sessionSetPeerPort(session.get(), port);
        ASSERT_TRUE(eventually([&] { return connectFrom7(port); }));
    }
    EXPECT_FALSE(connectFrom7(port));
}

TEST_F(PortForwarding, PortInUseIsReportedAndRetried) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    testing::internal::CaptureStderr();
    SessionPtr session = start(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    close(busy);
    Incoming incoming{session->fdCache};
    ql_sessionLock(session.get());
    ql_portForwardingSetIncomingHandler(session->shared, takeIncoming, &incoming);
    ql_sessionUnlock(session.get());
    EXPECT_TRUE(eventually([&] { return connectFrom7(port) && incoming.count > 0; }));
    session.reset();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Port Forwarding: Couldn't open port " + std::to_string(port) +
                       " to listen for incoming peer connections (errno 98 - Address already in use)"),
              std::string::npos)
        << log;
}

TEST(PortForwardingNames, StatusNames) {
    struct Case {
        int status;
        const char* name;
    } cases[] = {{QL_PORT_ERROR, "???"},          {QL_PORT_UNMAPPED, "Not forwarded"},
                 {QL_PORT_UNMAPPING, "Stopping"}, {QL_PORT_MAPPING, "Starting"},
                 {QL_PORT_MAPPED, "Forwarded"},   {7, "notfound"}};
    for (const auto& c : cases)
        EXPECT_STREQ(ql_portForwardingStatusName(c.status), c.name);
}

}  // namespace
