// Magnet links: "magnet:?xt=urn:btih:<info hash>&dn=<name>&tr=<tracker>...", the form in which
// a torrent is named by its info hash alone, its metainfo to be fetched from peers; and the
// record that keeps such a link in the torrents folder until the metainfo has come.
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

// The link that says what `magnet` holds: "magnet:?xt=urn:btih:<hash string>", then "&dn=" and
// the name when there is one, then "&tr=" and each tracker, every value percent-encoded
// (every byte but ASCII letters, digits and "-._~"). ql_magnetParse reads it back into the
// same hash, name and trackers. Any thread.
std::string ql_magnetFormat(const ql_magnet* magnet) noexcept;

// The record of the torrent of `hashString` (40 lower-case hex digits) in the torrents folder
// `torrentsDir`: "<torrentsDir>/<hashString>.magnet". A torrent from a magnet link has one
// while it has no metainfo. Any thread.
std::string ql_magnetFileName(const char* torrentsDir, const char* hashString) noexcept;
// Whether `filename` names such a record by its ending. Any thread.
bool ql_magnetIsFileName(const char* filename) noexcept;

// Writes the record `filename`: a bencoded dictionary whose "magnet-link" is the link of
// `magnet` (ql_magnetFormat). The file is replaced only once the new one is safely written.
// Returns 0 or the errno value of the failed write (logged). Any thread.
int ql_magnetSaveFile(const char* filename, const ql_magnet* magnet) noexcept;
// Reads the record `filename` into `magnet`. Returns null, or what was wrong: "unreadable"
// (no such file, or it cannot be read), "not a magnet record" (not one whole bencoded
// dictionary with a "magnet-link" text, as a truncated file is not), or the reason of
// ql_magnetParse. Logs only what ql_loadFile logs of a file it cannot read. Any thread.
const char* ql_magnetLoadFile(const char* filename, ql_magnet* magnet) noexcept;
