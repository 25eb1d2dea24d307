#include "libquenlit/upnp.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/port-forwarding.h"
#include "support/fake-gateway.h"

using quenlit_test::FakeUpnpGateway;
using Requests = std::vector<std::string>;

namespace {

constexpr int kPort = 51413;
constexpr int kConflictInMappingEntry = 718;

struct UpnpCloser {
    void operator()(ql_upnp* upnp) const { ql_upnpClose(upnp); }
};

class Upnp : public testing::Test {
  protected:
    int pulse(int port = kPort, bool isEnabled = true) { return ql_upnpPulse(upnp.get(), port, isEnabled); }
    int pulseFor(int seconds, int port = kPort, bool isEnabled = true) {
        return quenlit_test::pulseEverySecond(gateway, seconds, [&] { return pulse(port, isEnabled); });
    }

    FakeUpnpGateway gateway;
    std::unique_ptr<ql_upnp, UpnpCloser> upnp{ql_upnpInitWithCalls(gateway.calls())};
};

TEST_F(Upnp, DiscoversNothingWhileDisabled) {
    EXPECT_EQ(pulseFor(60, kPort, false), QL_PORT_UNMAPPED);
    EXPECT_EQ(ql_upnpGetState(upnp.get()), QL_UPNP_DISCOVER);
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(Upnp, DiscoversOnceAndMapsThePort) {
    // Calls that finish at once: the order of one synchronous pulse.
    EXPECT_EQ(pulse(), QL_PORT_MAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"discover", "add 51413 TCP 10.200.0.2 Quenlit"}));
    EXPECT_EQ(pulseFor(3600), QL_PORT_MAPPED);
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(Upnp, PortChangeReplacesTheMapping) {
    pulse();
    gateway.takeRequests();
    EXPECT_EQ(pulse(6881), QL_PORT_MAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"delete 51413 TCP", "add 6881 TCP 10.200.0.2 Quenlit"}));
}

TEST_F(Upnp, DisablingRemovesTheMappingAndEnablingMapsWithoutDiscovery) {
    pulse();
    gateway.takeRequests();
    EXPECT_EQ(pulse(kPort, false), QL_PORT_UNMAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"delete 51413 TCP"}));
    EXPECT_EQ(pulse(), QL_PORT_MAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"add 51413 TCP 10.200.0.2 Quenlit"}));
}

TEST_F(Upnp, OneCallAtATimeReportedWhileUnderWay) {
    gateway.setHoldCalls(true);
    struct Step {
        bool isEnabled;
        int port;
        int expected;      // after five pulses, the call still under way
        const char* call;  // the call made, or null for none
    } steps[] = {
        {true, kPort, QL_PORT_MAPPING, "discover"},
        {true, kPort, QL_PORT_MAPPING, "add 51413 TCP 10.200.0.2 Quenlit"},
        {true, 6881, QL_PORT_UNMAPPING, "delete 51413 TCP"},
        {true, 6881, QL_PORT_MAPPING, "add 6881 TCP 10.200.0.2 Quenlit"},
        {false, 6881, QL_PORT_UNMAPPING, "delete 6881 TCP"},
        {false, 6881, QL_PORT_UNMAPPED, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.call != nullptr ? step.call : "none");
        EXPECT_EQ(pulseFor(5, step.port, step.isEnabled), step.expected);
        // One call, however many pulses came while it was under way.
        EXPECT_EQ(gateway.finishCalls(), step.call != nullptr ? 1 : 0);
        EXPECT_EQ(gateway.takeRequests(), step.call != nullptr ? Requests{step.call} : Requests{});
    }
}

TEST_F(Upnp, DisablingDuringDiscoveryFinishesItAndMapsNothing) {
    gateway.setHoldCalls(true);
    EXPECT_EQ(pulse(), QL_PORT_MAPPING);
    EXPECT_EQ(pulse(kPort, false), QL_PORT_MAPPING);
    gateway.finishCalls();
    EXPECT_EQ(pulse(kPort, false), QL_PORT_UNMAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"discover"}));
}

TEST_F(Upnp, RefusalGivesTheErrorStateAndARetryThatWaitsLongerEachTime) {
    gateway.setAddResult(kConflictInMappingEntry);
    EXPECT_EQ(pulse(), QL_PORT_ERROR);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"discover", "add 51413 TCP 10.200.0.2 Quenlit"}));
    for (int delay : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
        SCOPED_TRACE(delay);
        EXPECT_EQ(pulseFor(delay - 1), QL_PORT_ERROR);
        EXPECT_TRUE(gateway.requests().empty());
        gateway.advance(1);
        EXPECT_EQ(pulse(), QL_PORT_ERROR);
        // The gateway may have come back elsewhere: it is looked for again.
        EXPECT_EQ(gateway.takeRequests(), (Requests{"discover", "add 51413 TCP 10.200.0.2 Quenlit"}));
    }
    gateway.setAddResult(0);
    EXPECT_EQ(pulseFor(3600), QL_PORT_MAPPED);
    // A success starts the delays from the beginning.
    gateway.setAddResult(kConflictInMappingEntry);
    EXPECT_EQ(pulse(6881), QL_PORT_ERROR);
    gateway.takeRequests();
    gateway.setAddResult(0);
    EXPECT_EQ(pulseFor(60, 6881), QL_PORT_MAPPED);
}

TEST_F(Upnp, NoGatewayGivesTheErrorStateUntilThePortOrTheSettingChanges) {
    gateway.setHasGateway(false);
    EXPECT_EQ(pulse(), QL_PORT_ERROR);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"discover"}));
    EXPECT_EQ(pulseFor(30), QL_PORT_ERROR);
    EXPECT_TRUE(gateway.requests().empty());
    gateway.setHasGateway(true);
    EXPECT_EQ(pulse(kPort, false), QL_PORT_UNMAPPED);
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_EQ(pulse(), QL_PORT_MAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"discover", "add 51413 TCP 10.200.0.2 Quenlit"}));
}

TEST_F(Upnp, NoWorkerForTheCallGivesTheErrorState) {
    gateway.setWorkerError(EAGAIN);
    EXPECT_EQ(pulse(), QL_PORT_ERROR);
    EXPECT_TRUE(gateway.requests().empty());
    gateway.setWorkerError(0);
    EXPECT_EQ(pulse(6881), QL_PORT_MAPPED);
}

TEST_F(Upnp, CallUnderWayOutlivesTheStateMachine) {
    gateway.setHoldCalls(true);
    EXPECT_EQ(pulse(), QL_PORT_MAPPING);
    upnp.reset();
    EXPECT_EQ(gateway.finishCalls(), 1);
    EXPECT_EQ(gateway.requests(), (Requests{"discover"}));
}

}  // namespace
