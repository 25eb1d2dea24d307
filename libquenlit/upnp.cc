#include "libquenlit/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "libquenlit/platform.h"
#include "libquenlit/port-forwarding.h"
#include "libquenlit/session.h"
#include "libquenlit/utils.h"

namespace {

constexpr const char* kName = "Port Forwarding (UPnP)";
constexpr int kDiscoverMsec = 2000;
constexpr const char* kCheckUPnP = "If your router supports UPnP, please make sure UPnP is enabled!";

void miniupnpcDiscover(void*, ql_upnpDiscovery* found) {
    int error = 0;
    errno = 0;
    UPNPDev* devices = upnpDiscover(kDiscoverMsec, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    found->hasDevices = devices != nullptr;
    found->discoverErrno = errno;
    UPNPUrls urls{};
    IGDdatas data{};
    char lanaddr[16] = "";
    errno = 0;
#if MINIUPNPC_API_VERSION >= 18
    char wanaddr[16] = "";
    found->gatewayResult =
        UPNP_GetValidIGD(devices, &urls, &data, lanaddr, sizeof lanaddr, wanaddr, sizeof wanaddr);
#else
    found->gatewayResult = UPNP_GetValidIGD(devices, &urls, &data, lanaddr, sizeof lanaddr);
#endif
    found->gatewayErrno = errno;
    if (found->gatewayResult != 0) {
        found->device = {urls.controlURL != nullptr ? urls.controlURL : "", data.first.servicetype, lanaddr};
        FreeUPNPUrls(&urls);
    }
    freeUPNPDevlist(devices);
}

int miniupnpcAddMapping(void*, const ql_upnpDevice& device, int port) {
    const std::string text = std::to_string(port);
    return UPNP_AddPortMapping(device.controlURL.c_str(), device.serviceType.c_str(), text.c_str(),
                               text.c_str(), device.lanAddress.c_str(), QL_NAME, "TCP", nullptr, nullptr);
}

int miniupnpcDeleteMapping(void*, const ql_upnpDevice& device, int port) {
    const std::string text = std::to_string(port);
    return UPNP_DeletePortMapping(device.controlURL.c_str(), device.serviceType.c_str(), text.c_str(), "TCP",
                                  nullptr);
}

int runOnNewThread(void*, void (*job)(void*), void* arg) {
    return ql_threadNew(job, arg) != nullptr ? 0 : errno;
}

int64_t monotonicNow(void*) {
    return ql_portMappingNow();
}

enum class Call { discover, addMapping, deleteMapping };

// One gateway call handed to the worker, with copies of everything it needs, so that it can
// finish after the state machine is gone. The worker writes the results, then sets isDone.
struct Job {
    ql_upnpCalls calls;
    Call call;
    ql_upnpDevice device;
    int port;
    ql_upnpDiscovery found{};
    int result = 0;
    int err = 0;
    std::atomic<bool> isDone{false};
};

// The worker's side; `arg` is a heap-held shared_ptr to the job, freed here.
void runJob(void* arg) {
    std::unique_ptr<std::shared_ptr<Job>> holder(static_cast<std::shared_ptr<Job>*>(arg));
    Job& job = **holder;
    errno = 0;
    switch (job.call) {
        case Call::discover:
            job.calls.discover(job.calls.user, &job.found);
            break;
        case Call::addMapping:
            job.result = job.calls.addMapping(job.calls.user, job.device, job.port);
            break;
        case Call::deleteMapping:
            job.result = job.calls.deleteMapping(job.calls.user, job.device, job.port);
            break;
    }
    job.err = errno;
    job.isDone.store(true, std::memory_order_release);
}

}  // namespace

struct ql_upnp {
    ql_upnpCalls calls;
    ql_upnpDevice device;
    int port = -1;
    bool isMapped = false;
    bool hasDiscovered = false;
    int state = QL_UPNP_DISCOVER;
    // The call under way, or finished and not yet taken up; at most one at a time.
    std::shared_ptr<Job> job;
    ql_portMappingRetry retry{};
};

namespace {

void startCall(ql_upnp* u, Call call, int port) {
    auto job = std::make_shared<Job>();
    job->calls = u->calls;
    job->call = call;
    job->device = u->device;
    job->port = port;
    u->job = job;
    if (call != Call::discover && u->device.controlURL.empty()) {
        // Nothing to send the request to.
        job->result = -1;
        job->isDone = true;
        return;
    }
    auto held = std::make_unique<std::shared_ptr<Job>>(job);
    if (int err = u->calls.runJob(u->calls.user, runJob, held.get()); err != 0) {
        // No worker: the call fails as a call that could not reach the gateway does.
        job->result = -1;
        job->err = err;
        job->isDone = true;
        return;
    }
    held.release();  // the worker frees it
}

// Starts `call` unless one is under way; returns the finished call, or null while it runs.
std::shared_ptr<Job> callOnWorker(ql_upnp* u, Call call, int port) {
    if (u->job == nullptr) startCall(u, call, port);
    if (!u->job->isDone.load(std::memory_order_acquire)) return nullptr;
    return std::move(u->job);
}

void fail(ql_upnp* u, int64_t now, int port, bool isEnabled) {
    u->state = QL_UPNP_ERR;
    ql_portMappingRetryFailed(&u->retry, now, port, isEnabled);
}

void takeDiscovery(ql_upnp* u, const ql_upnpDiscovery& found, int64_t now, int port, bool isEnabled) {
    if (!found.hasDevices)
        ql_dbg(kName, "upnpDiscover failed (errno %d - %s)", found.discoverErrno,
               ql_strerror(found.discoverErrno));
    if (found.gatewayResult != 0) {
        u->device = found.device;
        ql_inf(kName, "Found Internet Gateway Device \"%s\"", u->device.controlURL.c_str());
        ql_inf(kName, "Local Address is \"%s\"", u->device.lanAddress.c_str());
        u->hasDiscovered = true;
        u->state = QL_UPNP_IDLE;
    } else {
        fail(u, now, port, isEnabled);
        ql_dbg(kName, "UPNP_GetValidIGD failed (errno %d - %s)", found.gatewayErrno,
               ql_strerror(found.gatewayErrno));
        ql_dbg(kName, "%s", kCheckUPnP);
    }
}

void takeMapping(ql_upnp* u, const Job& job, int64_t now, int port, bool isEnabled) {
    u->isMapped = job.result == 0;
    if (u->isMapped) {
        ql_inf(kName, "Port forwarding successful!");
        u->port = job.port;
        u->state = QL_UPNP_IDLE;
        u->retry.failures = 0;
    } else {
        ql_dbg(kName, "Port forwarding failed with error %d (errno %d - %s)", job.result, job.err,
               ql_strerror(job.err));
        ql_dbg(kName, "%s", kCheckUPnP);
        u->port = -1;
        fail(u, now, port, isEnabled);
    }
}

int portState(const ql_upnp* u) {
    switch (u->state) {
        case QL_UPNP_IDLE:
            return u->isMapped ? QL_PORT_MAPPED : QL_PORT_UNMAPPED;
        case QL_UPNP_DISCOVER:
            return u->job != nullptr ? QL_PORT_MAPPING : QL_PORT_UNMAPPED;
        case QL_UPNP_MAP:
            return QL_PORT_MAPPING;
        case QL_UPNP_UNMAP:
            return QL_PORT_UNMAPPING;
        default:
            return QL_PORT_ERROR;
    }
}

}  // namespace

ql_upnp* ql_upnpInit() noexcept {
    return ql_upnpInitWithCalls(ql_upnpCalls{miniupnpcDiscover, miniupnpcAddMapping, miniupnpcDeleteMapping,
                                             runOnNewThread, monotonicNow, nullptr});
}

ql_upnp* ql_upnpInitWithCalls(const ql_upnpCalls& calls) noexcept {
    auto* u = new ql_upnp{};
    u->calls = calls;
    return u;
}

int ql_upnpPulse(ql_upnp* u, int port, bool isEnabled) noexcept {
    const int64_t now = u->calls.now(u->calls.user);

    // A failure is not final: look for the gateway again, which may have come back with
    // another address.
    if (u->state == QL_UPNP_ERR && ql_portMappingRetryIsDue(&u->retry, now, port, isEnabled)) {
        u->state = QL_UPNP_DISCOVER;
        u->hasDiscovered = false;
        u->device = {};
    }

    // A discovery under way is finished even when mapping is no longer wanted.
    if (u->state == QL_UPNP_DISCOVER && (isEnabled || u->job != nullptr)) {
        std::shared_ptr<Job> done = callOnWorker(u, Call::discover, port);
        if (done == nullptr) return portState(u);
        takeDiscovery(u, done->found, now, port, isEnabled);
    }

    if (u->state == QL_UPNP_IDLE && u->isMapped && (!isEnabled || port != u->port)) u->state = QL_UPNP_UNMAP;

    if (u->state == QL_UPNP_UNMAP) {
        if (u->job == nullptr)
            ql_inf(kName, "Stopping port forwarding through \"%s\", service \"%s\"",
                   u->device.controlURL.c_str(), u->device.serviceType.c_str());
        // The device's answer changes nothing: the mapping is given up either way.
        if (callOnWorker(u, Call::deleteMapping, u->port) == nullptr) return portState(u);
        u->isMapped = false;
        u->port = -1;
        u->state = QL_UPNP_IDLE;
    }

    if (u->state == QL_UPNP_IDLE && isEnabled && !u->isMapped) u->state = QL_UPNP_MAP;

    if (u->state == QL_UPNP_MAP) {
        if (u->job == nullptr)
            ql_inf(kName, "Port forwarding through \"%s\", service \"%s\".  (local address: %s:%d)",
                   u->device.controlURL.c_str(), u->device.serviceType.c_str(), u->device.lanAddress.c_str(),
                   port);
        std::shared_ptr<Job> done = callOnWorker(u, Call::addMapping, port);
        if (done == nullptr) return portState(u);
        takeMapping(u, *done, now, port, isEnabled);
    }

    return portState(u);
}

int ql_upnpGetState(const ql_upnp* upnp) noexcept {
    return upnp->state;
}

void ql_upnpClose(ql_upnp* upnp) noexcept {
    delete upnp;
}
