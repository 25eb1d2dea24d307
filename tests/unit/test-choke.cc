#include "libquenlit/choke.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

int lastPoolSize = 0;
int pickFirst(int n) {
    lastPoolSize = n;
    return 0;
}
int pickLast(int n) {
    lastPoolSize = n;
    return n - 1;
}

std::vector<ql_chokeCandidate> peers(int interested, int uninterested) {
    std::vector<ql_chokeCandidate> out;
    for (int i = 0; i < interested + uninterested; ++i)
        out.push_back({true, 100 - i, i < interested, true, 1, false, nullptr});
    return out;
}

int unchoked(const std::vector<ql_chokeCandidate>& c) {
    return int(std::count_if(c.begin(), c.end(), [](const ql_chokeCandidate& p) { return p.doUnchoke; }));
}

TEST(Choke, TwelveFastestAndOneOptimistic) {
    auto c = peers(20, 0);
    int optimistic = ql_chokeDecide(c, pickLast);
    EXPECT_EQ(unchoked(c), 13);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(c[size_t(i)].doUnchoke) << i;
    EXPECT_EQ(optimistic, 19);  // the last of the 8 remaining, each weighing 1
    EXPECT_EQ(lastPoolSize, 8);
}

TEST(Choke, UninterestedPeersMetOnTheWayAreUnchokedWithoutCounting) {
    auto c = peers(5, 10);
    lastPoolSize = -1;
    EXPECT_EQ(ql_chokeDecide(c, pickFirst), -1);
    EXPECT_EQ(unchoked(c), 15);
    EXPECT_EQ(lastPoolSize, -1);  // no draw
}

TEST(Choke, PeersThatMayNotBeUnchokedStayChokedAndTakeNoSlot) {
    // Seeds among the fastest peers, one of them interested and unchoked now.
    auto c = peers(15, 2);
    for (size_t i : {0, 1, 15})
        c[i].mayUnchoke = false;
    c[0].isChoked = false;
    const int optimistic = ql_chokeDecide(c, pickFirst);
    for (const ql_chokeCandidate& p : c)
        EXPECT_TRUE(p.mayUnchoke || !p.doUnchoke) << p.rate;
    EXPECT_EQ(unchoked(c), 13);  // 12 slots and the last interested peer, drawn alone
    EXPECT_EQ(lastPoolSize, 1);
    ASSERT_GE(optimistic, 0);
    EXPECT_EQ(c[size_t(optimistic)].rate, 100 - 14);

    // A torrent that may not upload: nobody is unchoked, nobody drawn.
    auto none = peers(5, 5);
    for (ql_chokeCandidate& p : none)
        p.mayUnchoke = false;
    lastPoolSize = -1;
    EXPECT_EQ(ql_chokeDecide(none, pickFirst), -1);
    EXPECT_EQ(unchoked(none), 0);
    EXPECT_EQ(lastPoolSize, -1);
}

TEST(Choke, EqualRateKeepsTheUnchokedPeerAhead) {
    std::vector<ql_chokeCandidate> c(13, {true, 50, true, true, 1, false, nullptr});
    c[12].isChoked = false;  // the only one unchoked now, listed last
    ql_chokeDecide(c, pickLast);
    EXPECT_FALSE(c[0].isChoked);
    EXPECT_TRUE(c[0].doUnchoke);
}

TEST(Choke, OptimisticWeights) {
    EXPECT_EQ(ql_chokeOptimisticWeight(10, "Quenlit 1.40"), 9);
    EXPECT_EQ(ql_chokeOptimisticWeight(10, "libtorrent 2.0"), 3);
    EXPECT_EQ(ql_chokeOptimisticWeight(100, "Quenlit 1.40"), 3);
    EXPECT_EQ(ql_chokeOptimisticWeight(100, "aria2"), 1);

    auto c = peers(14, 0);
    c[12].optimisticWeight = 9;
    c[13].optimisticWeight = 1;
    EXPECT_EQ(ql_chokeDecide(c, pickFirst), 12);
    EXPECT_EQ(lastPoolSize, 10);
    EXPECT_EQ(ql_chokeDecide(c, pickLast), 13);
}

}  // namespace
