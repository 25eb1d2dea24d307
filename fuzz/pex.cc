// Feeds arbitrary bytes to the readers of a peer's extension handshake and peer-exchange
// message, both ways: neither may crash or read out of bounds, and nothing they keep may
// break the bounds the message layer relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libquenlit/pex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ql_ltepHandshake handshake{};
    if (ql_ltepParseHandshake(data, size, &handshake)) {
        if (!handshake.hasMessages && !handshake.messages.empty()) abort();
        if (handshake.hasPort && handshake.port == 0) abort();
        if (handshake.hasRequestQueue && handshake.requestQueue == 0) abort();
    }
    const std::vector<ql_pex> added = ql_pexParseMessage(data, size);
    if (added.size() > QL_MAX_PEX_RECEIVED) abort();
    for (const ql_pex& pex : added)
        if (pex.port == 0) abort();
    return 0;
}
