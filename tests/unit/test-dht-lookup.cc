// One lookup's candidates: XOR order, at most alpha in flight, the end when the k closest
// answered, failures, ids corrected by their owners, and the bounded room.
#include "libquenlit/dht-lookup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/dht-table.h"

namespace {

struct LookupFree {
    void operator()(ql_dhtLookup* l) const { ql_dhtLookupFree(l); }
};
using LookupPtr = std::unique_ptr<ql_dhtLookup, LookupFree>;

const std::vector<uint8_t> kTarget(20, 0);

// Node n: id whose first byte is `distance` (to the all-zero target), address 127.0.0.n.
ql_krpcNode node(int n, uint8_t distance) {
    ql_krpcNode c{};
    c.id[0] = distance;
    c.id[19] = uint8_t(n);
    c.address.sin_family = AF_INET;
    c.address.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(n));
    c.address.sin_port = htons(6881);
    return c;
}

// Asks every node the lookup hands out; returns their first id bytes in order.
std::vector<int> drain(ql_dhtLookup* lookup, std::vector<ql_krpcNode>* asked = nullptr) {
    std::vector<int> out;
    ql_krpcNode n;
    while (ql_dhtLookupNext(lookup, &n)) {
        out.push_back(n.id[0]);
        if (asked != nullptr) asked->push_back(n);
    }
    return out;
}

TEST(DhtLookup, CandidatesComeInXorOrderAtMostAlphaAtOnce) {
    LookupPtr lookup{ql_dhtLookupNew(kTarget.data())};
    for (int d : {50, 10, 40, 20, 30})
        ql_dhtLookupAdd(lookup.get(), node(d, uint8_t(d)));
    ql_dhtLookupAdd(lookup.get(), node(10, 99));  // a known address: ignored
    std::vector<std::vector<uint8_t>> ids = ql_dhtLookupCandidateIds(lookup.get());
    ASSERT_EQ(ids.size(), 5u);
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_TRUE(ql_dhtIsCloser(kTarget.data(), ids[i - 1].data(), ids[i].data()));

    std::vector<ql_krpcNode> asked;
    EXPECT_EQ(drain(lookup.get(), &asked), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(ql_dhtLookupInFlight(lookup.get()), QL_DHT_ALPHA);
    ql_dhtLookupAnswered(lookup.get(), asked[1].address, asked[1].id, "t20");
    EXPECT_EQ(drain(lookup.get()), std::vector<int>{40});
    // A closer node named in an answer is asked next.
    ql_dhtLookupAdd(lookup.get(), node(5, 5));
    ql_dhtLookupFailed(lookup.get(), asked[0].address);
    EXPECT_EQ(drain(lookup.get()), std::vector<int>{5});
    EXPECT_FALSE(ql_dhtLookupIsDone(lookup.get()));
}

TEST(DhtLookup, EndsWhenTheKClosestLiveNodesAnswered) {
    LookupPtr lookup{ql_dhtLookupNew(kTarget.data())};
    for (int d = 1; d <= 12; ++d)
        ql_dhtLookupAdd(lookup.get(), node(d, uint8_t(d)));
    // Node 1 fails, the next eight answer: nodes 10 to 12 are never asked.
    std::vector<int> order;
    ql_krpcNode n;
    while (ql_dhtLookupNext(lookup.get(), &n)) {
        order.push_back(n.id[0]);
        if (n.id[0] == 1)
            ql_dhtLookupFailed(lookup.get(), n.address);
        else
            ql_dhtLookupAnswered(lookup.get(), n.address, n.id, "token" + std::to_string(n.id[0]));
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(ql_dhtLookupIsDone(lookup.get()));
    std::vector<ql_dhtLookupAnswer> best = ql_dhtLookupClosestAnswered(lookup.get(), 3);
    ASSERT_EQ(best.size(), 3u);
    EXPECT_EQ(best[0].node.id[0], 2);
    EXPECT_EQ(best[0].token, "token2");
    EXPECT_EQ(best[2].token, "token4");
    // Answers from addresses not in flight change nothing.
    ql_dhtLookupAnswered(lookup.get(), node(12, 12).address, node(12, 12).id, "late");
    EXPECT_EQ(ql_dhtLookupAnsweredCount(lookup.get()), QL_DHT_K);
}

TEST(DhtLookup, ANodesOwnIdCountsOverWhatOthersSaid) {
    LookupPtr lookup{ql_dhtLookupNew(kTarget.data())};
    ql_dhtLookupAdd(lookup.get(), node(1, 1));
    ql_dhtLookupAdd(lookup.get(), node(2, 2));
    ql_krpcNode first;
    ASSERT_TRUE(ql_dhtLookupNext(lookup.get(), &first));
    const ql_krpcNode truth = node(1, 200);
    ql_dhtLookupAnswered(lookup.get(), first.address, truth.id, "");
    const std::vector<std::vector<uint8_t>> ids = ql_dhtLookupCandidateIds(lookup.get());
    EXPECT_EQ(ids[0][0], 2);
    EXPECT_EQ(ids[1][0], 200);
}

TEST(DhtLookup, AnEmptyLookupIsDoneAndTheRoomIsBounded) {
    LookupPtr lookup{ql_dhtLookupNew(kTarget.data())};
    EXPECT_TRUE(ql_dhtLookupIsDone(lookup.get()));
    std::mt19937 random(3);
    for (int i = 1; i <= 1000; ++i) {
        ql_krpcNode n = node(i % 250, uint8_t(random()));
        n.address.sin_port = htons(uint16_t(i));
        n.id[1] = uint8_t(random());
        ql_dhtLookupAdd(lookup.get(), n);
    }
    const std::vector<std::vector<uint8_t>> ids = ql_dhtLookupCandidateIds(lookup.get());
    EXPECT_EQ(int(ids.size()), QL_DHT_LOOKUP_ROOM);
    // The ones kept are the closest: the first byte of the farthest kept is small.
    EXPECT_LT(ids.back()[0], 40);
}

}  // namespace
