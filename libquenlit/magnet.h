// Magnet links: "magnet:?xt=urn:btih:<info hash>&dn=<name>&tr=<tracker>...", the form in which
// a torrent is named by its info hash alone, its metainfo to be fetched from peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a magnet link says about its torrent.
struct ql_magnet {
    uint8_t hash[20] = {};              // the info hash
    char hashString[41] = {};           // the hash as 40 lower-case hex digits and a zero
    std::string name;                   // "dn", percent-decoded; "" when the link has none
    std::vector<std::string> trackers;  // each "tr" that is a usable announce URL, in link order, no repeats
};

// Whether `text` starts like a magnet link ("magnet:", any case): the programs take such an
// argument as a link rather than a file name. Any thread.
bool ql_magnetIsLink(const char* text) noexcept;

// Reads the magnet link `link` into `magnet` (cleared first). The info hash is the first
// "xt" of the form "urn:btih:" and 40 hex digits or 32 base-32 characters (either case);
// values are percent-decoded ("+" in "dn" is a space); unknown keys are ignored, and so are
// trackers that are not usable announce URLs. Returns null on success, or what was wrong:
// "not a magnet link", "malformed percent-encoding", "no info hash" or "malformed info
// hash". Any thread.
const char* ql_magnetParse(const char* link, ql_magnet* magnet) noexcept;
