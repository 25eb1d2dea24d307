#include "libquenlit/dht-session.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/session.h"
#include "libquenlit/utils.h"
#include "support/event-session.h"
#include "support/free-port.h"
#include "support/torrent-maker.h"

using quenlit_test::SessionTest;

namespace {

TEST(DhtSessionLookupInterval, SoonerWithFewerPeers) {
    const struct {
        int peers;
        int secs;
    } cases[] = {
        {0, QL_DHT_NO_PEERS_INTERVAL_SECS},
        {1, QL_DHT_FEW_PEERS_INTERVAL_SECS},
        {QL_DHT_FEW_PEERS - 1, QL_DHT_FEW_PEERS_INTERVAL_SECS},
        {QL_DHT_FEW_PEERS, QL_DHT_LOOKUP_INTERVAL_SECS},
        {500, QL_DHT_LOOKUP_INTERVAL_SECS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ql_dhtSessionLookupInterval(c.peers), c.secs) << c.peers << " peers";
    EXPECT_LE(QL_DHT_NO_PEERS_INTERVAL_SECS, QL_DHT_FEW_PEERS_INTERVAL_SECS);
    EXPECT_LE(QL_DHT_FEW_PEERS_INTERVAL_SECS, QL_DHT_LOOKUP_INTERVAL_SECS);
}

// The node follows the settings and the peer port; its state is kept in the configuration
// folder when the session closes.
class DhtSession : public SessionTest {
  protected:
    // Waits (bounded) until the node's port is `port`, 0 meaning that no node runs.
    bool nodePortBecomes(int port) {
        for (int i = 0; i < 500 && ql_dhtSessionGetPort(session) != port; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ql_dhtSessionGetPort(session) == port;
    }

    void setPeerPort(int port) {
        ql_sessionSetPeerPort(session, port);
        for (int i = 0; i < 500 && ql_sessionGetPeerPort(session) != port; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(ql_sessionGetPeerPort(session), port);
    }
};

TEST_F(DhtSession, TheNodeRunsOnThePeerPortWhileEnabled) {
    // The test session has no peer port: no node, even once the event thread has taken the
    // setting.
    ql_sessionSetDhtEnabled(session, true);
    quenlit_test::runOnEventThread(session, [] {});
    EXPECT_EQ(ql_dhtSessionGetPort(session), 0);

    const int first = quenlit_test::freePort();
    ASSERT_GT(first, 0);
    setPeerPort(first);
    EXPECT_TRUE(nodePortBecomes(first));

    int second = quenlit_test::freePort();
    for (int i = 0; i < 10 && second == first; ++i)
        second = quenlit_test::freePort();
    ASSERT_NE(second, first);
    setPeerPort(second);
    EXPECT_TRUE(nodePortBecomes(second));

    ql_sessionSetDhtEnabled(session, false);
    EXPECT_TRUE(nodePortBecomes(0));
    EXPECT_FALSE(ql_sessionIsDhtEnabled(session));
    ql_sessionSetDhtEnabled(session, true);
    EXPECT_TRUE(nodePortBecomes(second));

    ql_sessionClose(session);
    session = nullptr;
    EXPECT_GT(std::filesystem::file_size(configDir() + "/" + QL_DHT_STATE_FILE), 20u);
}

// Each malformed entry is named in an error; the others are used and the node runs.
TEST_F(DhtSession, AMalformedBootstrapEntryLeavesTheOthersAndTheNode) {
    const int port = quenlit_test::freePort();
    ASSERT_GT(port, 0);
    setPeerPort(port);
    ql_setMessageQueuing(true);
    ql_sessionSetDhtBootstrap(session, " 127.0.0.9:6881 ,no-port, ,127.0.0.10:99999");
    ql_sessionSetDhtEnabled(session, true);
    EXPECT_TRUE(nodePortBecomes(port));
    // The entries are read after the node has its port: wait for the whole start to be done.
    quenlit_test::runOnEventThread(session, [] {});
    ql_setMessageQueuing(false);
    std::vector<std::string> errors;
    for (const ql_msgEntry& m : ql_getQueuedMessages())
        if (m.level == QL_MSG_ERR) errors.push_back(m.text);
    EXPECT_EQ(errors, (std::vector<std::string>{"DHT bootstrap node \"no-port\" is not host:port",
                                                "DHT bootstrap node \"127.0.0.10:99999\" is not host:port"}));
    EXPECT_EQ(ql_sessionGetDhtBootstrap(session), " 127.0.0.9:6881 ,no-port, ,127.0.0.10:99999");
}

}  // namespace
