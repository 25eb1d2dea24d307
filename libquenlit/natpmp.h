// Maps the peer port on the home router with NAT-PMP (RFC 6886) through libnatpmp: a small
// state machine that never blocks, advanced by the port-forwarding pulse once a second.
//
// Each pulse sends at most one request or reads at most one answer. The gateway's side goes
// through a table of calls (libnatpmp's in ql_natpmpInit), and so does the clock, so that
// tests can play the router and move time themselves.
#pragma once

#include <cstdint>

// Seconds to wait after a request before the next one, unless its answer comes first.
constexpr int QL_NATPMP_COMMAND_WAIT = 8;
// Seconds each mapping is asked for. It is renewed at half of what the router grants.
constexpr int QL_NATPMP_LIFETIME = 3600;

constexpr int QL_NATPMP_IDLE = 0;
constexpr int QL_NATPMP_ERR = 1;
constexpr int QL_NATPMP_DISCOVER = 2;
constexpr int QL_NATPMP_RECV_PUB = 3;
constexpr int QL_NATPMP_SEND_MAP = 4;
constexpr int QL_NATPMP_RECV_MAP = 5;
constexpr int QL_NATPMP_SEND_UNMAP = 6;
constexpr int QL_NATPMP_RECV_UNMAP = 7;

// libnatpmp's "no answer yet" result.
constexpr int QL_NATPMP_TRYAGAIN = -100;

// One answer of the gateway: its public address (type 0), or a TCP mapping (type 2).
struct ql_natpmpResponse {
    int type;
    uint32_t publicAddress;  // network byte order
    int privatePort;
    int publicPort;
    uint32_t lifetime;  // seconds granted; 0 for a removed mapping
};

// The gateway and the clock. Each gateway call returns what the libnatpmp call it stands for
// returns (initnatpmp, sendpublicaddressrequest, sendnewportmappingrequest for TCP,
// readnatpmpresponseorretry): 0 or more on success, a negative NATPMP_ERR_ value with errno
// set on failure, QL_NATPMP_TRYAGAIN from readResponse while no answer is there yet.
// `now` gives seconds on a clock that never goes back. All are called on the pulse's thread.
struct ql_natpmpCalls {
    int (*init)(void* user);
    int (*sendPublicAddressRequest)(void* user);
    int (*sendMappingRequest)(void* user, int privatePort, int publicPort, uint32_t lifetime);
    int (*readResponse)(void* user, ql_natpmpResponse* response);
    void (*close)(void* user);  // only after a successful init
    int64_t (*now)(void* user);
    void* user;
};

struct ql_natpmp;

// A new state machine in QL_NATPMP_DISCOVER on libnatpmp and the monotonic clock; nothing is
// sent before the first pulse with mapping wanted. The caller frees it with ql_natpmpClose.
ql_natpmp* ql_natpmpInit() noexcept;
// The same on other calls; `calls.user` must outlive the state machine.
ql_natpmp* ql_natpmpInitWithCalls(const ql_natpmpCalls& calls) noexcept;

// Advances the machine towards `port` mapped (isEnabled) or nothing mapped, and returns the
// QL_PORT_ state it is in. After a failure it tries again after a growing delay, and at once
// when the port or isEnabled changes. The caller's thread (the event thread).
int ql_natpmpPulse(ql_natpmp* natpmp, int port, bool isEnabled) noexcept;

// The state (QL_NATPMP_), for tests and traces.
int ql_natpmpGetState(const ql_natpmp* natpmp) noexcept;

// Closes the gateway handle when one was opened and frees the machine; a mapping still held
// stays with the router until it expires. Null is ignored. The pulse's thread.
void ql_natpmpClose(ql_natpmp* natpmp) noexcept;
