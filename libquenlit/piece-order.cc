/*
 * Puts piece candidates into request order by comparing tuples of their keys.
 */
#include "libquenlit/piece-order.h"

#include <algorithm>
#include <tuple>

void ql_pieceCandidatesSort(std::span<ql_pieceCandidate> candidates) noexcept {
    std::sort(
        candidates.begin(), candidates.end(), [](const ql_pieceCandidate& a, const ql_pieceCandidate& b) {
            // Negation promotes int8_t to int, so priority -128 becomes 128 without overflow and
            // sorts last.
            return std::tuple(-a.priority, a.pendingRequests, a.missingBlockCount, a.peerCount, a.random) <
                   std::tuple(-b.priority, b.pendingRequests, b.missingBlockCount, b.peerCount, b.random);
        });
}
