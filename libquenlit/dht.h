// A node of the BitTorrent distributed hash table on one UDP socket: it answers other nodes'
// ping, find_node, get_peers and announce_peer queries, keeps a routing table filled from the
// nodes that answer it, runs iterative get_peers lookups (and announces) for its user, and
// keeps its id and good nodes in a state file across restarts.
//
// The node knows nothing of sessions or torrents: it runs on an event base and every call,
// and every callback it makes, is on the thread that runs that base (the session's event
// thread), including ql_dhtNew. Its timers keep the base busy until ql_dhtFree.
//
// Answers go only to the address a query came from, and stay under about 1 KB; answers to our
// queries count only from the address asked, with the random transaction id of that query.
// Everything the node keeps is capped: the routing table by construction, the pending
// queries, the lookups, the announced peers, and the per-address rate limit's own memory.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct event_base;
struct ql_dht;

// Lookups that run at once; more wait their turn, up to QL_DHT_MAX_QUEUED_LOOKUPS.
constexpr int QL_DHT_MAX_LOOKUPS = 16;
constexpr int QL_DHT_MAX_QUEUED_LOOKUPS = 1024;
// Queries of ours waiting for an answer.
constexpr int QL_DHT_MAX_PENDING = 1024;
// How long one of our queries waits for its answer.
constexpr int QL_DHT_QUERY_TIMEOUT_MSEC = 5000;
// The longest a lookup runs, and how long one started with an empty routing table waits for
// a first node before it ends with nothing.
constexpr int QL_DHT_LOOKUP_MSEC = 60000;
constexpr int QL_DHT_BOOTSTRAP_WAIT_MSEC = 30000;
// Queries answered per second from one IPv4 address (with a burst of twice that); more are
// dropped unanswered.
constexpr int QL_DHT_QUERIES_PER_SECOND = 100;

// Called with peers that a lookup found for `infoHash` (20 bytes): `count` compact 6-byte
// records at `peers` (IPv4 address, port, network order), each peer once per lookup; then
// once with isDone set (count 0, after the announces were sent), which ends the lookup.
// `infoHash` and `peers` are valid only during the call. The callback may call ql_dhtGetPeers and
// ql_dhtCancel, not ql_dhtFree.
using ql_dhtPeersFunc = void (*)(void* user, const uint8_t* infoHash, const uint8_t* peers, size_t count,
                                 bool isDone);

// Status of a node.
struct ql_dhtStats {
    int goodNodes;  // in the routing table
    int nodes;      // in the routing table, whatever their state
    int buckets;
    int peersStored;   // announced to us, all info hashes together
    int hashesStored;  // info hashes with announced peers
    int lookups;       // running or waiting
    int pendingQueries;
};

// Opens a UDP socket on bindAddress:port (null or "" for every address; port 0 for any free
// one), loads our node id and the saved nodes from `stateFile` (may be null: nothing loaded
// or saved) and pings those nodes; a missing or unreadable state file gives a fresh random id
// and an empty table. Returns null with *error set to the errno value when the address is not
// an IPv4 address (EINVAL) or the socket cannot be opened or bound (EADDRINUSE, ...). The
// caller frees the node with ql_dhtFree.
ql_dht* ql_dhtNew(event_base* base, const char* bindAddress, uint16_t port, const char* stateFile,
                  int* error) noexcept;

// Saves the state (as ql_dhtSave), ends every lookup without calling back, and closes the
// socket. Null is ignored.
void ql_dhtFree(ql_dht* dht) noexcept;

// Writes our id and the good nodes of the routing table to the state file, with the nodes
// loaded from it that have neither answered nor failed yet (a quick restart keeps them); the
// old file is replaced only once the new one is on disk. The node also saves every ten
// minutes by itself. Returns 0 (also when there is no state file), or the errno value of the
// failure.
int ql_dhtSave(ql_dht* dht) noexcept;

// The port the socket is bound to (host order), and our node id (20 bytes into `id`).
uint16_t ql_dhtGetPort(const ql_dht* dht) noexcept;
void ql_dhtGetId(const ql_dht* dht, uint8_t* id) noexcept;

// Asks the node at `address` (AF_INET, port set) for the nodes closest to our id: it enters the
// routing table when it answers, and so do the nodes it names once they answer our lookup. For
// bootstrap nodes and the ports of peers' "port" messages. Port 0 and addresses that are no
// single host's (0.0.0.0/8, multicast, 240.0.0.0/4 and broadcast) are ignored.
void ql_dhtAddNode(ql_dht* dht, const sockaddr_in& address) noexcept;

// ql_dhtAddNode for "host:port" (an IPv4 address or a name resolved without blocking; the
// port 1 to 65535). Returns 0 when taken (a name that does not resolve is dropped later, with
// a debug message) or EINVAL for a malformed text.
int ql_dhtAddBootstrap(ql_dht* dht, const char* hostPort) noexcept;

// Starts an iterative get_peers lookup of `infoHash` (20 bytes): peers come to func(user, ...)
// as answers bring them, then the done call. With announcePort (host order) not 0, the lookup
// ends by announcing that port to the closest nodes that answered (with their tokens). When
// the routing table is empty the lookup waits up to QL_DHT_BOOTSTRAP_WAIT_MSEC for a first node
// (from ql_dhtAddNode or the state file) and otherwise ends with nothing. Returns 0 (func then
// gets its done call, unless cancelled), EINVAL for a null func or infoHash, or ENOBUFS when
// QL_DHT_MAX_QUEUED_LOOKUPS wait already.
int ql_dhtGetPeers(ql_dht* dht, const uint8_t* infoHash, uint16_t announcePort, ql_dhtPeersFunc func,
                   void* user) noexcept;

// Ends every lookup of `user` at once, without further calls to its func.
void ql_dhtCancel(ql_dht* dht, const void* user) noexcept;

void ql_dhtGetStats(const ql_dht* dht, ql_dhtStats* stats) noexcept;

// For tests of what time does (token rotation, query timeouts, bucket refresh): the node reads
// the time from now(user) instead of the milliseconds of std::chrono::steady_clock, from the next
// tick on (one runs soon after this call, then every half second of real time). The times the
// node keeps are of that clock, so a test clock is that one plus an offset that only grows; null
// restores the plain one. `user` must outlive its use.
void ql_dhtSetClock(ql_dht* dht, int64_t (*now)(void*), void* user) noexcept;
