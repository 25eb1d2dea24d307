#include "libquenlit/magnet.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace {

constexpr const char* HEX = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
// The same 20 bytes in base 32.
constexpr const char* BASE32 = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";

TEST(Magnet, ReadsTheLinksThatClientsWrite) {
    struct Case {
        std::string link;
        std::string name;
        std::vector<std::string> trackers;
    };
    const std::string xt = std::string("xt=urn:btih:") + HEX;
    const Case cases[] = {
        {"magnet:?" + xt, "", {}},
        {std::string("magnet:?xt=urn:btih:") + BASE32, "", {}},
        {"MAGNET:?xt=URN:BTIH:C12FE1C06BBA254A9DC9F519B335AA7C1367A88A", "", {}},
        {std::string("magnet:?xt=urn:btih:") + "yex6dqdlxisuvhoj6um3gnnkpqjwpkek", "", {}},
        {"magnet:?" + xt + "&dn=Some+Album%20%282026%29&tr=udp%3A%2F%2F127.0.0.1%3A6969%2Fannounce" +
             "&tr=http%3A%2F%2Ft.example%2Fannounce%3Fk%3D1%2B2",
         "Some Album (2026)",
         {"udp://127.0.0.1:6969/announce", "http://t.example/announce?k=1+2"}},
        // Unknown keys, keys without a value, repeated and unusable trackers, a second name.
        {"magnet:?dn=first&x.pe=1.2.3.4:5&" + xt + "&tr=http://a/announce&novalue&tr=http://a/announce" +
             "&tr=ftp://no/announce&tr=udp://noport/announce&tr.1=http://b/announce&dn=second&ws=http://w/",
         "first",
         {"http://a/announce", "http://b/announce"}},
        // The first info hash of the BitTorrent kind counts.
        {"magnet:?xt=urn:btmh:1220abcd&" + xt + "&xt=urn:btih:" + std::string(40, '0'), "", {}},
        {"magnet:" + xt, "", {}},
    };
    for (const Case& c : cases) {
        ql_magnet m;
        ASSERT_EQ(ql_magnetParse(c.link.c_str(), &m), nullptr) << c.link;
        EXPECT_STREQ(m.hashString, HEX) << c.link;
        EXPECT_EQ(m.hash[0], 0xc1) << c.link;
        EXPECT_EQ(m.hash[19], 0x8a) << c.link;
        EXPECT_EQ(m.name, c.name) << c.link;
        EXPECT_EQ(m.trackers, c.trackers) << c.link;
    }
}

TEST(Magnet, RefusesBadFormsWithTheReason) {
    struct Case {
        std::string link;
        const char* reason;
    };
    const Case cases[] = {
        {"", "not a magnet link"},
        {"/home/u/file.torrent", "not a magnet link"},
        {"http://t/announce?xt=urn:btih:" + std::string(HEX), "not a magnet link"},
        {"magnet:?", "no info hash"},
        {"magnet:?dn=x&tr=http://a/announce&foo=bar", "no info hash"},
        {"magnet:?xt=urn:sha1:" + std::string(HEX), "no info hash"},
        {"magnet:?xt=urn:btih:" + std::string(HEX).substr(1), "malformed info hash"},
        {"magnet:?xt=urn:btih:" + std::string(HEX) + "0", "malformed info hash"},
        {"magnet:?xt=urn:btih:" + std::string(HEX).substr(1) + "g", "malformed info hash"},
        {"magnet:?xt=urn:btih:" + std::string(BASE32).substr(1) + "1", "malformed info hash"},
        {"magnet:?xt=urn:btih:", "malformed info hash"},
        {"magnet:?xt=urn:btih:" + std::string(HEX) + "&dn=100%", "malformed percent-encoding"},
        {"magnet:?xt=urn:btih:" + std::string(HEX) + "&dn=%4", "malformed percent-encoding"},
        {"magnet:?xt=urn:btih:" + std::string(HEX) + "&tr=%zzhttp", "malformed percent-encoding"},
    };
    for (const Case& c : cases) {
        ql_magnet m;
        const char* reason = ql_magnetParse(c.link.c_str(), &m);
        ASSERT_NE(reason, nullptr) << c.link;
        EXPECT_STREQ(reason, c.reason) << c.link;
    }
}

TEST(Magnet, ATextIsALinkByItsScheme) {
    EXPECT_TRUE(ql_magnetIsLink("magnet:?xt=urn:btih:x"));
    EXPECT_TRUE(ql_magnetIsLink("Magnet:"));
    EXPECT_FALSE(ql_magnetIsLink("magnet.torrent"));
    EXPECT_FALSE(ql_magnetIsLink("./magnet:x"));
    EXPECT_FALSE(ql_magnetIsLink(nullptr));
}

TEST(Magnet, AFormattedLinkReadsBackAsTheSameTorrent) {
    ql_magnet m;
    ASSERT_EQ(ql_magnetParse((std::string("magnet:?xt=urn:btih:") + BASE32).c_str(), &m), nullptr);
    EXPECT_EQ(ql_magnetFormat(&m), std::string("magnet:?xt=urn:btih:") + HEX);

    // Every byte that could end a value or change its meaning is encoded.
    m.name = "Ça & co 100%+=?#/\n";
    m.trackers = {"udp://127.0.0.1:6969/announce", "http://t.example/announce?k=1+2&x=%41"};
    const std::string link = ql_magnetFormat(&m);
    EXPECT_EQ(link, std::string("magnet:?xt=urn:btih:") + HEX +
                        "&dn=%C3%87a%20%26%20co%20100%25%2B%3D%3F%23%2F%0A"
                        "&tr=udp%3A%2F%2F127.0.0.1%3A6969%2Fannounce"
                        "&tr=http%3A%2F%2Ft.example%2Fannounce%3Fk%3D1%2B2%26x%3D%2541");
    ql_magnet back;
    ASSERT_EQ(ql_magnetParse(link.c_str(), &back), nullptr);
    EXPECT_STREQ(back.hashString, HEX);
    EXPECT_EQ(back.name, m.name);
    EXPECT_EQ(back.trackers, m.trackers);
}

class MagnetRecord : public quenlit_test::TempDirTest {};

TEST_F(MagnetRecord, IsNamedByTheHashAndReadsBackWhatWasSaved) {
    const std::string file = ql_magnetFileName(dir.str().c_str(), HEX);
    EXPECT_EQ(file, dir.str() + "/" + HEX + ".magnet");
    EXPECT_TRUE(ql_magnetIsFileName(file.c_str()));
    EXPECT_FALSE(ql_magnetIsFileName("album.c12fe1c06bba254a.torrent"));
    EXPECT_FALSE(ql_magnetIsFileName((file + ".tmp-1-2").c_str()));

    ql_magnet m;
    ASSERT_EQ(
        ql_magnetParse(
            (std::string("magnet:?xt=urn:btih:") + HEX + "&dn=An+album&tr=http://a/announce").c_str(), &m),
        nullptr);
    ASSERT_EQ(ql_magnetSaveFile(file.c_str(), &m), 0);
    ql_magnet back;
    ASSERT_EQ(ql_magnetLoadFile(file.c_str(), &back), nullptr);
    EXPECT_STREQ(back.hashString, HEX);
    EXPECT_EQ(back.name, "An album");
    EXPECT_EQ(back.trackers, std::vector<std::string>{"http://a/announce"});
}

// The bencoded record of `link`.
std::string recordOf(const std::string& link) {
    return "d11:magnet-link" + std::to_string(link.size()) + ":" + link + "e";
}

TEST_F(MagnetRecord, ABadRecordIsRefusedWithTheReason) {
    const std::string good = recordOf(std::string("magnet:?xt=urn:btih:") + HEX);
    const struct {
        std::string content;
        const char* reason;
    } cases[] = {
        {good.substr(0, good.size() - 1), "not a magnet record"},  // cut short
        {good.substr(0, 30), "not a magnet record"},
        {good + "x", "not a magnet record"},
        {"", "unreadable"},
        {std::string("magnet:?xt=urn:btih:") + HEX, "not a magnet record"},  // a bare link is no record
        {"d4:spam4:eggse", "not a magnet record"},
        {"d11:magnet-linki7ee", "not a magnet record"},
        {"l11:magnet-linke", "not a magnet record"},
        {recordOf(std::string("magnet:?xt=urn:btih:") + HEX + std::string("&dn=a\0b", 8)),
         "not a magnet record"},
        {recordOf("magnet:?dn=x"), "no info hash"},
        {recordOf("magnet:?xt=urn:btih:abc"), "malformed info hash"},
        {recordOf("http://t/announce"), "not a magnet link"},
    };
    for (const auto& c : cases) {
        const std::string file = dir.write("bad.magnet", c.content);
        ql_magnet m;
        const char* reason = ql_magnetLoadFile(file.c_str(), &m);
        ASSERT_NE(reason, nullptr) << c.content;
        EXPECT_STREQ(reason, c.reason) << c.content;
    }
    ql_magnet m;
    EXPECT_STREQ(ql_magnetLoadFile((dir.str() + "/missing.magnet").c_str(), &m), "unreadable");
}

}  // namespace
