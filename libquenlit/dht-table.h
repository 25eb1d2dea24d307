// The DHT routing table: k-buckets over the 160-bit id space, split only where our own id
// falls, with the good / questionable / bad states of nodes, a small replacement cache per
// bucket and the refresh of buckets left unchanged. Pure logic on a caller's clock (`now` in
// milliseconds, never going back): the node module sends the pings and lookups it asks for.
//
// Only nodes that answered one of our queries enter the table; a node that only queries us
// refreshes its entry if it has one. The table is bounded by construction: at most 160
// buckets of QL_DHT_K nodes and QL_DHT_REPLACEMENTS waiting nodes each.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "libquenlit/krpc.h"

// Nodes per bucket, and how many a lookup asks at once.
constexpr int QL_DHT_K = 8;
constexpr int QL_DHT_ALPHA = 3;
// Nodes waiting per bucket for the place of a node that goes bad.
constexpr int QL_DHT_REPLACEMENTS = 4;
// A node is good while it answered us, or answered once and queried us, within this long.
constexpr int64_t QL_DHT_GOOD_MSEC = 15 * 60 * 1000;
// A bucket none of whose nodes changed or answered for this long gets a refresh lookup.
constexpr int64_t QL_DHT_REFRESH_MSEC = 15 * 60 * 1000;
// Unanswered queries in a row that make a node bad.
constexpr int QL_DHT_MAX_FAILURES = 2;

// Node states.
constexpr int QL_DHT_GOOD = 0;
constexpr int QL_DHT_QUESTIONABLE = 1;
constexpr int QL_DHT_BAD = 2;

// What ql_dhtTableHeard did with a node.
constexpr int QL_DHT_ADDED = 0;    // new in its bucket
constexpr int QL_DHT_UPDATED = 1;  // was there: its times are refreshed
constexpr int QL_DHT_CACHED = 2;   // its bucket is full: it waits in the replacement cache
constexpr int QL_DHT_IGNORED = 3;  // not taken: a query from an unknown node, or the address
                                   // or id is held by another good node, or our own id

struct ql_dhtTable;

// A new empty table (one bucket) around our id `self`. The caller frees it with
// ql_dhtTableFree. Any thread, one table at a time.
ql_dhtTable* ql_dhtTableNew(const uint8_t* self, int64_t now) noexcept;
void ql_dhtTableFree(ql_dhtTable* table) noexcept;

// Whether `a` is closer than `b` to `target` in XOR distance (all three 20 bytes).
bool ql_dhtIsCloser(const uint8_t* target, const uint8_t* a, const uint8_t* b) noexcept;

// A message came from node `id` at `address`: an answer to our query (isReply) or a query.
// An answer adds the node (splitting our own bucket when it is full), refreshes it, or puts it
// in the replacement cache of its full bucket, from which it takes the place of the first
// node to go bad; a bad node in the bucket is replaced at once. A known address that
// comes with another id, or a known id from another address, is a new node only when the
// old entry is bad (then the old entry goes); otherwise it is ignored.
int ql_dhtTableHeard(ql_dhtTable* table, const uint8_t* id, const sockaddr_in& address, bool isReply,
                     int64_t now) noexcept;

// A query to `address` went unanswered. A node that reaches QL_DHT_MAX_FAILURES is bad and
// makes way for the newest node of its bucket's replacement cache.
void ql_dhtTableFailed(ql_dhtTable* table, const sockaddr_in& address, int64_t now) noexcept;

// Whether an answer from node `id` would enter the table (its bucket has room, or can split):
// the node module pings unknown nodes that query us only then.
bool ql_dhtTableWants(const ql_dhtTable* table, const uint8_t* id) noexcept;

// The state of the node at `address` (QL_DHT_GOOD ...), or -1 when the table has no such node.
int ql_dhtTableState(const ql_dhtTable* table, const sockaddr_in& address, int64_t now) noexcept;

// Up to `count` nodes that are not bad, closest to `target` first.
std::vector<ql_krpcNode> ql_dhtTableClosest(const ql_dhtTable* table, const uint8_t* target, int count,
                                            int64_t now) noexcept;

// The questionable nodes, for the caller to ping: an answer makes one good again, and
// QL_DHT_MAX_FAILURES unanswered pings make it bad and give its place to a waiting node.
// Each is returned once per QL_DHT_GOOD_MSEC / 3 at most.
std::vector<ql_krpcNode> ql_dhtTableNodesToPing(ql_dhtTable* table, int64_t now) noexcept;

// A random id in the range of every bucket left unchanged for QL_DHT_REFRESH_MSEC, for the
// caller to look up (find_node); those buckets count as changed now.
std::vector<std::vector<uint8_t>> ql_dhtTableRefreshTargets(ql_dhtTable* table, int64_t now) noexcept;

// The good nodes, for saving.
std::vector<ql_krpcNode> ql_dhtTableGoodNodes(const ql_dhtTable* table, int64_t now) noexcept;

// Counts, for status and tests.
struct ql_dhtTableCounts {
    int good;
    int nodes;  // in buckets, whatever their state
    int buckets;
    int replacements;
};
ql_dhtTableCounts ql_dhtTableCount(const ql_dhtTable* table, int64_t now) noexcept;
