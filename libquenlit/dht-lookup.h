// One iterative DHT lookup's candidates: the nodes heard of, kept in XOR distance order to the
// target, which of them were asked, answered (with their tokens) or failed, and when the
// lookup is over. Pure logic: the node module sends the queries it picks.
//
// The lookup asks the closest nodes not asked yet, at most QL_DHT_ALPHA at a time, and is
// done when the QL_DHT_K closest nodes that did not fail have all answered, or when nothing
// is left to ask and nothing is in flight. It keeps the QL_DHT_LOOKUP_ROOM closest candidates
// (plus those in flight), so its memory is bounded whatever the answers hold.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libquenlit/krpc.h"

constexpr int QL_DHT_LOOKUP_ROOM = 64;

// A node that answered, with the token it gave (empty for find_node).
struct ql_dhtLookupAnswer {
    ql_krpcNode node;
    std::string token;
};

struct ql_dhtLookup;

// A lookup of `target` (20 bytes) with no candidates. The caller frees it with
// ql_dhtLookupFree. Any thread, one lookup at a time.
ql_dhtLookup* ql_dhtLookupNew(const uint8_t* target) noexcept;
void ql_dhtLookupFree(ql_dhtLookup* lookup) noexcept;

// Adds a candidate. Ignored when its address is already a candidate, or when it is farther
// than the QL_DHT_LOOKUP_ROOM closest; a closer one pushes the farthest unasked one out.
void ql_dhtLookupAdd(ql_dhtLookup* lookup, const ql_krpcNode& node) noexcept;

// The next node to ask, marked in flight: false when QL_DHT_ALPHA are in flight, when nothing
// is left to ask, or when the lookup is done.
bool ql_dhtLookupNext(ql_dhtLookup* lookup, ql_krpcNode* node) noexcept;

// The candidate at `address` answered as node `id` (which may differ from what others said
// of it: its own word counts) with `token`; or it failed to answer. Unknown addresses and
// candidates not in flight are ignored.
void ql_dhtLookupAnswered(ql_dhtLookup* lookup, const sockaddr_in& address, const uint8_t* id,
                          const std::string& token) noexcept;
void ql_dhtLookupFailed(ql_dhtLookup* lookup, const sockaddr_in& address) noexcept;

bool ql_dhtLookupIsDone(const ql_dhtLookup* lookup) noexcept;
// Queries in flight.
int ql_dhtLookupInFlight(const ql_dhtLookup* lookup) noexcept;
// Candidates that answered, so far.
int ql_dhtLookupAnsweredCount(const ql_dhtLookup* lookup) noexcept;

// Up to `count` nodes that answered, closest first.
std::vector<ql_dhtLookupAnswer> ql_dhtLookupClosestAnswered(const ql_dhtLookup* lookup, int count) noexcept;

// The candidates' ids in their order (closest first), for tests.
std::vector<std::vector<uint8_t>> ql_dhtLookupCandidateIds(const ql_dhtLookup* lookup) noexcept;
