// Tokens (the current and previous secret accepted, older and other addresses refused) and
// the announced peers' caps and expiry.
#include "libquenlit/dht-store.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct StoreFree {
    void operator()(ql_dhtStore* s) const { ql_dhtStoreFree(s); }
};
using StorePtr = std::unique_ptr<ql_dhtStore, StoreFree>;

constexpr int64_t kMinute = 60 * 1000;

uint32_t ip(int n) {
    return htonl(0x0a000000u | uint32_t(n));
}

std::vector<uint8_t> hash(int n) {
    std::vector<uint8_t> h(20, 0);
    h[0] = uint8_t(n >> 8);
    h[1] = uint8_t(n);
    return h;
}

TEST(DhtStore, TokensHoldForOneRotationAndOneAddress) {
    StorePtr store{ql_dhtStoreNew()};
    const std::string token = ql_dhtStoreToken(store.get(), ip(1));
    EXPECT_EQ(token.size(), QL_DHT_TOKEN_LEN);
    EXPECT_TRUE(ql_dhtStoreCheckToken(store.get(), ip(1), token));
    EXPECT_FALSE(ql_dhtStoreCheckToken(store.get(), ip(2), token));
    EXPECT_FALSE(ql_dhtStoreCheckToken(store.get(), ip(1), token.substr(0, 7)));
    EXPECT_FALSE(ql_dhtStoreCheckToken(store.get(), ip(1), ""));
    ql_dhtStoreRotate(store.get());
    EXPECT_TRUE(ql_dhtStoreCheckToken(store.get(), ip(1), token));
    EXPECT_NE(ql_dhtStoreToken(store.get(), ip(1)), token);
    ql_dhtStoreRotate(store.get());
    EXPECT_FALSE(ql_dhtStoreCheckToken(store.get(), ip(1), token));
}

TEST(DhtStore, PeersAreKeptOnePerAddressWithinTheirCaps) {
    StorePtr store{ql_dhtStoreNew()};
    const std::vector<uint8_t> h = hash(1);
    ql_dhtStoreAnnounce(store.get(), h.data(), ip(1), htons(1000), 0);
    ql_dhtStoreAnnounce(store.get(), h.data(), ip(1), htons(2000), 0);  // the same address again
    EXPECT_EQ(ql_dhtStorePeerCount(store.get()), 1);
    const std::string one = ql_dhtStorePeers(store.get(), h.data(), 0);
    ASSERT_EQ(one.size(), 6u);
    EXPECT_EQ(one.substr(4), std::string("\x07\xd0", 2));
    EXPECT_TRUE(ql_dhtStorePeers(store.get(), hash(2).data(), 0).empty());

    for (int n = 2; n <= 1000; ++n)
        ql_dhtStoreAnnounce(store.get(), h.data(), ip(n), htons(6881), n);
    EXPECT_EQ(ql_dhtStorePeerCount(store.get()), QL_DHT_MAX_PEERS_PER_HASH);
    // An answer holds at most its share, all distinct, all of the newest.
    const std::string answer = ql_dhtStorePeers(store.get(), h.data(), 1000);
    ASSERT_EQ(answer.size(), size_t(6 * QL_DHT_MAX_VALUES_PER_ANSWER));
    std::set<std::string> distinct;
    for (size_t at = 0; at < answer.size(); at += 6) {
        distinct.insert(answer.substr(at, 6));
        uint32_t got = 0;
        std::memcpy(&got, answer.data() + at, 4);
        EXPECT_GT(int(ntohl(got) & 0xffffff), 1000 - QL_DHT_MAX_PEERS_PER_HASH);
    }
    EXPECT_EQ(distinct.size(), size_t(QL_DHT_MAX_VALUES_PER_ANSWER));
}

TEST(DhtStore, InfoHashesAreCappedAndPeersExpire) {
    StorePtr store{ql_dhtStoreNew()};
    for (int n = 0; n < QL_DHT_MAX_HASHES + 10; ++n)
        ql_dhtStoreAnnounce(store.get(), hash(n).data(), ip(1), htons(6881), n);
    EXPECT_EQ(ql_dhtStoreHashCount(store.get()), QL_DHT_MAX_HASHES);
    // The info hashes announced least recently made way.
    EXPECT_TRUE(ql_dhtStorePeers(store.get(), hash(0).data(), 0).empty());
    EXPECT_FALSE(ql_dhtStorePeers(store.get(), hash(QL_DHT_MAX_HASHES + 9).data(), 0).empty());

    const std::vector<uint8_t> h = hash(7000);
    ql_dhtStoreAnnounce(store.get(), h.data(), ip(2), htons(1), 10 * kMinute);
    const int64_t expiry = 10 * kMinute + QL_DHT_PEER_TTL_MSEC;
    EXPECT_FALSE(ql_dhtStorePeers(store.get(), h.data(), expiry - 1).empty());
    EXPECT_TRUE(ql_dhtStorePeers(store.get(), h.data(), expiry).empty());
    ql_dhtStoreExpire(store.get(), expiry);
    EXPECT_EQ(ql_dhtStoreHashCount(store.get()), 0);
    EXPECT_EQ(ql_dhtStorePeerCount(store.get()), 0);
}

}  // namespace
