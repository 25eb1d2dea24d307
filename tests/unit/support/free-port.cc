#include "support/free-port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace quenlit_test {

namespace {

constexpr int kFirstPort = 10000;

int firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 32768;
    range >> first;
    return first;
}

bool isFree(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    const bool bound = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (s >= 0) close(s);
    return bound;
}

}  // namespace

int freePort() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> ports(kFirstPort,
                                             std::max(firstEphemeralPort(), kFirstPort + 1000) - 1);
    for (int attempt = 0; attempt < 100; ++attempt)
        if (const int port = ports(random); isFree(port)) return port;
    return -1;
}

}  // namespace quenlit_test
