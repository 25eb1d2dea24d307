#include "libquenlit/client-name.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// A 20-byte peer id: the given leading bytes, then dashes.
std::string peerId(std::string start) {
    start.resize(20, '-');
    return start;
}

std::string nameOf(const std::string& id) {
    char buf[128];
    ql_clientName(buf, sizeof buf, reinterpret_cast<const uint8_t*>(id.data()));
    return buf;
}

}  // namespace

TEST(ClientName, KnownAndUnknownIds) {
    using namespace std::string_literals;
    struct Case {
        std::string start;
        const char* name;
    } cases[] = {
        // Dash style with the special formats.
        {"-QL140Z-", "Quenlit 1.40+"},
        {"-QL140X-", "Quenlit 1.40+"},
        {"-QL1400-", "Quenlit 1.40"},
        {"-QL0006-", "Quenlit 0.6"},
        {"-QL0012-", "Quenlit 0.12"},
        {"-UT181B-", "\xC2\xB5Torrent 1.8.1 (Beta)"},
        {"-UT3000-", "\xC2\xB5Torrent 3.0.0"},
        {"-UT170d-", "\xC2\xB5Torrent 1.7.0 (Debug)"},
        {"-AZ2504-", "Azureus 2.5.0.4"},
        {"-AZ3000-", "Azureus 3.0.0.0"},
        {"-AZ3100-", "Vuze 3.1.0.0"},
        {"-AZ4204-", "Vuze 4.2.0.4"},
        {"-KT22D1-", "KTorrent 2.2 Dev 1"},
        {"-KT23R2-", "KTorrent 2.3 RC 2"},
        {"-KT3100-", "KTorrent 3.1.0"},
        {"-BF0100-", "BitFlu"},
        {"-LW0001-", "LimeWire"},
        {"-BB4270-", "BitBuddy 4.270"},
        {"-BR1234-", "BitRocket 1.2 (34)"},
        {"-CT3456-", "CTorrent 3.4.56"},
        {"-XX0123-", "Xtorrent 0.1 (23)"},
        {"-BOWA0B-", "Bits on Wheels 1.0.5"},
        {"-BOWA0C-", "Bits on Wheels 1.0.6"},
        {"-BOW123-", "Bits on Wheels 1.2.3"},
        // Dash style through the table.
        {"-DE13F0-", "Deluge 1.3.15.0"},
        {"-S~1234-", "Shareaza 1.2.3.4"},
        {"-LT0D60-", "libtorrent (Rasterbar) 0.13.6"},
        {"-lt0C40-", "libTorrent (Rakshasa) 0.12.4"},
        {"-qB4250-", "qBittorrent 4.2.5"},
        {"-BC0098-", "BitComet 0.98"},
        // Versions with a leading zero are decimal, not octal.
        {"-BC0108-", "BitComet 1.08"},
        {"-QL1089-", "Quenlit 1.08"},
        // Mainline style.
        {"M4-3-6--", "BitTorrent 4.3.6"},
        {"M4-10-0-", "BitTorrent 4.10.0"},
        {"Q1-2-3--", "Queen Bee 1.2.3"},
        // The BitComet family, with version bytes.
        {"exbc\x00\x38"s, "BitComet 0.56"},
        {"exbc\x00\x38LORD"s, "BitLord 0.56"},
        {"exbc\x01\x02LORD"s, "BitLord 1.2"},
        {"FUTB\x01\x05"s, "BitComet (Solidox Mod) 1.05"},
        {"xUTB\x02\x00"s, "BitComet (Mod 2) 2.00"},
        {"\x00\x03"
         "BS"s,
         "BitSpirit v3"},
        {"\x00\x00"
         "BS"s,
         "BitSpirit v1"},
        // Whole-prefix matches.
        {"AZ2500BT", "BitTyrant (Azureus Mod)"},
        {"LIMEGUID", "Limewire"},
        {"martini", "Martini Man"},
        {"Pando", "Pando"},
        {"a02---0", "Swarmy"},
        {"-G3abcd", "G3 Torrent"},
        {"10-------", "JVtorrent"},
        {"346-abcd", "TorrentTopia"},
        {"eXabcdef", "eXeem"},
        {"-FG0126-", "FlashGet 1.26"},
        {"S3-1-2-3", "Amazon S3 1.2.3"},
        {"OP1234", "Opera (Build 1234)"},
        {"-ML2.7.2-", "MLDonkey 2.7.2"},
        {"DNA010203", "BitTorrent DNA 1.2.3"},
        {"Plus12345", "Plus! v2 1.23"},
        {"XBT054d-", "XBT Client 0.5.4 (Debug)"},
        {"Mbrst1-2-3", "burst! 1.2.3"},
        {"btpd/123", "BT Protocol Daemon 123"},
        {"BLZ\x03\x04"s, "Blizzard Downloader 4.4"},
        {"\x00"
         "BS\x05"s,
         "BitSpirit 5"},
        {"QVOD0054", "QVOD 0.0.5.4"},
        {"-NE1234-", "BT Next Evolution 1.2.3.4"},
        // Single-letter style.
        {"S58B----", "Shad0w 5.8.11"},
        {"T03I----", "BitTornado 0.3.18"},
        {"A310----", "ABC 3.1.0"},
        {"U8-.", "UPnP NAT Bit Torrent 8.63.62"},
        // Unknown ids, spelled out.
        {std::string(8, '\0'), "%00%00%00%00%00%00%00%00"},
        {"-ZZ1234-", "-ZZ1234-"},
        {"\x01\xFF"
         "abc\x7F"
         "de"s,
         "%01%FFabc%7Fde"},
        {"Xyz12345", "Xyz12345"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nameOf(peerId(c.start)), c.name) << c.start;
}

TEST(ClientName, AbsentIdAndShortBuffer) {
    char buf[128] = "stale";
    EXPECT_STREQ(ql_clientName(buf, sizeof buf, nullptr), "");

    const std::string id = peerId("-UT181B-");
    char small[5];
    ql_clientName(small, sizeof small, reinterpret_cast<const uint8_t*>(id.data()));
    EXPECT_STREQ(small, "\xC2\xB5To");
}
