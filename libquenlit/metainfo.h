// Reading and validating a torrent's metainfo, and naming, moving and deleting the copies of
// it kept in the session's torrents folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ql_benc;

// One announce URL of the metainfo.
struct ql_trackerInfo {
    int tier = 0;          // its tier's index in "announce-list"; 0 for a lone "announce"
    std::string announce;  // the announce URL
    std::string scrape;    // the scrape URL, empty when the tracker has none
};

// One piece: its SHA-1 from "pieces"; the torrent sets its priority and do-not-download flag.
struct ql_piece {
    uint8_t hash[20] = {};
    int8_t priority = 0;
    bool dnd = false;
};

// One file, in metainfo order. `name` is relative to the download folder: the torrent's name,
// then for a multi-file torrent each element of the file's path, joined with "/". The torrent
// sets the other fields.
struct ql_file {
    uint64_t length = 0;
    std::string name;
    int8_t priority = 0;
    bool dnd = false;
    uint32_t firstPiece = 0;
    uint32_t lastPiece = 0;
    uint64_t offset = 0;  // of the file's first byte in the torrent
};

// A torrent's metainfo as the parser fills it. It owns all its texts and arrays.
struct ql_info {
    bool isPrivate = false;    // "private" is a non-zero integer
    bool isMultifile = false;  // the info dictionary has a "files" list
    uint8_t hash[20] = {};     // SHA-1 of the info dictionary as ql_bencSave writes it
    char hashString[41] = {};  // the hash as 40 lower-case hex digits and a zero
    std::string name;
    std::string torrent;                   // full path of the saved copy in the torrents folder
    std::vector<ql_trackerInfo> trackers;  // in tier order
    std::vector<std::string> webseeds;
    std::string comment;      // "" when absent
    std::string creator;      // "" when absent
    int64_t dateCreated = 0;  // seconds since the epoch; 0 when absent
    uint32_t pieceSize = 0;
    uint64_t totalSize = 0;  // sum of the file lengths
    std::vector<ql_piece> pieces;
    std::vector<ql_file> files;
};

// Validates the metainfo dictionary `metainfo` and fills `info` (cleared first), naming the saved copy inside
// `torrentsDir` (the session's torrents folder). Returns null on success, or the key that was
// missing or wrong: "info", "name", "piece length", "pieces", "length", "files", "path" or
// "announce" (no usable tracker, in a metainfo that is not trackerless: one without a "nodes"
// list). A name or file path that could reach outside the download folder is refused
// with "name" or "path". Logs nothing. On failure `info` may be partly filled; the caller
// frees it with ql_metainfoFree either way. The info hash is the SHA-1 of `infoBytes`, the
// info dictionary's bytes as they are in the file, as every other peer of the swarm takes it;
// when those are not known (empty), of the dictionary written anew. Any thread that may read
// `metainfo`.
const char* ql_metainfoParse(const char* torrentsDir, ql_info* info, const ql_benc* metainfo,
                             std::span<const uint8_t> infoBytes) noexcept;

// Whether `url`, as it stands, may be an announce URL: every character an ASCII letter, digit
// or URL punctuation (no white space, no byte from 128 up), and an http or https URL with a
// host or a udp URL with a host and a port. Any thread.
bool ql_metainfoIsUsableAnnounceURL(std::string_view url) noexcept;

// The scrape URL of the tracker that announces at `announce`: ".../announce<rest>" scrapes at
// ".../scrape<rest>", any other HTTP URL has none (""), a UDP tracker scrapes where it
// announces. Any thread.
std::string ql_metainfoScrapeURL(const std::string& announce) noexcept;

// Releases what `info` holds and clears it. Any thread that owns `info`.
void ql_metainfoFree(ql_info* info) noexcept;

// When no regular file exists under the saved copy's name `info->torrent`, moves the copy that
// an older version saved in `torrentsDir` under the full hash string (followed by "-" and the
// session's `tag`, when `tag` is neither null nor empty) to that name. Returns true when it
// moved one: the caller then records `info->torrent` as the torrent's saved file. Returns
// false when there was nothing to move or the move failed (logged as an error); the old copy
// is then kept. Any thread.
bool ql_metainfoMigrateFile(const char* torrentsDir, const char* tag, ql_info* info) noexcept;

// Deletes the saved copy under its current name and under the old name (as above), ignoring
// failures. Any thread.
void ql_metainfoRemoveSaved(const char* torrentsDir, const char* tag, const ql_info* info) noexcept;
