#include "libquenlit/natpmp.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/port-forwarding.h"
#include "support/fake-gateway.h"

using quenlit_test::FakeNatpmpGateway;
using Requests = std::vector<std::string>;

namespace {

constexpr int kPort = 51413;
constexpr int NATPMP_ERR_CANNOTGETGATEWAY = -3;
constexpr int NATPMP_ERR_NOTAUTHORIZED = -51;

struct NatpmpCloser {
    void operator()(ql_natpmp* natpmp) const { ql_natpmpClose(natpmp); }
};

class Natpmp : public testing::Test {
  protected:
    int pulse(int port = kPort, bool isEnabled = true) {
        return ql_natpmpPulse(natpmp.get(), port, isEnabled);
    }
    int pulseFor(int seconds, int port = kPort, bool isEnabled = true) {
        return quenlit_test::pulseEverySecond(gateway, seconds, [&] { return pulse(port, isEnabled); });
    }
    // Discovery, the public address after the command wait and the mapping.
    void map(int port = kPort) {
        ASSERT_EQ(pulseFor(QL_NATPMP_COMMAND_WAIT, port), QL_PORT_MAPPED);
        ASSERT_EQ(gateway.takeRequests(),
                  (Requests{"init", "public address",
                            "map " + std::to_string(port) + " " + std::to_string(port) + " 3600"}));
    }

    FakeNatpmpGateway gateway;
    std::unique_ptr<ql_natpmp, NatpmpCloser> natpmp{ql_natpmpInitWithCalls(gateway.calls())};
};

TEST_F(Natpmp, SendsNothingWhileDisabled) {
    EXPECT_EQ(pulseFor(60, kPort, false), QL_PORT_UNMAPPED);
    EXPECT_EQ(ql_natpmpGetState(natpmp.get()), QL_NATPMP_DISCOVER);
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(Natpmp, MapsInThePulseThatReadsThePublicAddressAfterTheCommandWait) {
    EXPECT_EQ(pulse(), QL_PORT_MAPPING);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"init", "public address"}));
    // The answer is there at once, but it is read only once the command wait is over.
    EXPECT_EQ(pulseFor(QL_NATPMP_COMMAND_WAIT - 1), QL_PORT_MAPPING);
    EXPECT_EQ(gateway.answeredReads(), 0);
    gateway.advance(1);
    EXPECT_EQ(pulse(), QL_PORT_MAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"map 51413 51413 3600"}));
}

TEST_F(Natpmp, RenewsAtHalfTheGrantedLifetime) {
    struct Case {
        uint32_t granted;
        int renewAfter;
    } cases[] = {{3600, 1800}, {600, 300}, {7200, 1800}, {4, QL_NATPMP_COMMAND_WAIT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.granted);
        natpmp.reset(ql_natpmpInitWithCalls(gateway.calls()));
        gateway.setGrantedLifetime(c.granted);
        map();
        EXPECT_EQ(pulseFor(c.renewAfter - 1), QL_PORT_MAPPED);
        EXPECT_TRUE(gateway.requests().empty());
        gateway.advance(1);
        EXPECT_EQ(pulse(), QL_PORT_MAPPED);
        EXPECT_EQ(gateway.takeRequests(), (Requests{"map 51413 51413 3600"}));
        natpmp.reset();
        gateway.takeRequests();
    }
}

TEST_F(Natpmp, PortChangeRemovesTheOldMappingFirst) {
    map();
    gateway.setSilent(true);
    EXPECT_EQ(pulse(6881), QL_PORT_UNMAPPING);
    EXPECT_EQ(pulseFor(30, 6881), QL_PORT_UNMAPPING);  // the removal's answer is required
    EXPECT_EQ(gateway.takeRequests(), (Requests{"map 51413 51413 0"}));
    gateway.setSilent(false);
    EXPECT_EQ(pulse(6881), QL_PORT_MAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"map 6881 6881 3600"}));
}

TEST_F(Natpmp, DisablingRemovesTheMappingAtOnce) {
    map();
    // Right after the mapping's answer: the removal need not wait out the command wait.
    EXPECT_EQ(pulse(kPort, false), QL_PORT_UNMAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"map 51413 51413 0"}));
    EXPECT_EQ(pulseFor(4000, kPort, false), QL_PORT_UNMAPPED);
    EXPECT_TRUE(gateway.requests().empty());
    // Enabled again: mapped again without a new discovery.
    EXPECT_EQ(pulse(), QL_PORT_MAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"map 51413 51413 3600"}));
}

TEST_F(Natpmp, SilentGatewayLeavesStartingWithoutRepeatingTheRequest) {
    gateway.setSilent(true);
    EXPECT_EQ(pulseFor(120), QL_PORT_MAPPING);
    EXPECT_EQ(gateway.requests(), (Requests{"init", "public address"}));
}

TEST_F(Natpmp, ErrorAnswerGivesTheErrorStateAndARetryThatWaitsLongerEachTime) {
    gateway.setErrorAnswer(NATPMP_ERR_NOTAUTHORIZED);
    EXPECT_EQ(pulseFor(QL_NATPMP_COMMAND_WAIT), QL_PORT_ERROR);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"init", "public address"}));
    for (int delay : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
        SCOPED_TRACE(delay);
        EXPECT_EQ(pulseFor(delay - 1), QL_PORT_ERROR);
        EXPECT_TRUE(gateway.requests().empty());
        gateway.advance(1);
        EXPECT_EQ(pulse(), QL_PORT_MAPPING);
        EXPECT_EQ(gateway.takeRequests(), (Requests{"close", "init", "public address"}));
        EXPECT_EQ(pulseFor(QL_NATPMP_COMMAND_WAIT), QL_PORT_ERROR);
    }
    // A working gateway again: mapped at the next retry.
    gateway.setErrorAnswer(0);
    EXPECT_EQ(pulseFor(3600 + QL_NATPMP_COMMAND_WAIT), QL_PORT_MAPPED);
}

TEST_F(Natpmp, RetriesAtOnceWhenThePortOrTheSettingChanges) {
    gateway.setInitResult(NATPMP_ERR_CANNOTGETGATEWAY);
    EXPECT_EQ(pulse(), QL_PORT_ERROR);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"init"}));
    gateway.setInitResult(0);
    gateway.advance(1);
    EXPECT_EQ(pulse(6881), QL_PORT_MAPPING);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"init", "public address"}));

    gateway.setErrorAnswer(NATPMP_ERR_NOTAUTHORIZED);
    EXPECT_EQ(pulseFor(QL_NATPMP_COMMAND_WAIT, 6881), QL_PORT_ERROR);
    gateway.setErrorAnswer(0);
    // Turned off and on: the error is left behind.
    EXPECT_EQ(pulse(6881, false), QL_PORT_UNMAPPED);
    EXPECT_EQ(pulseFor(QL_NATPMP_COMMAND_WAIT, 6881), QL_PORT_MAPPED);
}

TEST_F(Natpmp, AFailedRemovalIsTriedAgain) {
    map();
    gateway.setErrorAnswer(NATPMP_ERR_NOTAUTHORIZED);
    EXPECT_EQ(pulse(kPort, false), QL_PORT_ERROR);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"map 51413 51413 0"}));
    gateway.setErrorAnswer(0);
    EXPECT_EQ(pulseFor(QL_NATPMP_COMMAND_WAIT, kPort, false), QL_PORT_UNMAPPED);
    EXPECT_EQ(gateway.takeRequests(), (Requests{"map 51413 51413 0"}));
}

TEST_F(Natpmp, CloseClosesTheGatewayHandleOnlyWhenOpened) {
    natpmp.reset();
    EXPECT_TRUE(gateway.requests().empty());
    natpmp.reset(ql_natpmpInitWithCalls(gateway.calls()));
    pulse();
    natpmp.reset();
    EXPECT_EQ(gateway.requests(), (Requests{"init", "public address", "close"}));
}

}  // namespace
