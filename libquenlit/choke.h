// The rechoke decision: which peers get the regular upload slots and which one gets the
// optimistic unchoke.
#pragma once

#include <cstddef>
#include <span>

// Regular upload slots per torrent.
constexpr int QL_UNCHOKE_SLOTS = 12;

// One connected peer of a torrent.
struct ql_chokeCandidate {
    bool mayUnchoke;       // false for a seed, and for every peer of a torrent that may not upload
    int rate;              // piece-data upload plus download rate, KiB/s
    bool isInterested;     // the peer wants our data
    bool isChoked;         // we choke it now
    int optimisticWeight;  // its entries in the optimistic pool
    bool doUnchoke;        // the decision
    void* peer;            // the caller's record of the peer, carried through the reordering
};

// The pool weight of a peer for the optimistic unchoke: new connections (under 45
// seconds) three times, peers running this program three times more.
int ql_chokeOptimisticWeight(double connectedSeconds, const char* clientName) noexcept;

// Decides doUnchoke for every candidate. Those that may not be unchoked stay choked and take
// no slot. Of the others: the fastest (already unchoked ones first on equal rate) until
// QL_UNCHOKE_SLOTS interested peers have slots, uninterested ones met on the way included,
// then one of the remaining interested ones drawn by weight with random(n), which returns a
// number in [0, n). Returns the index of the optimistic unchoke, or -1 when none was drawn.
// The candidates are reordered: those that may be unchoked first, by rate.
int ql_chokeDecide(std::span<ql_chokeCandidate> candidates, int (*random)(int n)) noexcept;
