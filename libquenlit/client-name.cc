/*
 * Turns a raw peer id into a readable client name by trying a series of id layouts until one gives
 * a non-empty string. Each layout function returns an empty string for "not mine", which is how
 * control passes to the next one in clientName(). The order matters, because some ids would also
 * fit a later and looser layout. The last resort spells out the bytes, so an id always yields some
 * text. The functions share only constant tables, and they read the id as raw bytes at fixed
 * offsets, without expecting a terminating zero.
 */
#include "libquenlit/client-name.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "libquenlit/utils.h"

namespace {

using PeerId = const uint8_t*;

// "0"-"9", "A"-"Z", "a"-"z" as 0-61; anything else as 0.
int charint(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return 10 + (c - 'A');
    if (c >= 'a' && c <= 'z') return 36 + (c - 'a');
    return 0;
}

// `len` (at most 3) bytes of the id read as a decimal number. Always base 10: versions are
// written with leading zeros ("08"), which must not be taken for octal.
int num(PeerId id, int from, int len) {
    // The fourth byte stays zero and ends the string, which is why `len` may not exceed 3. strtol
    // stops at the first character that is not a digit, so "1A" reads as 1 and text without a
    // leading number as 0.
    char text[4] = {};
    std::memcpy(text, id + from, static_cast<size_t>(len));
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

const char* suffix(uint8_t c) {
    switch (c) {
        case 'B':
        case 'b':
            return " (Beta)";
        case 'X':
        case 'Z':
        case 'x':
            return " (Dev)";
        case 'd':
            return " (Debug)";
        default:
            return "";
    }
}

// Compares raw bytes, case included. The prefix must not be longer than the 20-byte id.
bool startsWith(PeerId id, std::string_view prefix) {
    return std::memcmp(id, prefix.data(), prefix.size()) == 0;
}

// Each version character is one base-62 digit here, so "12A0" prints as 1.2.10.0.
std::string four(const char* name, PeerId id) {
    return ql_strdupPrintf("%s %d.%d.%d.%d", name, charint(id[3]), charint(id[4]), charint(id[5]),
                           charint(id[6]));
}

std::string three(const char* name, PeerId id) {
    return ql_strdupPrintf("%s %d.%d.%d", name, charint(id[3]), charint(id[4]), charint(id[5]));
}

// Two decimal pairs, the second padded: "0183" at offset 3 prints as 1.83 and "0105" as 1.05.
std::string two(const char* name, PeerId id) {
    return ql_strdupPrintf("%s %d.%02d", name, num(id, 3, 2), num(id, 5, 2));
}

// How the four characters after a client code are read; the values select four(), three() or
// two().
enum class Version { Four, Three, Two };

// A row of the table below. `code` has room for two letters and the terminating zero that the
// comparison in dashStyle() needs.
struct DashClient {
    const char code[3];
    const char* name;
    Version version;
};

// Codes are matched with case, so "LT" and "lt" are different clients. Codes that need their own
// version format are handled in dashStyle() before this table is searched.
const DashClient DASH_CLIENTS[] = {
    {"AR", "Ares", Version::Four},
    {"AT", "Artemis", Version::Four},
    {"AV", "Avicora", Version::Four},
    {"BG", "BTGetit", Version::Four},
    {"BM", "BitMagnet", Version::Four},
    {"BP", "BitTorrent Pro (Azureus + Spyware)", Version::Four},
    {"BX", "BittorrentX", Version::Four},
    {"bk", "BitKitten (libtorrent)", Version::Four},
    {"BS", "BTSlave", Version::Four},
    {"BW", "BitWombat", Version::Four},
    {"EB", "EBit", Version::Four},
    {"DE", "Deluge", Version::Four},
    {"DP", "Propogate Data Client", Version::Four},
    {"FC", "FileCroc", Version::Four},
    {"FT", "FoxTorrent/RedSwoosh", Version::Four},
    {"GR", "GetRight", Version::Four},
    {"HN", "Hydranode", Version::Four},
    {"LC", "LeechCraft", Version::Four},
    {"LH", "LH-ABC", Version::Four},
    {"NX", "Net Transport", Version::Four},
    {"MO", "MonoTorrent", Version::Four},
    {"MR", "Miro", Version::Four},
    {"MT", "Moonlight", Version::Four},
    {"OT", "OmegaTorrent", Version::Four},
    {"PD", "Pando", Version::Four},
    {"QD", "QQDownload", Version::Four},
    {"RS", "Rufus", Version::Four},
    {"RT", "Retriever", Version::Four},
    {"SS", "SwarmScope", Version::Four},
    {"SZ", "Shareaza", Version::Four},
    {"S~", "Shareaza", Version::Four},
    {"st", "SharkTorrent", Version::Four},
    {"TN", "Torrent .NET", Version::Four},
    {"TS", "TorrentStorm", Version::Four},
    {"UL", "uLeecher!", Version::Four},
    {"VG", "Vagaa", Version::Four},
    {"WT", "BitLet", Version::Four},
    {"WY", "Wyzo", Version::Four},
    {"XL", "Xunlei", Version::Four},
    {"XT", "XanTorrent", Version::Four},
    {"ZT", "Zip Torrent", Version::Four},
    {"AG", "Ares", Version::Three},
    {"A~", "Ares", Version::Three},
    {"ES", "Electric Sheep", Version::Three},
    {"HL", "Halite", Version::Three},
    {"LT", "libtorrent (Rasterbar)", Version::Three},
    {"lt", "libTorrent (Rakshasa)", Version::Three},
    {"MP", "MooPolice", Version::Three},
    {"TT", "TuoTu", Version::Three},
    {"qB", "qBittorrent", Version::Three},
    {"AX", "BitPump", Version::Two},
    {"BC", "BitComet", Version::Two},
    {"CD", "Enhanced CTorrent", Version::Two},
    {"LP", "Lphant", Version::Two},
};

// "-XY1234-": a two-letter client code and a version.
std::string dashStyle(PeerId id) {
    // A view of exactly two bytes, since the id has no zero after the code.
    const std::string_view code(reinterpret_cast<const char*>(id + 1), 2);
    if (code == "UT")
        return ql_strdupPrintf("\xC2\xB5Torrent %d.%d.%d%s", num(id, 3, 1), num(id, 4, 1), num(id, 5, 1),
                               suffix(id[6]));
    if (code == "QL") {
        // The number of leading zeros selects the format: "0006" gives 0.6, "0072" gives 0.72, and
        // "123Z" gives 1.23+. The longer run of zeros has to be tested first, because it also
        // satisfies the shorter test.
        if (std::memcmp(id + 3, "000", 3) == 0) return ql_strdupPrintf("Quenlit 0.%c", id[6]);
        if (std::memcmp(id + 3, "00", 2) == 0) return ql_strdupPrintf("Quenlit 0.%02d", num(id, 5, 2));
        return ql_strdupPrintf("Quenlit %d.%02d%s", num(id, 3, 1), num(id, 4, 2),
                               id[6] == 'Z' || id[6] == 'X' ? "+" : "");
    }
    if (code == "AZ") return four(id[3] > '3' || (id[3] == '3' && id[4] > '0') ? "Vuze" : "Azureus", id);
    // The third version character can be a marker instead of a digit: "33R1" becomes "3.3 RC 1",
    // and "33D1" becomes "3.3 Dev 1".
    if (code == "KT") {
        if (id[5] == 'D')
            return ql_strdupPrintf("KTorrent %d.%d Dev %d", charint(id[3]), charint(id[4]), charint(id[6]));
        if (id[5] == 'R')
            return ql_strdupPrintf("KTorrent %d.%d RC %d", charint(id[3]), charint(id[4]), charint(id[6]));
        return three("KTorrent", id);
    }
    if (code == "BF") return "BitFlu";
    if (code == "LW") return "LimeWire";
    if (code == "BB") return ql_strdupPrintf("BitBuddy %c.%c%c%c", id[3], id[4], id[5], id[6]);
    if (code == "BR") return ql_strdupPrintf("BitRocket %c.%c (%c%c)", id[3], id[4], id[5], id[6]);
    if (code == "CT")
        return ql_strdupPrintf("CTorrent %d.%d.%02d", charint(id[3]), charint(id[4]), num(id, 5, 2));
    if (code == "XX")
        return ql_strdupPrintf("Xtorrent %d.%d (%d)", charint(id[3]), charint(id[4]), num(id, 5, 2));
    // The W belongs to the client's code here, which leaves three characters for the version. Two
    // of those values stand for known releases and are translated.
    if (code == "BO" && id[3] == 'W') {
        if (std::memcmp(id + 4, "A0B", 3) == 0) return "Bits on Wheels 1.0.5";
        if (std::memcmp(id + 4, "A0C", 3) == 0) return "Bits on Wheels 1.0.6";
        return ql_strdupPrintf("Bits on Wheels %c.%c.%c", id[4], id[5], id[6]);
    }
    for (const auto& client : DASH_CLIENTS) {
        if (code != client.code) continue;
        switch (client.version) {
            case Version::Four:
                return four(client.name, id);
            case Version::Three:
                return three(client.name, id);
            case Version::Two:
                return two(client.name, id);
        }
    }
    // An unknown code is not final: clientName() goes on to prefixStyle(), which knows ids such as
    // "-FG" and "-NE" that also begin with a dash.
    return {};
}

// "M4-3-6--" and "M4-10-0-": a letter, then the version between dashes.
std::string mainlineStyle(PeerId id) {
    const char* name = id[0] == 'M' ? "BitTorrent" : id[0] == 'Q' ? "Queen Bee" : nullptr;
    if (name == nullptr) return {};
    // The position of the dashes shows whether the middle number has one digit or two: "M4-3-6--"
    // gives 4.3.6 and "M4-10-0-" gives 4.10.0.
    if (id[4] == '-' && id[6] == '-') return ql_strdupPrintf("%s %c.%c.%c", name, id[1], id[3], id[5]);
    if (id[5] == '-') return ql_strdupPrintf("%s %c.%c%c.%c", name, id[1], id[3], id[4], id[6]);
    return {};
}

// Four letters, then the major and minor version as byte values.
std::string bitCometStyle(PeerId id) {
    const char* mod = nullptr;
    if (startsWith(id, "exbc"))
        mod = "";
    else if (startsWith(id, "FUTB"))
        mod = "(Solidox Mod) ";
    else if (startsWith(id, "xUTB"))
        mod = "(Mod 2) ";
    else
        return {};
    // The LORD mark follows the two version bytes and separates BitLord from BitComet, which share
    // the same four opening letters.
    const bool lord = std::memcmp(id + 6, "LORD", 4) == 0;
    const char* name = lord ? "BitLord " : "BitComet ";
    // BitLord with a non-zero major version prints its minor unpadded: bytes 1 and 1 give 1.1. In
    // the other cases the minor has two digits, so bytes 0 and 5 give 0.05.
    if (lord && id[4] != 0) return ql_strdupPrintf("%s%s%d.%d", name, mod, id[4], id[5]);
    return ql_strdupPrintf("%s%s%d.%02d", name, mod, id[4], id[5]);
}

struct PrefixClient {
    const char* prefix;
    const char* name;
};

// Searched from top to bottom, and the first prefix that fits wins. These clients are named
// without a version.
const PrefixClient PREFIX_CLIENTS[] = {
    {"AZ2500BT", "BitTyrant (Azureus Mod)"},
    {"LIME", "Limewire"},
    {"martini", "Martini Man"},
    {"Pando", "Pando"},
    {"a00---0", "Swarmy"},
    {"a02---0", "Swarmy"},
    {"-G3", "G3 Torrent"},
    {"10-------", "JVtorrent"},
    {"346-", "TorrentTopia"},
    {"eX", "eXeem"},
};

// Clients recognised by how their ids begin.
std::string prefixStyle(PeerId id) {
    for (const auto& client : PREFIX_CLIENTS)
        if (startsWith(id, client.prefix)) return client.name;
    if (startsWith(id, "-FG")) return two("FlashGet", id);
    // The dashes are checked as well as the letters, so that other ids starting with "S3" can
    // still reach singleLetterStyle().
    if (startsWith(id, "S3") && id[2] == '-' && id[4] == '-' && id[6] == '-')
        return ql_strdupPrintf("Amazon S3 %c.%c.%c", id[3], id[5], id[7]);
    if (startsWith(id, "OP")) return ql_strdupPrintf("Opera (Build %c%c%c%c)", id[2], id[3], id[4], id[5]);
    if (startsWith(id, "-ML"))
        return ql_strdupPrintf("MLDonkey %c%c%c%c%c", id[3], id[4], id[5], id[6], id[7]);
    if (startsWith(id, "DNA"))
        return ql_strdupPrintf("BitTorrent DNA %d.%d.%d", num(id, 3, 2), num(id, 5, 2), num(id, 7, 2));
    if (startsWith(id, "Plus")) return ql_strdupPrintf("Plus! v2 %c.%c%c", id[4], id[5], id[6]);
    if (startsWith(id, "XBT"))
        return ql_strdupPrintf("XBT Client %c.%c.%c%s", id[3], id[4], id[5], suffix(id[6]));
    if (startsWith(id, "Mbrst")) return ql_strdupPrintf("burst! %c.%c.%c", id[5], id[7], id[9]);
    if (startsWith(id, "btpd")) return ql_strdupPrintf("BT Protocol Daemon %c%c%c", id[5], id[6], id[7]);
    if (startsWith(id, "BLZ")) return ql_strdupPrintf("Blizzard Downloader %d.%d", id[3] + 1, id[4]);
    // Compared byte by byte because the id starts with a zero: a literal beginning with one would
    // become an empty prefix in startsWith() and match every id.
    if (id[0] == 0 && id[1] == 'B' && id[2] == 'S') return ql_strdupPrintf("BitSpirit %u", unsigned{id[3]});
    if (startsWith(id, "QVOD"))
        return ql_strdupPrintf("%s %d.%d.%d.%d", "QVOD", charint(id[4]), charint(id[5]), charint(id[6]),
                               charint(id[7]));
    if (startsWith(id, "-NE")) return four("BT Next Evolution", id);
    return {};
}

// "S58B----": one letter for the client, then three version digits.
std::string singleLetterStyle(PeerId id) {
    static const char* const NAMES[][2] = {
        {"A", "ABC"},
        {"O", "Osprey"},
        {"Q", "BTQueue"},
        {"R", "Tribler"},
        {"S", "Shad0w"},
        {"T", "BitTornado"},
        {"U", "UPnP NAT Bit Torrent"},
    };
    // A character's position is its value, so "S58B" prints as 5.8.11. The dot and the dash count
    // as 62 and 63.
    const std::string_view digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-";
    for (const auto& [letter, name] : NAMES) {
        if (id[0] != static_cast<uint8_t>(letter[0])) continue;
        size_t position[3];
        for (int i = 0; i < 3; ++i) {
            position[i] = digits.find(static_cast<char>(id[1 + i]));
            // A character outside the set means that the first letter matched by chance, so the id
            // is left to spelledOut().
            if (position[i] == std::string_view::npos) return {};
        }
        return ql_strdupPrintf("%s %zu.%zu.%zu", name, position[0], position[1], position[2]);
    }
    return {};
}

// Bytes outside printable ASCII become a percent sign and two hex digits, so a zero byte shows as
// %00. The eight bytes take at most 24 characters.
std::string spelledOut(PeerId id) {
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (id[i] >= 0x20 && id[i] < 0x7F)
            text += static_cast<char>(id[i]);
        else
            text += ql_strdupPrintf("%%%02X", id[i]);
    }
    return text;
}

std::string clientName(PeerId id) {
    std::string name;
    // The dashes at both ends are only a hint; a code that dashStyle() does not know leaves the
    // name empty and the search continues.
    if (id[0] == '-' && id[7] == '-') name = dashStyle(id);
    if (name.empty() && id[2] == '-' && id[7] == '-' && (id[4] == '-' || id[5] == '-'))
        name = mainlineStyle(id);
    if (name.empty()) name = bitCometStyle(id);
    // Here the letters BS sit at offsets 2 and 3 with the version byte before them, unlike the
    // BitSpirit form in prefixStyle(). A version byte of 0 is shown as 1.
    if (name.empty() && id[2] == 'B' && id[3] == 'S')
        name = ql_strdupPrintf("BitSpirit v%d", id[1] == 0 ? 1 : id[1]);
    if (name.empty()) name = prefixStyle(id);
    // Has to come after prefixStyle(): one letter and three characters is a loose test that would
    // also accept ids starting with "OP" or "QVOD".
    if (name.empty()) name = singleLetterStyle(id);
    if (name.empty()) name = spelledOut(id);
    return name;
}

}  // namespace

char* ql_clientName(char* buf, size_t buflen, const uint8_t* peerId) noexcept {
    // With no room even for the terminating zero, the buffer is left untouched.
    if (buflen == 0) return buf;
    // The temporary string lives until the end of this statement, so its characters are still
    // valid while they are copied.
    ql_strlcpy(buf, peerId == nullptr ? "" : clientName(peerId).c_str(), buflen);
    return buf;
}
