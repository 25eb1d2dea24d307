// A scripted UDP tracker on 127.0.0.1 for tests of the UDP tracker client: a thread of its own
// receives every datagram, records it, and sends what the test's script returns for it, from
// the tracker's own socket or, to play an impostor, from a second socket.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlit_test {

struct UdpDatagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    std::chrono::steady_clock::time_point at;

    uint64_t connectionId() const;   // the first 8 bytes
    int32_t action() const;          // bytes 8-11
    uint32_t transactionId() const;  // bytes 12-15
};

struct UdpReply {
    std::vector<uint8_t> bytes;
    bool fromImpostor = false;  // sent from another port of 127.0.0.1
};

class FakeUdpTracker {
  public:
    using Script = std::function<std::vector<UdpReply>(const UdpDatagram&)>;

    // Answers nothing until a script is set.
    FakeUdpTracker();
    ~FakeUdpTracker();
    FakeUdpTracker(const FakeUdpTracker&) = delete;
    FakeUdpTracker& operator=(const FakeUdpTracker&) = delete;

    std::string url() const;  // "udp://127.0.0.1:<port>/announce"
    void setScript(Script script);
    std::vector<UdpDatagram> received();
    // Waits (bounded by kPatience) until `count` datagrams have come; returns all received.
    std::vector<UdpDatagram> waitForDatagrams(size_t count);

    // Answers as a tracker would: a connect answer with `connectionId`, an announce answer, a
    // scrape answer for one torrent, an error. All with the request's transaction id.
    static std::vector<uint8_t> connectAnswer(const UdpDatagram& request, uint64_t connectionId);
    static std::vector<uint8_t> announceAnswer(const UdpDatagram& request, uint32_t interval,
                                               uint32_t leechers, uint32_t seeders,
                                               const std::string& compactPeers);
    static std::vector<uint8_t> scrapeAnswer(const UdpDatagram& request, uint32_t seeders, uint32_t completed,
                                             uint32_t leechers);
    static std::vector<uint8_t> errorAnswer(const UdpDatagram& request, const std::string& message);

  private:
    void serve();

    int socket_ = -1;
    int impostor_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::mutex mutex_;
    Script script_;
    std::vector<UdpDatagram> received_;
    std::thread thread_;
};

// Big-endian helpers for building and reading datagrams in tests.
void putBE(std::vector<uint8_t>& out, uint64_t value, int bytes);
uint64_t getBE(const uint8_t* p, int bytes);

}  // namespace quenlit_test
