#include "libquenlit/piece-order.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<uint32_t> order(std::vector<ql_pieceCandidate> c) {
    ql_pieceCandidatesSort(c);
    std::vector<uint32_t> pieces;
    for (const auto& p : c)
        pieces.push_back(p.piece);
    return pieces;
}

TEST(PieceOrder, KeysInTurn) {
    struct Case {
        const char* what;
        std::vector<ql_pieceCandidate> candidates;
        std::vector<uint32_t> expected;
    } cases[] = {
        // {priority, piece, peerCount, random, pendingRequests, missingBlockCount}
        {"high priority beats rarity", {{0, 1, 1, 0, 0, 4}, {1, 2, 9, 0, 0, 4}}, {2, 1}},
        {"low priority comes last", {{-1, 1, 1, 0, 0, 1}, {0, 2, 9, 9, 9, 9}}, {2, 1}},
        {"fewer pending requests first", {{0, 1, 1, 0, 3, 1}, {0, 2, 5, 0, 0, 8}}, {2, 1}},
        {"nearest completion first", {{0, 1, 1, 0, 0, 8}, {0, 2, 9, 0, 0, 2}}, {2, 1}},
        {"rarest first", {{0, 1, 7, 0, 0, 4}, {0, 2, 3, 0, 0, 4}}, {2, 1}},
        {"random breaks ties", {{0, 1, 3, 99, 0, 4}, {0, 2, 3, 5, 0, 4}}, {2, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(order(c.candidates), c.expected) << c.what;
}

}  // namespace
