// Feeds arbitrary bytes to the KRPC reader: it may not crash or read out of bounds, what it
// reads stays within its caps, and every message it accepts is written back into bytes that
// read the same.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libquenlit/krpc.h"

namespace {

bool same(const ql_krpcMessage& a, const ql_krpcMessage& b) {
    const bool hasTarget = a.type == QL_KRPC_QUERY && a.method != QL_KRPC_PING;
    return a.type == b.type && a.transaction == b.transaction && a.method == b.method &&
           std::memcmp(a.id, b.id, sizeof a.id) == 0 &&
           (!hasTarget || std::memcmp(a.target, b.target, sizeof a.target) == 0) && a.token == b.token &&
           a.port == b.port && a.impliedPort == b.impliedPort && a.readOnly == b.readOnly &&
           a.nodes.size() == b.nodes.size() && a.values == b.values && a.errorCode == b.errorCode &&
           a.errorMessage == b.errorMessage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ql_krpcMessage msg;
    const int result = ql_krpcParse(data, size, &msg);
    if (result != 0 && result != EILSEQ && result != EINVAL && result != ENOSYS) abort();
    if (msg.transaction.size() > QL_KRPC_MAX_TRANSACTION || msg.token.size() > QL_KRPC_MAX_TOKEN ||
        msg.nodes.size() > QL_KRPC_MAX_NODES || msg.values.size() % QL_KRPC_COMPACT_PEER_LEN != 0 ||
        msg.values.size() > QL_KRPC_MAX_VALUES * QL_KRPC_COMPACT_PEER_LEN)
        abort();
    if (result != 0) {
        if (result != EILSEQ && msg.type != QL_KRPC_QUERY) abort();
        return 0;
    }
    const std::string again = ql_krpcBuild(&msg);
    ql_krpcMessage reread;
    if (ql_krpcParse(reinterpret_cast<const uint8_t*>(again.data()), again.size(), &reread) != 0 ||
        !same(msg, reread))
        abort();
    return 0;
}
