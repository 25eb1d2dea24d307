#include "support/udp-tracker-fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/event-session.h"

namespace quenlit_test {

void putBE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    // Bytes past the value's eight are zeros: a shift by 64 or more would be undefined.
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(i < 8 ? uint8_t(value >> (8 * i)) : 0);
}

uint64_t getBE(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

uint64_t UdpDatagram::connectionId() const {
    return bytes.size() >= 8 ? getBE(bytes.data(), 8) : 0;
}

int32_t UdpDatagram::action() const {
    return bytes.size() >= 12 ? int32_t(getBE(bytes.data() + 8, 4)) : -1;
}

uint32_t UdpDatagram::transactionId() const {
    return bytes.size() >= 16 ? uint32_t(getBE(bytes.data() + 12, 4)) : 0;
}

namespace {

int boundSocket(uint16_t* port) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
        return -1;
    if (port != nullptr) *port = ntohs(sin.sin_port);
    return s;
}

std::vector<uint8_t> answerHeader(int32_t action, const UdpDatagram& request) {
    std::vector<uint8_t> out;
    putBE(out, uint32_t(action), 4);
    putBE(out, request.transactionId(), 4);
    return out;
}

}  // namespace

FakeUdpTracker::FakeUdpTracker() {
    socket_ = boundSocket(&port_);
    impostor_ = boundSocket(nullptr);
    if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
}

FakeUdpTracker::~FakeUdpTracker() {
    if (wake_[1] >= 0) close(wake_[1]);
    thread_.join();
    for (int fd : {socket_, impostor_, wake_[0]})
        if (fd >= 0) close(fd);
}

std::string FakeUdpTracker::url() const {
    return "udp://127.0.0.1:" + std::to_string(port_) + "/announce";
}

void FakeUdpTracker::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<UdpDatagram> FakeUdpTracker::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<UdpDatagram> FakeUdpTracker::waitForDatagrams(size_t count) {
    waitFor([&] { return received().size() >= count; });
    return received();
}

void FakeUdpTracker::serve() {
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;  // the write end closed: the test is over
        UdpDatagram d;
        d.bytes.resize(65536);
        socklen_t len = sizeof d.from;
        const ssize_t n =
            recvfrom(socket_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
        if (n < 0) continue;
        d.bytes.resize(size_t(n));
        d.at = std::chrono::steady_clock::now();
        std::vector<UdpReply> replies;
        {
            std::lock_guard lock(mutex_);
            received_.push_back(d);
            if (script_) replies = script_(d);
        }
        for (const UdpReply& reply : replies)
            sendto(reply.fromImpostor ? impostor_ : socket_, reply.bytes.data(), reply.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&d.from), sizeof d.from);
    }
}

std::vector<uint8_t> FakeUdpTracker::connectAnswer(const UdpDatagram& request, uint64_t connectionId) {
    std::vector<uint8_t> out = answerHeader(0, request);
    putBE(out, connectionId, 8);
    return out;
}

std::vector<uint8_t> FakeUdpTracker::announceAnswer(const UdpDatagram& request, uint32_t interval,
                                                    uint32_t leechers, uint32_t seeders,
                                                    const std::string& compactPeers) {
    std::vector<uint8_t> out = answerHeader(1, request);
    putBE(out, interval, 4);
    putBE(out, leechers, 4);
    putBE(out, seeders, 4);
    out.insert(out.end(), compactPeers.begin(), compactPeers.end());
    return out;
}

std::vector<uint8_t> FakeUdpTracker::scrapeAnswer(const UdpDatagram& request, uint32_t seeders,
                                                  uint32_t completed, uint32_t leechers) {
    std::vector<uint8_t> out = answerHeader(2, request);
    putBE(out, seeders, 4);
    putBE(out, completed, 4);
    putBE(out, leechers, 4);
    return out;
}

std::vector<uint8_t> FakeUdpTracker::errorAnswer(const UdpDatagram& request, const std::string& message) {
    std::vector<uint8_t> out = answerHeader(3, request);
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

}  // namespace quenlit_test
