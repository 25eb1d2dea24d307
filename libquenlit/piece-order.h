// The piece-selection order of request scheduling.
#pragma once

#include <cstdint>
#include <span>

// One wanted piece as the refill sees it.
struct ql_pieceCandidate {
    int8_t priority;  // the piece's priority, higher first
    uint32_t piece;
    uint32_t peerCount;          // peers that have it and can send it to us now
    int32_t random;              // breaks the remaining ties
    int32_t pendingRequests;     // blocks of it requested and not yet arrived
    uint32_t missingBlockCount;  // blocks of it we do not hold
};

// Sorts the pieces into request order: higher priority, then fewer pending requests,
// then nearest completion, then rarest, then by the random tie-breaker.
void ql_pieceCandidatesSort(std::span<ql_pieceCandidate> candidates) noexcept;
