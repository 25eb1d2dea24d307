#include "libquenlit/magnet.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/metainfo.h"
#include "libquenlit/utils.h"

namespace {

constexpr std::string_view SCHEME = "magnet:";
constexpr std::string_view BTIH = "urn:btih:";
constexpr std::string_view RECORD_SUFFIX = ".magnet";
constexpr const char* RECORD_KEY = "magnet-link";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int base32Digit(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

// The bytes `text` stands for, or nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecoded(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && plusIsSpace) {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += char(high << 4 | low);
            i += 2;
        }
    }
    return out;
}

// 40 hex digits or 32 base-32 characters into the 20 bytes of `hash`.
bool decodeHash(std::string_view text, uint8_t* hash) {
    if (text.size() == 40) {
        for (size_t i = 0; i < 20; ++i) {
            const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
            if (high < 0 || low < 0) return false;
            hash[i] = uint8_t(high << 4 | low);
        }
        return true;
    }
    if (text.size() == 32) {
        uint64_t bits = 0;
        int count = 0;
        size_t out = 0;
        for (char c : text) {
            const int v = base32Digit(c);
            if (v < 0) return false;
            bits = bits << 5 | uint64_t(v);
            count += 5;
            if (count >= 8) {
                count -= 8;
                hash[out++] = uint8_t(bits >> count);
            }
        }
        return out == 20;
    }
    return false;
}

}  // namespace

bool ql_magnetIsLink(const char* text) noexcept {
    return text != nullptr && startsWithNoCase(text, SCHEME);
}

const char* ql_magnetParse(const char* link, ql_magnet* magnet) noexcept {
    *magnet = ql_magnet{};
    if (!ql_magnetIsLink(link)) return "not a magnet link";
    std::string_view query(link + SCHEME.size());
    if (!query.empty() && query.front() == '?') query.remove_prefix(1);

    bool hasHash = false;
    while (!query.empty()) {
        const size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = pair.substr(0, equals);
        const bool isName = key == "dn";
        const std::optional<std::string> value = percentDecoded(pair.substr(equals + 1), isName);
        if (!value) return "malformed percent-encoding";
        if (key == "xt" && !hasHash && startsWithNoCase(*value, BTIH)) {
            if (!decodeHash(std::string_view(*value).substr(BTIH.size()), magnet->hash))
                return "malformed info hash";
            hasHash = true;
        } else if (isName && magnet->name.empty()) {
            magnet->name = *value;
        } else if ((key == "tr" || key.starts_with("tr.")) && ql_metainfoIsUsableAnnounceURL(*value) &&
                   std::find(magnet->trackers.begin(), magnet->trackers.end(), *value) ==
                       magnet->trackers.end()) {
            magnet->trackers.push_back(*value);
        }
    }
    if (!hasHash) return "no info hash";
    ql_sha1ToHex(magnet->hashString, magnet->hash);
    return nullptr;
}

std::string ql_magnetFormat(const ql_magnet* magnet) noexcept {
    std::string link = "magnet:?xt=urn:btih:";
    link += magnet->hashString;
    if (!magnet->name.empty()) link += "&dn=" + ql_urlEscape(magnet->name, "-._~");
    for (const std::string& url : magnet->trackers)
        link += "&tr=" + ql_urlEscape(url, "-._~");
    return link;
}

std::string ql_magnetFileName(const char* torrentsDir, const char* hashString) noexcept {
    return ql_strdupPrintf("%s/%s%s", torrentsDir, hashString, RECORD_SUFFIX.data());
}

bool ql_magnetIsFileName(const char* filename) noexcept {
    return std::string_view(filename).ends_with(RECORD_SUFFIX);
}

int ql_magnetSaveFile(const char* filename, const ql_magnet* magnet) noexcept {
    ql_benc record;
    ql_bencInitDict(&record, 1);
    ql_bencDictAddStr(&record, RECORD_KEY, ql_magnetFormat(magnet).c_str());
    const int err = ql_bencSaveFile(filename, &record);
    ql_bencFree(&record);
    return err;
}

const char* ql_magnetLoadFile(const char* filename, ql_magnet* magnet) noexcept {
    *magnet = ql_magnet{};
    std::vector<uint8_t> contents;
    if (!ql_loadFile(filename, contents)) return "unreadable";
    ql_benc record{};
    const uint8_t* stop = nullptr;
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    // The whole file is the dictionary: a record cut short, or with more after it, is no record.
    const bool whole = ql_bencLoad(contents.data(), contents.size(), &record, &stop) == 0 &&
                       stop == contents.data() + contents.size() && record.type == QL_TYPE_DICT &&
                       ql_bencDictFindRaw(&record, RECORD_KEY, &bytes, &len) &&
                       std::memchr(bytes, 0, len) == nullptr;
    const std::string link = whole ? std::string(reinterpret_cast<const char*>(bytes), len) : std::string();
    ql_bencFree(&record);
    if (!whole) return "not a magnet record";
    return ql_magnetParse(link.c_str(), magnet);
}
