#include "libquenlit/krpc.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "libquenlit/bencode.h"

namespace {

struct MethodName {
    int method;
    std::string_view name;
};
constexpr MethodName METHODS[] = {
    {QL_KRPC_PING, "ping"},
    {QL_KRPC_FIND_NODE, "find_node"},
    {QL_KRPC_GET_PEERS, "get_peers"},
    {QL_KRPC_ANNOUNCE_PEER, "announce_peer"},
};

// Frees the parsed tree however the reader leaves.
struct TreeGuard {
    ql_benc* v;
    ~TreeGuard() { ql_bencFree(v); }
};

std::string_view rawOf(const ql_benc* dict, const char* key, bool* found) {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    *found = ql_bencDictFindRaw(dict, key, &bytes, &len);
    return *found ? std::string_view(reinterpret_cast<const char*>(bytes), len) : std::string_view();
}

// A 20-byte string under `key` copied into `out`; false when absent or of another length.
bool readId(const ql_benc* dict, const char* key, uint8_t* out) {
    bool found = false;
    const std::string_view raw = rawOf(dict, key, &found);
    if (!found || raw.size() != QL_DHT_ID_LEN) return false;
    std::memcpy(out, raw.data(), QL_DHT_ID_LEN);
    return true;
}

int readQueryArguments(const ql_benc* args, ql_krpcMessage* msg) {
    if (!readId(args, "id", msg->id)) return EINVAL;
    switch (msg->method) {
        case QL_KRPC_PING:
            return 0;
        case QL_KRPC_FIND_NODE:
            return readId(args, "target", msg->target) ? 0 : EINVAL;
        case QL_KRPC_GET_PEERS:
            return readId(args, "info_hash", msg->target) ? 0 : EINVAL;
        default:
            break;
    }
    // announce_peer
    if (!readId(args, "info_hash", msg->target)) return EINVAL;
    bool found = false;
    const std::string_view token = rawOf(args, "token", &found);
    if (!found || token.size() > QL_KRPC_MAX_TOKEN) return EINVAL;
    msg->token = token;
    int64_t implied = 0;
    ql_bencDictFindInt(args, "implied_port", &implied);
    msg->impliedPort = implied != 0;
    int64_t port = 0;
    const bool hasPort = ql_bencDictFindInt(args, "port", &port);
    if (hasPort && port > 0 && port <= 65535)
        msg->port = uint16_t(port);
    else if (!msg->impliedPort)
        return EINVAL;
    return 0;
}

int readQuery(const ql_benc* root, ql_krpcMessage* msg) {
    bool found = false;
    const std::string_view name = rawOf(root, "q", &found);
    if (!found) return EINVAL;
    for (const MethodName& m : METHODS)
        if (m.name == name) msg->method = m.method;
    if (msg->method == 0) return ENOSYS;
    int64_t readOnly = 0;
    ql_bencDictFindInt(root, "ro", &readOnly);
    msg->readOnly = readOnly != 0;
    ql_benc* args = nullptr;
    if (!ql_bencDictFindDict(root, "a", &args)) return EINVAL;
    return readQueryArguments(args, msg);
}

int readResponse(const ql_benc* root, ql_krpcMessage* msg) {
    ql_benc* r = nullptr;
    if (!ql_bencDictFindDict(root, "r", &r) || !readId(r, "id", msg->id)) return EILSEQ;
    bool found = false;
    const std::string_view nodes = rawOf(r, "nodes", &found);
    msg->nodes = ql_krpcReadCompactNodes(reinterpret_cast<const uint8_t*>(nodes.data()), nodes.size(),
                                         QL_KRPC_MAX_NODES);
    const std::string_view token = rawOf(r, "token", &found);
    if (token.size() > QL_KRPC_MAX_TOKEN) return EILSEQ;
    msg->token = token;
    ql_benc* values = nullptr;
    if (ql_bencDictFindList(r, "values", &values)) {
        const int n = ql_bencListSize(values);
        size_t kept = 0;
        for (int i = 0; i < n && kept < QL_KRPC_MAX_VALUES; ++i) {
            const ql_benc* v = ql_bencListChild(values, i);
            if (v->type != QL_TYPE_STR || v->string.len != int(QL_KRPC_COMPACT_PEER_LEN)) continue;
            msg->values.append(v->string.bytes, QL_KRPC_COMPACT_PEER_LEN);
            ++kept;
        }
    }
    return 0;
}

int readError(const ql_benc* root, ql_krpcMessage* msg) {
    ql_benc* e = nullptr;
    if (!ql_bencDictFindList(root, "e", &e)) return EILSEQ;
    const ql_benc* code = ql_bencListChild(e, 0);
    if (code == nullptr || code->type != QL_TYPE_INT) return EILSEQ;
    msg->errorCode = int(code->integer);
    const ql_benc* text = ql_bencListChild(e, 1);
    if (text != nullptr && text->type == QL_TYPE_STR)
        msg->errorMessage.assign(text->string.bytes, text->string.len);
    return 0;
}

void addBytes(ql_benc* dict, const char* key, const void* bytes, size_t len) {
    ql_bencInitStr(ql_bencDictAdd(dict, key), bytes, int(len));
}

void addString(ql_benc* dict, const char* key, const std::string& s) {
    addBytes(dict, key, s.data(), s.size());
}

void buildQuery(const ql_krpcMessage* msg, ql_benc* root) {
    for (const MethodName& m : METHODS)
        if (m.method == msg->method) addBytes(root, "q", m.name.data(), m.name.size());
    ql_benc* args = ql_bencDictAddDict(root, "a", 5);
    addBytes(args, "id", msg->id, QL_DHT_ID_LEN);
    switch (msg->method) {
        case QL_KRPC_FIND_NODE:
            addBytes(args, "target", msg->target, QL_DHT_ID_LEN);
            break;
        case QL_KRPC_GET_PEERS:
            addBytes(args, "info_hash", msg->target, QL_DHT_ID_LEN);
            break;
        case QL_KRPC_ANNOUNCE_PEER:
            addBytes(args, "info_hash", msg->target, QL_DHT_ID_LEN);
            if (msg->impliedPort) ql_bencDictAddInt(args, "implied_port", 1);
            ql_bencDictAddInt(args, "port", msg->port);
            addString(args, "token", msg->token);
            break;
        default:
            break;
    }
}

void buildResponse(const ql_krpcMessage* msg, ql_benc* root) {
    ql_benc* r = ql_bencDictAddDict(root, "r", 4);
    addBytes(r, "id", msg->id, QL_DHT_ID_LEN);
    const bool needsNodes =
        msg->method == QL_KRPC_FIND_NODE || (msg->method == QL_KRPC_GET_PEERS && msg->values.empty());
    if (!msg->nodes.empty() || needsNodes) addString(r, "nodes", ql_krpcCompactNodes(msg->nodes));
    if (!msg->token.empty()) addString(r, "token", msg->token);
    if (!msg->values.empty()) {
        const size_t count = msg->values.size() / QL_KRPC_COMPACT_PEER_LEN;
        ql_benc* values = ql_bencDictAddList(r, "values", int(count));
        for (size_t i = 0; i < count; ++i)
            ql_bencInitStr(ql_bencListAdd(values), msg->values.data() + i * QL_KRPC_COMPACT_PEER_LEN,
                           int(QL_KRPC_COMPACT_PEER_LEN));
    }
}

}  // namespace

int ql_krpcParse(const uint8_t* bytes, size_t len, ql_krpcMessage* msg) noexcept {
    *msg = ql_krpcMessage{};
    ql_benc root{};
    if (ql_bencLoad(bytes, len, &root, nullptr) != 0) return EILSEQ;
    TreeGuard guard{&root};
    if (root.type != QL_TYPE_DICT) return EILSEQ;
    bool found = false;
    const std::string_view transaction = rawOf(&root, "t", &found);
    if (!found || transaction.size() > QL_KRPC_MAX_TRANSACTION) return EILSEQ;
    const std::string_view kind = rawOf(&root, "y", &found);
    if (!found || kind.size() != 1) return EILSEQ;
    msg->transaction = transaction;
    int result = EILSEQ;
    switch (kind[0]) {
        case QL_KRPC_QUERY:
            msg->type = QL_KRPC_QUERY;
            return readQuery(&root, msg);
        case QL_KRPC_RESPONSE:
            result = readResponse(&root, msg);
            break;
        case QL_KRPC_ERROR:
            result = readError(&root, msg);
            break;
        default:
            break;
    }
    if (result != 0) {
        *msg = ql_krpcMessage{};
        return result;
    }
    msg->type = kind[0];
    return 0;
}

std::string ql_krpcBuild(const ql_krpcMessage* msg) noexcept {
    ql_benc root{};
    ql_bencInitDict(&root, 4);
    TreeGuard guard{&root};
    addString(&root, "t", msg->transaction);
    const char kind[2] = {msg->type, 0};
    ql_bencDictAddStr(&root, "y", kind);
    if (msg->type == QL_KRPC_QUERY) {
        if (msg->readOnly) ql_bencDictAddInt(&root, "ro", 1);
        buildQuery(msg, &root);
    } else if (msg->type == QL_KRPC_RESPONSE) {
        buildResponse(msg, &root);
    } else {
        ql_benc* e = ql_bencDictAddList(&root, "e", 2);
        ql_bencListAddInt(e, msg->errorCode);
        ql_bencInitStr(ql_bencListAdd(e), msg->errorMessage.data(), int(msg->errorMessage.size()));
    }
    return ql_bencSave(&root);
}

bool ql_krpcSameAddress(const sockaddr_in& a, const sockaddr_in& b) noexcept {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string ql_krpcCompactNodes(const std::vector<ql_krpcNode>& nodes) noexcept {
    std::string out;
    out.reserve(nodes.size() * QL_KRPC_COMPACT_NODE_LEN);
    for (const ql_krpcNode& node : nodes) {
        out.append(reinterpret_cast<const char*>(node.id), QL_DHT_ID_LEN);
        out.append(reinterpret_cast<const char*>(&node.address.sin_addr.s_addr), 4);
        out.append(reinterpret_cast<const char*>(&node.address.sin_port), 2);
    }
    return out;
}

std::vector<ql_krpcNode> ql_krpcReadCompactNodes(const uint8_t* bytes, size_t len, size_t max) noexcept {
    std::vector<ql_krpcNode> nodes;
    for (size_t at = 0; at + QL_KRPC_COMPACT_NODE_LEN <= len && nodes.size() < max;
         at += QL_KRPC_COMPACT_NODE_LEN) {
        ql_krpcNode node{};
        std::memcpy(node.id, bytes + at, QL_DHT_ID_LEN);
        node.address.sin_family = AF_INET;
        std::memcpy(&node.address.sin_addr.s_addr, bytes + at + QL_DHT_ID_LEN, 4);
        std::memcpy(&node.address.sin_port, bytes + at + QL_DHT_ID_LEN + 4, 2);
        nodes.push_back(node);
    }
    return nodes;
}
