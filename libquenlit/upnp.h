// Maps the peer port on the home router's Internet Gateway Device with UPnP through
// miniupnpc: discovery, the device description and the SOAP actions.
//
// Every one of those calls may take seconds, so none runs on the pulse's thread: the state
// machine hands each call to a worker (one at a time) and the pulses that follow report the
// call as under way until its result is there. The calls, the worker and the clock go through
// a table (miniupnpc, a new thread per call and the monotonic clock in ql_upnpInit), so that
// tests can play the router and move time themselves.
#pragma once

#include <cstdint>
#include <string>

constexpr int QL_UPNP_IDLE = 0;
constexpr int QL_UPNP_ERR = 1;
constexpr int QL_UPNP_DISCOVER = 2;
constexpr int QL_UPNP_MAP = 3;
constexpr int QL_UPNP_UNMAP = 4;

// The gateway found at discovery.
struct ql_upnpDevice {
    std::string controlURL;
    std::string serviceType;
    std::string lanAddress;  // this host's address towards the gateway
};

// What discovery found.
struct ql_upnpDiscovery {
    bool hasDevices;       // the search for devices (upnpDiscover) found any
    int discoverErrno;     // errno when it found none
    int gatewayResult;     // UPNP_GetValidIGD's answer: 0 when no gateway was found
    int gatewayErrno;      // errno when it found none
    ql_upnpDevice device;  // filled in when gatewayResult is not 0
};

// The gateway calls run on the worker. addMapping and deleteMapping return what
// UPNP_AddPortMapping and UPNP_DeletePortMapping return (0 on success, else a UPNPCOMMAND_
// or UPnP error code, with errno set); `user` must stay valid as long as a call may still
// run, which can be after ql_upnpClose. runJob runs job(arg) once, away from the calling
// thread, and returns 0; or returns an errno value, and job will not run. The table's other
// calls are made on the pulse's thread.
struct ql_upnpCalls {
    void (*discover)(void* user, ql_upnpDiscovery* found);
    int (*addMapping)(void* user, const ql_upnpDevice& device, int port);
    int (*deleteMapping)(void* user, const ql_upnpDevice& device, int port);
    int (*runJob)(void* user, void (*job)(void*), void* arg);
    int64_t (*now)(void* user);  // seconds on a clock that never goes back
    void* user;
};

struct ql_upnp;

// A new state machine in QL_UPNP_DISCOVER, with no mapped port, on miniupnpc and one thread
// per call; nothing is sent before the first pulse with mapping wanted. The caller frees it
// with ql_upnpClose.
ql_upnp* ql_upnpInit() noexcept;
// The same on other calls.
ql_upnp* ql_upnpInitWithCalls(const ql_upnpCalls& calls) noexcept;

// Advances the machine towards `port` mapped (isEnabled) or nothing mapped, taking up the
// result of the worker's call when it has come and starting the next call when one is due,
// and returns the QL_PORT_ state it is in: QL_PORT_MAPPING while discovery or a mapping is
// under way, QL_PORT_UNMAPPING while a removal is. After a failure it tries again after a
// growing delay, and at once when the port or isEnabled changes. Never blocks. The caller's
// thread (the event thread).
int ql_upnpPulse(ql_upnp* upnp, int port, bool isEnabled) noexcept;

// The state (QL_UPNP_), for tests and traces.
int ql_upnpGetState(const ql_upnp* upnp) noexcept;

// Frees the machine without waiting: a call still under way finishes on its own and its
// result is dropped. Null is ignored. The pulse's thread.
void ql_upnpClose(ql_upnp* upnp) noexcept;
