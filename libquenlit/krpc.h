// The KRPC messages of the distributed hash table: bencoded dictionaries carried one per UDP
// datagram (ping, find_node, get_peers and announce_peer, their answers and errors), read
// from bytes into a plain struct and written back. Pure functions: no sockets, no state.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Node ids and info hashes are 160 bits.
constexpr size_t QL_DHT_ID_LEN = 20;
// A compact node record: id, IPv4 address, port (both in network order).
constexpr size_t QL_KRPC_COMPACT_NODE_LEN = 26;
// A compact peer record: IPv4 address, port (both in network order).
constexpr size_t QL_KRPC_COMPACT_PEER_LEN = 6;
// The longest transaction id and token read: ours are far shorter, and anything we echo
// back stays small.
constexpr size_t QL_KRPC_MAX_TRANSACTION = 32;
constexpr size_t QL_KRPC_MAX_TOKEN = 64;
// The most compact nodes and peer values read from one answer; the rest are ignored.
constexpr size_t QL_KRPC_MAX_NODES = 64;
constexpr size_t QL_KRPC_MAX_VALUES = 256;

// Message kinds ("y").
constexpr char QL_KRPC_QUERY = 'q';
constexpr char QL_KRPC_RESPONSE = 'r';
constexpr char QL_KRPC_ERROR = 'e';

// Query methods ("q"); 0 is none (answers and errors).
constexpr int QL_KRPC_PING = 1;
constexpr int QL_KRPC_FIND_NODE = 2;
constexpr int QL_KRPC_GET_PEERS = 3;
constexpr int QL_KRPC_ANNOUNCE_PEER = 4;

// Error codes of an error message.
constexpr int QL_KRPC_GENERIC_ERROR = 201;
constexpr int QL_KRPC_SERVER_ERROR = 202;
constexpr int QL_KRPC_PROTOCOL_ERROR = 203;
constexpr int QL_KRPC_METHOD_UNKNOWN = 204;

// A node as compact node records give it. `address` is AF_INET with the port set.
struct ql_krpcNode {
    uint8_t id[QL_DHT_ID_LEN];
    sockaddr_in address;
};

// One message. Which fields mean something depends on `type` and `method`:
// - every query and answer: `id` (the sender's node id);
// - answers: `method` is 0 when read; when building, the method answered, so that a find_node
//   answer and a get_peers answer without values carry "nodes" even when it is empty;
// - find_node query: `target`; get_peers and announce_peer queries: `target` is the info hash;
// - every query: `readOnly`, set by a node that asks but does not answer ("ro");
// - announce_peer query: `token`, `port` (host order), `impliedPort`;
// - answers: `nodes`, `values` (whole 6-byte compact peers, concatenated), `token`;
// - errors: `errorCode`, `errorMessage`.
struct ql_krpcMessage {
    char type = 0;
    std::string transaction;
    int method = 0;
    uint8_t id[QL_DHT_ID_LEN]{};
    uint8_t target[QL_DHT_ID_LEN]{};
    std::string token;
    uint16_t port = 0;
    bool impliedPort = false;
    bool readOnly = false;
    std::vector<ql_krpcNode> nodes;
    std::string values;
    int errorCode = 0;
    std::string errorMessage;
};

// Reads one datagram. Returns
// - 0: `msg` holds a well-formed query, answer or error;
// - EILSEQ: not a KRPC message at all (no bencoded dictionary, no usable transaction id or
//   kind, an answer without a 20-byte id): to be ignored;
// - EINVAL: a query with missing or wrongly typed arguments, or ENOSYS: a query of a method we
//   do not know. For both `msg->transaction` is filled (and `msg->type` is a query), so that the
//   error 203 or 204 can be answered.
// An answer's compact node list ends at its last whole record; values that are not 6-byte
// strings are skipped; both are read up to their caps above. Never reads outside the bytes.
// Any thread.
int ql_krpcParse(const uint8_t* bytes, size_t len, ql_krpcMessage* msg) noexcept;

// The bencoded datagram of `msg`: a query of its method with that method's arguments, an
// answer with `id` and whichever of `nodes`, `values` and `token` are not empty, or an error.
// Any thread.
std::string ql_krpcBuild(const ql_krpcMessage* msg) noexcept;

// Whether two IPv4 endpoints have the same address and port.
bool ql_krpcSameAddress(const sockaddr_in& a, const sockaddr_in& b) noexcept;

// Compact node records: `nodes` as one string of 26-byte records, and back (whole records
// only, at most `max`).
std::string ql_krpcCompactNodes(const std::vector<ql_krpcNode>& nodes) noexcept;
std::vector<ql_krpcNode> ql_krpcReadCompactNodes(const uint8_t* bytes, size_t len, size_t max) noexcept;
