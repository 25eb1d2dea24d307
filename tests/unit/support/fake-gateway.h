// Home routers played by the tests: a UPnP gateway and a NAT-PMP gateway behind the call
// tables of the upnp and natpmp modules, each with its own clock that the test moves. They
// record every request as a line of text. Safe to use from the event thread and the test's
// thread at once.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libquenlit/natpmp.h"
#include "libquenlit/upnp.h"

namespace quenlit_test {

// Requests are recorded as "discover", "add <port> <protocol> <lan address> <description>"
// and "delete <port> <protocol>".
class FakeUpnpGateway {
  public:
    // Calls for ql_upnpInitWithCalls; this gateway must outlive the machine.
    ql_upnpCalls calls();

    void setNow(int64_t now);
    void advance(int64_t seconds);
    // Whether discovery finds a gateway; what AddPortMapping answers (0, or a UPnP error code).
    void setHasGateway(bool hasGateway);
    void setAddResult(int result);
    // With holding on, each call waits until finishCalls runs it: a call under way.
    void setHoldCalls(bool hold);
    // With an errno value, no call gets a worker, as when no thread can be started.
    void setWorkerError(int err);
    // Runs the held calls; returns how many ran.
    int finishCalls();

    std::vector<std::string> requests() const;
    // Returns the requests and forgets them.
    std::vector<std::string> takeRequests();

  private:
    static void discover(void* user, ql_upnpDiscovery* found);
    static int addMapping(void* user, const ql_upnpDevice& device, int port);
    static int deleteMapping(void* user, const ql_upnpDevice& device, int port);
    static int runJob(void* user, void (*job)(void*), void* arg);
    static int64_t now(void* user);

    void record(std::string request);

    mutable std::mutex lock_;
    int64_t now_ = 1000;
    bool hasGateway_ = true;
    int addResult_ = 0;
    bool hold_ = false;
    int workerError_ = 0;
    std::vector<std::pair<void (*)(void*), void*>> held_;
    std::vector<std::string> requests_;
};

// Requests are recorded as "init", "public address", "map <private> <public> <lifetime>" and
// "close". Each request is answered at the next read unless the gateway is silent.
class FakeNatpmpGateway {
  public:
    ql_natpmpCalls calls();

    void setNow(int64_t now);
    void advance(int64_t seconds);
    // What initnatpmp returns (0, or NATPMP_ERR_CANNOTGETGATEWAY (-3) without a gateway).
    void setInitResult(int result);
    // Answers the next requests with this NAT-PMP result code (negative) instead of success.
    void setErrorAnswer(int result);
    // A silent gateway never answers: reads return QL_NATPMP_TRYAGAIN.
    void setSilent(bool silent);
    // The lifetime granted to mappings (default: what was asked for).
    void setGrantedLifetime(uint32_t lifetime);
    // How often a read found an answer or an error.
    int answeredReads() const;

    std::vector<std::string> requests() const;
    std::vector<std::string> takeRequests();

  private:
    static int init(void* user);
    static int sendPublicAddressRequest(void* user);
    static int sendMappingRequest(void* user, int privatePort, int publicPort, uint32_t lifetime);
    static int readResponse(void* user, ql_natpmpResponse* response);
    static void close(void* user);
    static int64_t now(void* user);

    void queue(const ql_natpmpResponse& answer, std::string request);

    mutable std::mutex lock_;
    int64_t now_ = 1000;
    int initResult_ = 0;
    int errorAnswer_ = 0;
    bool silent_ = false;
    uint32_t grantedLifetime_ = 0;
    int answeredReads_ = 0;
    std::deque<ql_natpmpResponse> answers_;
    std::vector<std::string> requests_;
};

// Pulses at the gateway's time, then once a second on its clock for `seconds` seconds;
// returns the state of the last pulse.
template <typename Gateway, typename Pulse>
int pulseEverySecond(Gateway& gateway, int seconds, Pulse pulse) {
    int state = pulse();
    for (int i = 0; i < seconds; ++i) {
        gateway.advance(1);
        state = pulse();
    }
    return state;
}

}  // namespace quenlit_test
