#include "support/fake-gateway.h"

#include <arpa/inet.h>

#include <cerrno>

namespace quenlit_test {

namespace {

constexpr const char* kControlURL = "http://10.200.0.1:5000/ctl/IPConn";
constexpr const char* kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kLanAddress = "10.200.0.2";

}  // namespace

ql_upnpCalls FakeUpnpGateway::calls() {
    return ql_upnpCalls{discover, addMapping, deleteMapping, runJob, now, this};
}

void FakeUpnpGateway::setNow(int64_t now) {
    std::lock_guard guard(lock_);
    now_ = now;
}

void FakeUpnpGateway::advance(int64_t seconds) {
    std::lock_guard guard(lock_);
    now_ += seconds;
}

void FakeUpnpGateway::setHasGateway(bool hasGateway) {
    std::lock_guard guard(lock_);
    hasGateway_ = hasGateway;
}

void FakeUpnpGateway::setAddResult(int result) {
    std::lock_guard guard(lock_);
    addResult_ = result;
}

void FakeUpnpGateway::setHoldCalls(bool hold) {
    std::lock_guard guard(lock_);
    hold_ = hold;
}

void FakeUpnpGateway::setWorkerError(int err) {
    std::lock_guard guard(lock_);
    workerError_ = err;
}

int FakeUpnpGateway::finishCalls() {
    std::vector<std::pair<void (*)(void*), void*>> jobs;
    {
        std::lock_guard guard(lock_);
        jobs.swap(held_);
    }
    for (auto& [job, arg] : jobs)
        job(arg);
    return int(jobs.size());
}

std::vector<std::string> FakeUpnpGateway::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<std::string> FakeUpnpGateway::takeRequests() {
    std::lock_guard guard(lock_);
    return std::exchange(requests_, {});
}

void FakeUpnpGateway::record(std::string request) {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(request));
}

void FakeUpnpGateway::discover(void* user, ql_upnpDiscovery* found) {
    auto* self = static_cast<FakeUpnpGateway*>(user);
    self->record("discover");
    std::lock_guard guard(self->lock_);
    found->hasDevices = self->hasGateway_;
    found->discoverErrno = self->hasGateway_ ? 0 : ETIMEDOUT;
    found->gatewayResult = self->hasGateway_ ? 1 : 0;
    if (self->hasGateway_) found->device = {kControlURL, kServiceType, kLanAddress};
}

int FakeUpnpGateway::addMapping(void* user, const ql_upnpDevice& device, int port) {
    auto* self = static_cast<FakeUpnpGateway*>(user);
    self->record("add " + std::to_string(port) + " TCP " + device.lanAddress + " Quenlit");
    std::lock_guard guard(self->lock_);
    return self->addResult_;
}

int FakeUpnpGateway::deleteMapping(void* user, const ql_upnpDevice&, int port) {
    static_cast<FakeUpnpGateway*>(user)->record("delete " + std::to_string(port) + " TCP");
    return 0;
}

int FakeUpnpGateway::runJob(void* user, void (*job)(void*), void* arg) {
    auto* self = static_cast<FakeUpnpGateway*>(user);
    {
        std::lock_guard guard(self->lock_);
        if (self->workerError_ != 0) return self->workerError_;
        if (self->hold_) {
            self->held_.emplace_back(job, arg);
            return 0;
        }
    }
    job(arg);
    return 0;
}

int64_t FakeUpnpGateway::now(void* user) {
    auto* self = static_cast<FakeUpnpGateway*>(user);
    std::lock_guard guard(self->lock_);
    return self->now_;
}

ql_natpmpCalls FakeNatpmpGateway::calls() {
    return ql_natpmpCalls{init, sendPublicAddressRequest, sendMappingRequest, readResponse, close, now, this};
}

void FakeNatpmpGateway::setNow(int64_t now) {
    std::lock_guard guard(lock_);
    now_ = now;
}

void FakeNatpmpGateway::advance(int64_t seconds) {
    std::lock_guard guard(lock_);
    now_ += seconds;
}

void FakeNatpmpGateway::setInitResult(int result) {
    std::lock_guard guard(lock_);
    initResult_ = result;
}

void FakeNatpmpGateway::setErrorAnswer(int result) {
    std::lock_guard guard(lock_);
    errorAnswer_ = result;
}

void FakeNatpmpGateway::setSilent(bool silent) {
    std::lock_guard guard(lock_);
    silent_ = silent;
}

void FakeNatpmpGateway::setGrantedLifetime(uint32_t lifetime) {
    std::lock_guard guard(lock_);
    grantedLifetime_ = lifetime;
}

int FakeNatpmpGateway::answeredReads() const {
    std::lock_guard guard(lock_);
    return answeredReads_;
}

std::vector<std::string> FakeNatpmpGateway::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<std::string> FakeNatpmpGateway::takeRequests() {
    std::lock_guard guard(lock_);
    return std::exchange(requests_, {});
}

void FakeNatpmpGateway::queue(const ql_natpmpResponse& answer, std::string request) {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(request));
    answers_.push_back(answer);
}

int FakeNatpmpGateway::init(void* user) {
    auto* self = static_cast<FakeNatpmpGateway*>(user);
    std::lock_guard guard(self->lock_);
    self->requests_.push_back("init");
    return self->initResult_;
}

int FakeNatpmpGateway::sendPublicAddressRequest(void* user) {
    ql_natpmpResponse answer{};
    answer.type = 0;
    answer.publicAddress = inet_addr("192.0.2.7");
    static_cast<FakeNatpmpGateway*>(user)->queue(answer, "public address");
    return 2;
}

int FakeNatpmpGateway::sendMappingRequest(void* user, int privatePort, int publicPort, uint32_t lifetime) {
    auto* self = static_cast<FakeNatpmpGateway*>(user);
    ql_natpmpResponse answer{};
    answer.type = 2;
    answer.privatePort = privatePort;
    answer.publicPort = lifetime == 0 ? 0 : publicPort;
    {
        std::lock_guard guard(self->lock_);
        answer.lifetime = lifetime == 0 || self->grantedLifetime_ == 0 ? lifetime : self->grantedLifetime_;
    }
    self->queue(answer, "map " + std::to_string(privatePort) + " " + std::to_string(publicPort) + " " +
                            std::to_string(lifetime));
    return 12;
}

int FakeNatpmpGateway::readResponse(void* user, ql_natpmpResponse* response) {
    auto* self = static_cast<FakeNatpmpGateway*>(user);
    std::lock_guard guard(self->lock_);
    if (self->silent_ || self->answers_.empty()) return QL_NATPMP_TRYAGAIN;
    *response = self->answers_.front();
    self->answers_.pop_front();
    ++self->answeredReads_;
    return self->errorAnswer_ != 0 ? self->errorAnswer_ : 0;
}

void FakeNatpmpGateway::close(void* user) {
    auto* self = static_cast<FakeNatpmpGateway*>(user);
    std::lock_guard guard(self->lock_);
    self->requests_.push_back("close");
    self->answers_.clear();
}

int64_t FakeNatpmpGateway::now(void* user) {
    auto* self = static_cast<FakeNatpmpGateway*>(user);
    std::lock_guard guard(self->lock_);
    return self->now_;
}

}  // namespace quenlit_test
