// The routing table's rules: splitting only our own bucket, replacing bad nodes, the
// replacement cache, node states over time, refresh targets and XOR-closest answers.
#include "libquenlit/dht-table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kMinute = 60 * 1000;

struct TableFree {
    void operator()(ql_dhtTable* t) const { ql_dhtTableFree(t); }
};
using TablePtr = std::unique_ptr<ql_dhtTable, TableFree>;

// An id that starts with `first` and `second` and is `fill` after.
std::vector<uint8_t> id(uint8_t first, uint8_t second = 0, uint8_t fill = 0) {
    std::vector<uint8_t> v(20, fill);
    v[0] = first;
    v[1] = second;
    return v;
}

sockaddr_in address(int n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(n >> 8 & 0xff) << 8 | uint32_t(n & 0xff));
    a.sin_port = htons(uint16_t(10000 + n));
    return a;
}

int sharedBits(const std::vector<uint8_t>& a, const uint8_t* b) {
    for (int bit = 0; bit < 160; ++bit)
        if (((a[bit / 8] ^ b[bit / 8]) & (0x80 >> (bit % 8))) != 0) return bit;
    return 160;
}

class DhtTableTest : public testing::Test {
  protected:
    const std::vector<uint8_t> self = id(0);
    TablePtr table{ql_dhtTableNew(self.data(), 0)};

    int answer(const std::vector<uint8_t>& nodeId, int n, int64_t now = 0) {
        return ql_dhtTableHeard(table.get(), nodeId.data(), address(n), true, now);
    }
    ql_dhtTableCounts counts(int64_t now = 0) { return ql_dhtTableCount(table.get(), now); }
    void fail(int n, int times, int64_t now = 0) {
        for (int i = 0; i < times; ++i)
            ql_dhtTableFailed(table.get(), address(n), now);
    }
};

TEST_F(DhtTableTest, OnlyTheBucketHoldingOurIdSplits) {
    // Eight far nodes (first bit 1) fill the one bucket.
    for (int i = 0; i < QL_DHT_K; ++i)
        EXPECT_EQ(answer(id(0x80, uint8_t(i)), i), QL_DHT_ADDED);
    EXPECT_EQ(counts().buckets, 1);
    // A ninth far node splits it (it held our id), and then finds the far half full.
    EXPECT_EQ(answer(id(0x90), 100), QL_DHT_CACHED);
    EXPECT_EQ(counts().buckets, 2);
    // Another far one never splits the far bucket again.
    EXPECT_EQ(answer(id(0xa0), 101), QL_DHT_CACHED);
    EXPECT_EQ(counts().buckets, 2);
    EXPECT_EQ(counts().replacements, 2);
    // Near nodes (first bits 0001) go to our side; a nearer one (00001) splits it on until
    // the two are apart.
    for (int i = 0; i < QL_DHT_K; ++i)
        EXPECT_EQ(answer(id(0x10, uint8_t(i)), 200 + i), QL_DHT_ADDED) << i;
    EXPECT_EQ(counts().buckets, 2);
    EXPECT_EQ(answer(id(0x08), 300), QL_DHT_ADDED);
    EXPECT_EQ(counts().nodes, 2 * QL_DHT_K + 1);
    EXPECT_EQ(counts().buckets, 5);  // 1..., 01..., 001..., 0001... and ours
}

TEST_F(DhtTableTest, ABadNodeMakesWayForTheNewestReplacement) {
    for (int i = 0; i < QL_DHT_K; ++i)
        answer(id(0x80, uint8_t(i)), i);
    answer(id(0x01), 50);  // splits: our half has the one near node
    EXPECT_EQ(answer(id(0x90), 100), QL_DHT_CACHED);
    EXPECT_EQ(answer(id(0x91), 101), QL_DHT_CACHED);
    // One unanswered query leaves a node in place; the second makes it bad.
    fail(3, 1);
    EXPECT_EQ(ql_dhtTableState(table.get(), address(3), 0), QL_DHT_GOOD);
    fail(3, 1);
    EXPECT_EQ(ql_dhtTableState(table.get(), address(3), 0), -1);
    EXPECT_EQ(ql_dhtTableState(table.get(), address(101), 0), QL_DHT_GOOD);
    EXPECT_EQ(counts().replacements, 1);
    // Without replacements left a bad node stays, out of answers, until a newcomer takes it.
    fail(101, QL_DHT_MAX_FAILURES);
    fail(4, QL_DHT_MAX_FAILURES);
    EXPECT_EQ(ql_dhtTableState(table.get(), address(4), 0), QL_DHT_BAD);
    EXPECT_EQ(counts().good, QL_DHT_K);  // seven far and the near one
    EXPECT_EQ(answer(id(0xa0), 102), QL_DHT_ADDED);
    EXPECT_EQ(ql_dhtTableState(table.get(), address(4), 0), -1);
    for (const ql_krpcNode& n : ql_dhtTableClosest(table.get(), id(0x80).data(), 100, 0))
        EXPECT_FALSE(ql_krpcSameAddress(n.address, address(4)));
}

TEST_F(DhtTableTest, AKnownAddressOrIdKeepsItsEntryWhileGood) {
    ASSERT_EQ(answer(id(0x80), 1), QL_DHT_ADDED);
    EXPECT_EQ(answer(id(0x80), 1), QL_DHT_UPDATED);
    // Another id from the same address, and the same id from another address: ignored.
    EXPECT_EQ(answer(id(0x40), 1), QL_DHT_IGNORED);
    EXPECT_EQ(answer(id(0x80), 2), QL_DHT_IGNORED);
    EXPECT_EQ(counts().nodes, 1);
    // Once the entry is bad, the newcomer is a new node.
    fail(1, QL_DHT_MAX_FAILURES);
    EXPECT_EQ(answer(id(0x40), 1), QL_DHT_ADDED);
    EXPECT_EQ(counts().nodes, 1);
    std::vector<ql_krpcNode> all = ql_dhtTableClosest(table.get(), self.data(), 10, 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id[0], 0x40);
    // Our own id never enters.
    EXPECT_EQ(answer(self, 9), QL_DHT_IGNORED);
}

TEST_F(DhtTableTest, NodesAgeFromGoodToQuestionableAndGetPinged) {
    // A query from an unknown node adds nothing.
    EXPECT_EQ(ql_dhtTableHeard(table.get(), id(0x80).data(), address(1), false, 0), QL_DHT_IGNORED);
    EXPECT_EQ(counts().nodes, 0);
    EXPECT_TRUE(ql_dhtTableWants(table.get(), id(0x80).data()));
    answer(id(0x80), 1);
    answer(id(0x40), 2);
    EXPECT_FALSE(ql_dhtTableWants(table.get(), id(0x80).data()));
    const int64_t later = QL_DHT_GOOD_MSEC + kMinute;
    EXPECT_EQ(ql_dhtTableState(table.get(), address(1), later), QL_DHT_QUESTIONABLE);
    // A query keeps a node that once answered good.
    ql_dhtTableHeard(table.get(), id(0x40).data(), address(2), false, later - 1);
    EXPECT_EQ(ql_dhtTableState(table.get(), address(2), later), QL_DHT_GOOD);
    std::vector<ql_krpcNode> ping = ql_dhtTableNodesToPing(table.get(), later);
    ASSERT_EQ(ping.size(), 1u);
    EXPECT_TRUE(ql_krpcSameAddress(ping[0].address, address(1)));
    EXPECT_TRUE(ql_dhtTableNodesToPing(table.get(), later + kMinute).empty());
    const int64_t again = later + QL_DHT_GOOD_MSEC / 3;
    EXPECT_EQ(ql_dhtTableNodesToPing(table.get(), again).size(), 1u);
    EXPECT_EQ(ql_dhtTableGoodNodes(table.get(), again).size(), 1u);
    // Its answer makes it good again.
    answer(id(0x80), 1, again + 1);
    EXPECT_EQ(ql_dhtTableState(table.get(), address(1), again + 1), QL_DHT_GOOD);
    EXPECT_EQ(ql_dhtTableGoodNodes(table.get(), again + 1).size(), 2u);
}

TEST_F(DhtTableTest, UnchangedBucketsAreRefreshedWithAnIdOfTheirRange) {
    for (int i = 0; i < 3 * QL_DHT_K; ++i)
        answer(id(uint8_t(0x80 >> (i / QL_DHT_K)), uint8_t(i)), i);
    const int buckets = counts().buckets;
    EXPECT_TRUE(ql_dhtTableRefreshTargets(table.get(), QL_DHT_REFRESH_MSEC - 1).empty());
    ASSERT_EQ(buckets, 3);  // 1..., 01... and ours, 00...
    // An answer touches its bucket: bucket 1 (01...) is not due.
    EXPECT_EQ(answer(id(0x40, QL_DHT_K), QL_DHT_K, QL_DHT_REFRESH_MSEC - 1), QL_DHT_UPDATED);
    const std::vector<std::vector<uint8_t>> targets =
        ql_dhtTableRefreshTargets(table.get(), QL_DHT_REFRESH_MSEC);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(sharedBits(targets[0], self.data()), 0);
    EXPECT_GE(sharedBits(targets[1], self.data()), 2);
    EXPECT_TRUE(ql_dhtTableRefreshTargets(table.get(), QL_DHT_REFRESH_MSEC + kMinute).empty());
}

TEST_F(DhtTableTest, ClosestNodesComeInXorOrderAndTheTableStaysBounded) {
    std::mt19937 random(7);
    std::vector<std::vector<uint8_t>> ids;
    for (int i = 0; i < 5000; ++i) {
        std::vector<uint8_t> v(20);
        for (uint8_t& b : v)
            b = uint8_t(random());
        // Every fourth shares a long prefix with us, so that many buckets fill.
        if (i % 4 == 0) std::fill(v.begin(), v.begin() + 1 + i % 16, 0);
        answer(v, i);
        ids.push_back(v);
    }
    const ql_dhtTableCounts c = counts();
    EXPECT_LE(c.nodes, c.buckets * QL_DHT_K);
    EXPECT_LE(c.replacements, c.buckets * QL_DHT_REPLACEMENTS);
    EXPECT_LE(c.buckets, 160);

    const std::vector<uint8_t> target = ids[123];
    const std::vector<ql_krpcNode> closest = ql_dhtTableClosest(table.get(), target.data(), QL_DHT_K, 0);
    ASSERT_EQ(closest.size(), size_t(QL_DHT_K));
    for (size_t i = 1; i < closest.size(); ++i)
        EXPECT_TRUE(ql_dhtIsCloser(target.data(), closest[i - 1].id, closest[i].id));
    // Nothing in the table is closer than the last one returned, but those returned.
    std::vector<ql_krpcNode> all = ql_dhtTableClosest(table.get(), target.data(), 100000, 0);
    EXPECT_EQ(int(all.size()), c.nodes);
    int closer = 0;
    for (const ql_krpcNode& n : all)
        if (ql_dhtIsCloser(target.data(), n.id, closest.back().id)) ++closer;
    EXPECT_EQ(closer, QL_DHT_K - 1);
}

TEST(DhtDistance, XorDecidesWhoIsCloser) {
    const std::vector<uint8_t> target = id(0x0f);
    EXPECT_TRUE(ql_dhtIsCloser(target.data(), id(0x0e).data(), id(0x00).data()));  // 0x01 < 0x0f
    EXPECT_TRUE(ql_dhtIsCloser(target.data(), id(0x00).data(), id(0x1f).data()));  // 0x0f < 0x10
    EXPECT_FALSE(ql_dhtIsCloser(target.data(), id(0x0f).data(), id(0x0f).data()));
    EXPECT_TRUE(ql_dhtIsCloser(target.data(), id(0x0f, 0, 1).data(), id(0x0f, 0, 2).data()));
}

}  // namespace
