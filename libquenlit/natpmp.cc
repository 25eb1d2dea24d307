#include "libquenlit/natpmp.h"

#include <arpa/inet.h>
#include <natpmp.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "libquenlit/port-forwarding.h"
#include "libquenlit/utils.h"

namespace {

constexpr const char* kName = "Port Forwarding (NAT-PMP)";

// libnatpmp's handle behind the calls of ql_natpmpInit.
struct libnatpmpGateway {
    natpmp_t handle;
};

int gatewayInit(void* user) {
    return initnatpmp(&static_cast<libnatpmpGateway*>(user)->handle, 0, 0);
}

int gatewaySendPublicAddressRequest(void* user) {
    return sendpublicaddressrequest(&static_cast<libnatpmpGateway*>(user)->handle);
}

int gatewaySendMappingRequest(void* user, int privatePort, int publicPort, uint32_t lifetime) {
    return sendnewportmappingrequest(&static_cast<libnatpmpGateway*>(user)->handle, NATPMP_PROTOCOL_TCP,
                                     uint16_t(privatePort), uint16_t(publicPort), lifetime);
}

int gatewayReadResponse(void* user, ql_natpmpResponse* response) {
    natpmpresp_t answer{};
    int result = readnatpmpresponseorretry(&static_cast<libnatpmpGateway*>(user)->handle, &answer);
    if (result < 0) return result;
    response->type = answer.type;
    if (answer.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
        response->publicAddress = answer.pnu.publicaddress.addr.s_addr;
    } else {
        response->privatePort = answer.pnu.newportmapping.privateport;
        response->publicPort = answer.pnu.newportmapping.mappedpublicport;
        response->lifetime = answer.pnu.newportmapping.lifetime;
    }
    return result;
}

void gatewayClose(void* user) {
    closenatpmp(&static_cast<libnatpmpGateway*>(user)->handle);
}

int64_t monotonicNow(void*) {
    return ql_portMappingNow();
}

}  // namespace

struct ql_natpmp {
    ql_natpmpCalls calls;
    std::unique_ptr<libnatpmpGateway> gateway;  // behind `calls` in ql_natpmpInit
    int port = -1;
    bool isMapped = false;
    bool hasDiscovered = false;
    bool isOpen = false;  // calls.init succeeded and calls.close is still to come
    int64_t renewTime = 0;
    int64_t commandTime = 0;
    int state = QL_NATPMP_DISCOVER;
    ql_portMappingRetry retry{};
};

namespace {

// Logs one gateway call's result as the debug or info message of its function name; the
// "no answer yet" result says nothing.
void logCall(const char* function, int result, int err) {
    if (result == QL_NATPMP_TRYAGAIN) return;
    if (result < 0)
        ql_dbg(kName, "%s failed.  natpmp returned %d (%s); errno is %d (%s)", function, result,
               strnatpmperr(result), err, ql_strerror(err));
    else
        ql_inf(kName, "%s succeeded (%d)", function, result);
}

void fail(ql_natpmp* n, int64_t now, int port, bool isEnabled) {
    n->state = QL_NATPMP_ERR;
    ql_portMappingRetryFailed(&n->retry, now, port, isEnabled);
}

void closeGateway(ql_natpmp* n) {
    if (n->isOpen) n->calls.close(n->calls.user);
    n->isOpen = false;
}

// Reads the gateway's answer, if one has come; returns the call's result.
int readResponse(ql_natpmp* n, ql_natpmpResponse* response) {
    *response = {};
    int result = n->calls.readResponse(n->calls.user, response);
    logCall("readnatpmpresponseorretry", result, errno);
    return result;
}

int sendMappingRequest(ql_natpmp* n, int port, uint32_t lifetime) {
    int result = n->calls.sendMappingRequest(n->calls.user, port, port, lifetime);
    logCall("sendnewportmappingrequest", result, errno);
    return result;
}

void discover(ql_natpmp* n, int64_t now, int port, bool isEnabled) {
    int result = n->calls.init(n->calls.user);
    logCall("initnatpmp", result, errno);
    n->isOpen = result >= 0;
    if (n->isOpen) {
        result = n->calls.sendPublicAddressRequest(n->calls.user);
        logCall("sendpublicaddressrequest", result, errno);
    }
    n->hasDiscovered = true;
    n->commandTime = now + QL_NATPMP_COMMAND_WAIT;
    if (result < 0)
        fail(n, now, port, isEnabled);
    else
        n->state = QL_NATPMP_RECV_PUB;
}

// When to ask again for a mapping the router granted for `lifetime` seconds: at half of it,
// as RFC 6886 advises, so that the mapping never lapses; never sooner than the command wait.
int64_t renewTimeFor(int64_t now, uint32_t lifetime) {
    const int64_t granted = std::min<int64_t>(lifetime, QL_NATPMP_LIFETIME);
    return now + std::max<int64_t>(granted / 2, QL_NATPMP_COMMAND_WAIT);
}

int portState(const ql_natpmp* n) {
    switch (n->state) {
        case QL_NATPMP_IDLE:
            return n->isMapped ? QL_PORT_MAPPED : QL_PORT_UNMAPPED;
        case QL_NATPMP_DISCOVER:
            return QL_PORT_UNMAPPED;
        case QL_NATPMP_RECV_PUB:
        case QL_NATPMP_SEND_MAP:
        case QL_NATPMP_RECV_MAP:
            return QL_PORT_MAPPING;
        case QL_NATPMP_SEND_UNMAP:
        case QL_NATPMP_RECV_UNMAP:
            return QL_PORT_UNMAPPING;
        default:
            return QL_PORT_ERROR;
    }
}

}  // namespace

ql_natpmp* ql_natpmpInit() noexcept {
    auto gateway = std::make_unique<libnatpmpGateway>();
    ql_natpmpCalls calls{gatewayInit,
                         gatewaySendPublicAddressRequest,
                         gatewaySendMappingRequest,
                         gatewayReadResponse,
                         gatewayClose,
                         monotonicNow,
                         gateway.get()};
    ql_natpmp* n = ql_natpmpInitWithCalls(calls);
    n->gateway = std::move(gateway);
    return n;
}

ql_natpmp* ql_natpmpInitWithCalls(const ql_natpmpCalls& calls) noexcept {
    auto* n = new ql_natpmp{};
    n->calls = calls;
    return n;
}

int ql_natpmpPulse(ql_natpmp* n, int port, bool isEnabled) noexcept {
    const int64_t now = n->calls.now(n->calls.user);
    ql_natpmpResponse response;

    // A failure is not final: start over with a new look for the gateway, which may have
    // changed. A mapping that may still be held is then renewed or removed as usual.
    if (n->state == QL_NATPMP_ERR && ql_portMappingRetryIsDue(&n->retry, now, port, isEnabled)) {
        closeGateway(n);
        n->state = QL_NATPMP_DISCOVER;
    }

    if ((isEnabled || n->isMapped) && n->state == QL_NATPMP_DISCOVER) discover(n, now, port, isEnabled);

    if (n->state == QL_NATPMP_RECV_PUB && now >= n->commandTime) {
        int result = readResponse(n, &response);
        if (result >= 0) {
            char text[INET_ADDRSTRLEN];
            in_addr address{response.publicAddress};
            ql_inf(kName, "Found public address \"%s\"", inet_ntop(AF_INET, &address, text, sizeof text));
            n->state = QL_NATPMP_IDLE;
        } else if (result != QL_NATPMP_TRYAGAIN) {
            fail(n, now, port, isEnabled);
        }
    }

    if ((n->state == QL_NATPMP_IDLE || n->state == QL_NATPMP_ERR) && n->isMapped &&
        (!isEnabled || port != n->port))
        n->state = QL_NATPMP_SEND_UNMAP;

    if (n->state == QL_NATPMP_SEND_UNMAP && now >= n->commandTime) {
        if (sendMappingRequest(n, n->port, 0) < 0) {
            fail(n, now, port, isEnabled);
        } else {
            n->state = QL_NATPMP_RECV_UNMAP;
        }
        n->commandTime = now + QL_NATPMP_COMMAND_WAIT;
    }

    if (n->state == QL_NATPMP_RECV_UNMAP) {
        int result = readResponse(n, &response);
        if (result >= 0) {
            ql_inf(kName, "no longer forwarding port %d", response.privatePort);
            if (response.privatePort == n->port) {
                n->isMapped = false;
                n->port = -1;
                n->state = QL_NATPMP_IDLE;
                // The answer ends the wait: the next request (the new port's mapping, or
                // nothing more at shutdown) need not sit out the rest of it.
                n->commandTime = now;
            }
        } else if (result != QL_NATPMP_TRYAGAIN) {
            fail(n, now, port, isEnabled);
        }
    }

    if (n->state == QL_NATPMP_IDLE &&
        ((isEnabled && !n->isMapped && n->hasDiscovered) || (n->isMapped && now >= n->renewTime)))
        n->state = QL_NATPMP_SEND_MAP;

    if (n->state == QL_NATPMP_SEND_MAP && now >= n->commandTime) {
        if (sendMappingRequest(n, port, QL_NATPMP_LIFETIME) < 0) {
            fail(n, now, port, isEnabled);
        } else {
            n->state = QL_NATPMP_RECV_MAP;
        }
        n->commandTime = now + QL_NATPMP_COMMAND_WAIT;
    }

    if (n->state == QL_NATPMP_RECV_MAP) {
        int result = readResponse(n, &response);
        if (result >= 0) {
            n->isMapped = true;
            n->state = QL_NATPMP_IDLE;
            n->port = response.privatePort;
            n->renewTime = renewTimeFor(now, response.lifetime);
            n->commandTime = now;  // as for the unmapping: so that the removal at close is not held up
            n->retry.failures = 0;
            ql_inf(kName, "Port %d forwarded successfully", n->port);
        } else if (result != QL_NATPMP_TRYAGAIN) {
            fail(n, now, port, isEnabled);
        }
    }

    return portState(n);
}

int ql_natpmpGetState(const ql_natpmp* natpmp) noexcept {
    return natpmp->state;
}

void ql_natpmpClose(ql_natpmp* natpmp) noexcept {
    if (natpmp == nullptr) return;
    closeGateway(natpmp);
    delete natpmp;
}
