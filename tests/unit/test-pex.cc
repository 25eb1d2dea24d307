// The extension handshake and peer-exchange bodies, and the choice of peers each
// peer-exchange message reports.
#include "libquenlit/pex.h"

#include <arpa/inet.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 10.0.x.y:port, flags.
ql_pex pexOf(uint32_t hostOrderAddr, uint16_t port, uint8_t flags = 0) {
    ql_pex p{};
    p.addr.s_addr = htonl(hostOrderAddr);
    p.port = htons(port);
    p.flags = flags;
    return p;
}

std::vector<ql_pex> peersFrom(uint32_t first, int count) {
    std::vector<ql_pex> out;
    for (int i = 0; i < count; ++i)
        out.push_back(pexOf(0x0a000000 + first + uint32_t(i), 6881));
    return out;
}

bool samePeers(const std::vector<ql_pex>& a, const std::vector<ql_pex>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ql_pex& x, const ql_pex& y) { return ql_peerMgrCompare(&x, &y) == 0; });
}

std::string raw(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

const uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(PexDiff, SixtyPeersAreReportedFiftyThenTheOtherTen) {
    const std::vector<ql_pex> sixty = peersFrom(1, 60);

    const ql_pexDiff first = ql_pexDiffPeers({}, sixty);
    EXPECT_TRUE(samePeers(first.added, std::vector<ql_pex>(sixty.begin(), sixty.begin() + 50)));
    EXPECT_TRUE(first.dropped.empty());
    EXPECT_TRUE(samePeers(first.known, first.added));

    const ql_pexDiff second = ql_pexDiffPeers(first.known, sixty);
    EXPECT_TRUE(samePeers(second.added, std::vector<ql_pex>(sixty.begin() + 50, sixty.end())));
    EXPECT_TRUE(second.dropped.empty());
    EXPECT_TRUE(samePeers(second.known, sixty));

    const ql_pexDiff third = ql_pexDiffPeers(second.known, sixty);
    EXPECT_TRUE(third.added.empty());
    EXPECT_TRUE(third.dropped.empty());
    EXPECT_TRUE(samePeers(third.known, sixty));
}

TEST(PexDiff, APeerThatGoesIsDroppedOnceAndPeersFoundMeanwhileAreAdded) {
    const std::vector<ql_pex> before = peersFrom(1, 5);
    std::vector<ql_pex> now = {before[0], before[1], before[3], before[4], pexOf(0x0a000063, 6881)};
    // The same address on another port is another peer.
    now.insert(now.begin() + 1, pexOf(0x0a000001, 7000));

    const ql_pexDiff diff = ql_pexDiffPeers(before, now);
    EXPECT_TRUE(samePeers(diff.dropped, {before[2]}));
    EXPECT_TRUE(samePeers(diff.added, {pexOf(0x0a000001, 7000), pexOf(0x0a000063, 6881)}));
    EXPECT_TRUE(samePeers(diff.known, now));

    const ql_pexDiff again = ql_pexDiffPeers(diff.known, now);
    EXPECT_TRUE(again.dropped.empty());
    EXPECT_TRUE(again.added.empty());
}

TEST(PexDiff, DropsBeyondFiftyAreForgottenUnreported) {
    const std::vector<ql_pex> before = peersFrom(1, 60);
    const std::vector<ql_pex> now = peersFrom(56, 5);  // 55 of them gone
    const ql_pexDiff diff = ql_pexDiffPeers(before, now);
    EXPECT_TRUE(samePeers(diff.dropped, std::vector<ql_pex>(before.begin(), before.begin() + 50)));
    EXPECT_TRUE(samePeers(diff.known, now));
    EXPECT_TRUE(ql_pexDiffPeers(diff.known, now).dropped.empty());
}

TEST(PexDiff, AKnownPeerKeepsItsPlaceWithItsCurrentFlags) {
    const ql_pexDiff diff = ql_pexDiffPeers({pexOf(1, 1, 0)}, {pexOf(1, 1, QL_PEX_F_SEED)});
    EXPECT_TRUE(diff.added.empty());
    ASSERT_EQ(diff.known.size(), 1u);
    EXPECT_EQ(diff.known[0].flags, QL_PEX_F_SEED);
}

TEST(PexMessage, BuildsCompactRecordsInNetworkOrder) {
    const std::string body = ql_pexBuildMessage(
        {pexOf(0x7f000002, 6881, QL_PEX_F_SEED), pexOf(0x0a000001, 0x0102, QL_PEX_F_ENCRYPTION)},
        {pexOf(0xc0a80001, 80)});
    const std::string expected = "d5:added12:" + raw({0x7f, 0, 0, 2, 0x1a, 0xe1, 10, 0, 0, 1, 1, 2}) +
                                 "7:added.f2:" + raw({2, 1}) +
                                 "7:dropped6:" + raw({0xc0, 0xa8, 0, 1, 0, 80}) + "e";
    EXPECT_EQ(body, expected);
    EXPECT_EQ(ql_pexBuildMessage({}, {}), "d5:added0:7:added.f0:7:dropped0:e");
}

TEST(PexMessage, ParsesWhatItBuildsLeavingOutPortZero) {
    const std::vector<ql_pex> added = {pexOf(1, 6881, QL_PEX_F_SEED), pexOf(2, 0, 0), pexOf(3, 51413, 1)};
    const std::string body = ql_pexBuildMessage(added, {pexOf(9, 9)});
    const std::vector<ql_pex> parsed = ql_pexParseMessage(bytesOf(body), body.size());
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].addr.s_addr, added[0].addr.s_addr);
    EXPECT_EQ(parsed[0].port, added[0].port);
    EXPECT_EQ(parsed[0].flags, QL_PEX_F_SEED);
    EXPECT_EQ(parsed[1].addr.s_addr, added[2].addr.s_addr);
    EXPECT_EQ(parsed[1].flags, 1);
}

TEST(PexMessage, PartialRecordsAndMismatchedFlags) {
    // 13 bytes: two whole records; one flag byte for two peers is not used.
    const std::string body =
        "d5:added13:" + raw({1, 2, 3, 4, 0, 0x50, 5, 6, 7, 8, 0, 0x51, 'X'}) + "7:added.f1:" + raw({2}) + "e";
    const std::vector<ql_pex> parsed = ql_pexParseMessage(bytesOf(body), body.size());
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1].port, htons(0x51));
    EXPECT_EQ(parsed[0].flags, 0);
    EXPECT_EQ(parsed[1].flags, 0);
}

TEST(PexMessage, WhatAPeerSendsIsBounded) {
    const std::vector<ql_pex> many = peersFrom(1, 300);
    const std::string body = ql_pexBuildMessage(many, {});
    const std::vector<ql_pex> parsed = ql_pexParseMessage(bytesOf(body), body.size());
    EXPECT_EQ(parsed.size(), QL_MAX_PEX_RECEIVED);

    std::string huge = "d5:added" + std::to_string(QL_MAX_LTEP_BODY_LENGTH) + ":";
    huge += std::string(QL_MAX_LTEP_BODY_LENGTH, '\x01') + "e";
    EXPECT_TRUE(ql_pexParseMessage(bytesOf(huge), huge.size()).empty());

    for (const std::string bad : {"", "x", "le", "d5:added", "d7:dropped6:abcdefe", "d5:addedi6ee"})
        EXPECT_TRUE(ql_pexParseMessage(bytesOf(bad), bad.size()).empty()) << bad;
}

const std::vector<ql_ltepMessage> kPex = {{QL_LTEP_UT_PEX_NAME, QL_LTEP_UT_PEX}};

TEST(LtepHandshake, OursHasFourKeysAndNamesWhatItOffers) {
    EXPECT_EQ(ql_ltepBuildHandshake(true, kPex, 51413, 0),
              "d1:ei1e1:md6:ut_pexi1ee1:pi51413e1:v13:Quenlit 1.40+e");
    EXPECT_EQ(ql_ltepBuildHandshake(false, {}, 6881, 0), "d1:ei0e1:mde1:pi6881e1:v13:Quenlit 1.40+e");
    // More than one: "m" comes out sorted, whatever order they are offered in.
    EXPECT_EQ(ql_ltepBuildHandshake(false, {{"ut_pex", 1}, {"ut_metadata", 2}}, 1, 0),
              "d1:ei0e1:md11:ut_metadatai2e6:ut_pexi1ee1:pi1e1:v13:Quenlit 1.40+e");
}

TEST(LtepHandshake, OursReadsBack) {
    const std::string body = ql_ltepBuildHandshake(true, kPex, 6881, 0);
    ql_ltepHandshake h{};
    ASSERT_TRUE(ql_ltepParseHandshake(bytesOf(body), body.size(), &h));
    EXPECT_TRUE(h.hasEncryption && h.prefersEncryption);
    EXPECT_TRUE(h.hasMessages);
    EXPECT_EQ(ql_ltepMessageId(&h, QL_LTEP_UT_PEX_NAME), QL_LTEP_UT_PEX);
    EXPECT_TRUE(h.hasPort);
    EXPECT_EQ(h.port, htons(6881));
    EXPECT_FALSE(h.hasRequestQueue);
}

TEST(LtepHandshake, KeysOfAPeerAreTakenOnlyWithinTheirRange) {
    struct Case {
        std::string body;
        uint8_t utPexId;
        bool hasPort;
        uint16_t hostPort;
        bool hasRequestQueue;
        uint32_t requestQueue;
        bool prefersEncryption;
    };
    const Case cases[] = {
        {"d1:md6:ut_pexi3eee", 3, false, 0, false, 0, false},
        {"d1:md6:ut_pexi0eee", 0, false, 0, false, 0, false},
        {"d1:md6:ut_pexi256eee", 0, false, 0, false, 0, false},
        {"d1:md6:ut_pexi-1eee", 0, false, 0, false, 0, false},
        {"d1:md6:ut_pex1:3ee1:ei0ee", 0, false, 0, false, 0, false},
        // The first entry of a name counts, also when it turns the message off.
        {"d1:md6:ut_pexi0e6:ut_pexi4eee", 0, false, 0, false, 0, false},
        {"d1:md6:ut_pexi255e6:ut_pexi4eee", 255, false, 0, false, 0, false},
        // A name with a zero byte after "ut_pex" is another name.
        {std::string("d1:md7:ut_pex\0i5eee", 19), 0, false, 0, false, 0, false},
        {"d1:pi6882e4:reqqi500ee", 0, true, 6882, true, 500, false},
        {"d1:pi0e4:reqqi0ee", 0, false, 0, false, 0, false},
        {"d1:pi65536ee", 0, false, 0, false, 0, false},
        {"d1:ei2e1:v4:\xff\xff\xff\xff"
         "e",
         0, false, 0, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ql_ltepHandshake h{};
        ASSERT_TRUE(ql_ltepParseHandshake(bytesOf(c.body), c.body.size(), &h));
        EXPECT_EQ(ql_ltepMessageId(&h, QL_LTEP_UT_PEX_NAME), c.utPexId);
        EXPECT_EQ(h.hasPort, c.hasPort);
        EXPECT_EQ(ntohs(h.port), c.hostPort);
        EXPECT_EQ(h.hasRequestQueue, c.hasRequestQueue);
        EXPECT_EQ(h.requestQueue, c.requestQueue);
        EXPECT_EQ(h.prefersEncryption, c.prefersEncryption);
    }
}

TEST(LtepHandshake, EveryEntryOfMIsListedWithItsIdOrZero) {
    const std::string body = "d1:md11:ut_metadatai2e6:ut_pexi1e6:lt_tex1:x7:unknowni300eee";
    ql_ltepHandshake h{};
    ASSERT_TRUE(ql_ltepParseHandshake(bytesOf(body), body.size(), &h));
    ASSERT_EQ(h.messages.size(), 4u);
    const std::pair<const char*, uint8_t> expected[] = {
        {"ut_metadata", 2}, {"ut_pex", 1}, {"lt_tex", 0}, {"unknown", 0}};
    for (size_t i = 0; i < h.messages.size(); ++i) {
        EXPECT_EQ(h.messages[i].name, expected[i].first);
        EXPECT_EQ(h.messages[i].id, expected[i].second);
    }
    EXPECT_EQ(ql_ltepMessageId(&h, "ut_metadata"), 2);
    EXPECT_EQ(ql_ltepMessageId(&h, "ut_holepunch"), 0);
}

TEST(LtepHandshake, ABodyThatIsNotASmallDictionaryIsRefused) {
    std::string huge = "d1:v" + std::to_string(QL_MAX_LTEP_BODY_LENGTH) + ":" +
                       std::string(QL_MAX_LTEP_BODY_LENGTH, 'x') + "e";
    for (const std::string& bad : {std::string(""), std::string("i1e"), std::string("d1:e"), huge}) {
        ql_ltepHandshake h{};
        h.hasPort = true;
        EXPECT_FALSE(ql_ltepParseHandshake(bytesOf(bad), bad.size(), &h)) << bad.substr(0, 20);
        EXPECT_FALSE(h.hasPort);
    }
}

}  // namespace
