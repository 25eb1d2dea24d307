/*
 * Ranks a torrent's peers and decides which of them to unchoke. The candidates are sorted in
 * place, and both later steps rely on that order: regular slots are filled from the front, and the
 * optimistic draw uses the eligible peers left behind them.
 */
#include "libquenlit/choke.h"

#include <algorithm>
#include <cstring>
#include <vector>

int ql_chokeOptimisticWeight(double connectedSeconds, const char* clientName) noexcept {
    int weight = connectedSeconds < 45 ? 3 : 1;
    if (clientName != nullptr && strstr(clientName, "Quenlit") != nullptr) weight *= 3;
    return weight;
}

int ql_chokeDecide(std::span<ql_chokeCandidate> candidates, int (*random)(int n)) noexcept {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ql_chokeCandidate& a, const ql_chokeCandidate& b) {
                         if (a.mayUnchoke != b.mayUnchoke) return a.mayUnchoke;
                         if (a.rate != b.rate) return a.rate > b.rate;
                         return !a.isChoked && b.isChoked;
                     });
    const auto mayUnchoke = size_t(std::count_if(candidates.begin(), candidates.end(),
                                                 [](const ql_chokeCandidate& c) { return c.mayUnchoke; }));
    size_t next = 0;
    // Uninterested peers are unchoked without counting, so `next` can end beyond QL_UNCHOKE_SLOTS.
    for (int interested = 0; next < mayUnchoke && interested < QL_UNCHOKE_SLOTS; ++next) {
        candidates[next].doUnchoke = true;
        if (candidates[next].isInterested) ++interested;
    }
    for (size_t i = next; i < candidates.size(); ++i)
        candidates[i].doUnchoke = false;

    // An index is entered once per unit of weight: weights 3 and 1 make four entries, giving the
    // first peer a 3 in 4 chance. A weight below 1 still gets one entry.
    std::vector<size_t> pool;
    for (size_t i = next; i < mayUnchoke; ++i)
        if (candidates[i].isInterested)
            pool.insert(pool.end(), size_t(std::max(candidates[i].optimisticWeight, 1)), i);
    // Returning here also keeps random() from being called with 0.
    if (pool.empty()) return -1;
    size_t chosen = pool[size_t(random(int(pool.size())))];
    candidates[chosen].doUnchoke = true;
    return int(chosen);
}
