// Feeds arbitrary datagrams to the reader of UDP tracker answers. Input: one byte naming the
// action of the request (its value modulo 3: connect, announce, scrape), then the datagram,
// read as the answer to a request sent with transaction id 0x01020304. The reader must not
// crash or read out of bounds, and must keep only answers of that transaction and of that
// action or an error, with whole peer records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libquenlit/udp-tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int32_t action = int32_t(data[0] % 3);
    const uint8_t* datagram = data + 1;
    const size_t len = size - 1;
    ql_udpAnswer answer;
    if (!ql_udpParseAnswer(datagram, len, action, 0x01020304, &answer)) return 0;
    if (len < 8 || datagram[4] != 1 || datagram[5] != 2 || datagram[6] != 3 || datagram[7] != 4) abort();
    if (answer.action != action && answer.action != QL_UDP_ERROR) abort();
    if (answer.peers.size() % 6 != 0 || answer.peers.size() > len) abort();
    if (answer.message.size() > len) abort();
    return 0;
}
