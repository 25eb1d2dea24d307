#include "libquenlit/metainfo.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libquenlit/bencode.h"
#include "libquenlit/crypto.h"
#include "libquenlit/udp-tracker.h"
#include "libquenlit/utils.h"

namespace {

std::string_view stringOf(const ql_benc* v) {
    if (v == nullptr || v->type != QL_TYPE_STR || v->string.bytes == nullptr) return {};
    return {v->string.bytes, size_t(v->string.len)};
}

// The string under `key`, with all its bytes (zeros included), or nothing when the key is
// missing or holds another type.
std::optional<std::string_view> findString(const ql_benc* dict, const char* key) {
    const ql_benc* v = ql_bencDictFindType(dict, key, QL_TYPE_STR);
    if (v == nullptr) return std::nullopt;
    return stringOf(v);
}

// The "<key>.utf-8" string when present, else the "<key>" string.
std::optional<std::string_view> findUtf8String(const ql_benc* dict, const char* key) {
    std::string utf8Key = std::string(key) + ".utf-8";
    if (auto s = findString(dict, utf8Key.c_str())) return s;
    return findString(dict, key);
}

// Whether `element` names something inside its parent folder: a name, or one element of a
// file's path, that is empty, "." or "..", holds a "/" (which would make it an absolute path
// or several elements) or a zero byte (which would cut the name short when the system reads
// it), or has ".." between backslashes (a separator on other systems), could name the
// parent folder or a place outside it.
bool isSafePathElement(std::string_view element) {
    if (element.empty() || element == "." || element == "..") return false;
    if (element.find('/') != std::string_view::npos) return false;
    if (element.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    while (start <= element.size()) {
        size_t end = element.find('\\', start);
        if (end == std::string_view::npos) end = element.size();
        if (element.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool isUrlChar(unsigned char c) {
    static constexpr std::string_view punctuation = "-_.!~*'();/?:@&=+$,<>#%\"{}|\\^[]`";
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && punctuation.find(char(c)) != std::string_view::npos;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The announce URL trimmed of white space, or nothing when it is not a usable tracker URL.
std::optional<std::string> usableAnnounceUrl(std::string_view url) {
    while (!url.empty() && isSpace(url.front()))
        url.remove_prefix(1);
    while (!url.empty() && isSpace(url.back()))
        url.remove_suffix(1);
    if (!ql_metainfoIsUsableAnnounceURL(url)) return std::nullopt;
    return std::string(url);
}

}  // namespace

std::string ql_metainfoScrapeURL(const std::string& announce) noexcept {
    if (ql_udpIsValidURL(announce.c_str())) return announce;
    static constexpr std::string_view ANNOUNCE = "announce";
    size_t slash = announce.rfind('/');
    if (slash == std::string::npos || announce.compare(slash + 1, ANNOUNCE.size(), ANNOUNCE) != 0) return {};
    return announce.substr(0, slash + 1) + "scrape" + announce.substr(slash + 1 + ANNOUNCE.size());
}

namespace {

void addTracker(ql_info* info, int tier, const ql_benc* url) {
    if (url->type != QL_TYPE_STR) return;
    if (auto announce = usableAnnounceUrl(stringOf(url))) {
        std::string scrape = ql_metainfoScrapeURL(*announce);
        info->trackers.push_back({tier, std::move(*announce), std::move(scrape)});
    }
}

// Returns false when the metainfo names no usable tracker.
bool parseTrackers(ql_info* info, const ql_benc* meta) {
    ql_benc* tiers = nullptr;
    if (ql_bencDictFindList(meta, "announce-list", &tiers)) {
        for (int tier = 0, n = ql_bencListSize(tiers); tier < n; ++tier) {
            const ql_benc* urls = ql_bencListChild(tiers, tier);
            if (urls->type != QL_TYPE_LIST) continue;
            for (int i = 0, count = ql_bencListSize(urls); i < count; ++i)
                addTracker(info, tier, ql_bencListChild(urls, i));
        }
    }
    if (info->trackers.empty()) {
        if (const ql_benc* announce = ql_bencDictFindType(meta, "announce", QL_TYPE_STR))
            addTracker(info, 0, announce);
    }
    return !info->trackers.empty();
}

// A file's name: the torrent's name and each string element of its path, joined with "/".
// Returns false when an element could lead out of the torrent's folder, or when no element
// is left (the file would take the folder's own name).
bool buildFileName(const std::string& torrentName, const ql_benc* path, std::string* name) {
    *name = torrentName;
    bool hasElement = false;
    for (int i = 0, n = ql_bencListSize(path); i < n; ++i) {
        const ql_benc* element = ql_bencListChild(path, i);
        if (element->type != QL_TYPE_STR) continue;
        std::string_view text = stringOf(element);
        if (!isSafePathElement(text)) return false;
        *name += '/';
        *name += text;
        hasElement = true;
    }
    return hasElement;
}

// Adds `length` to the total; false when the length is negative or the total would no longer
// fit a signed 64-bit file offset.
bool addLength(ql_info* info, int64_t length) {
    if (length < 0 || uint64_t(length) > uint64_t(std::numeric_limits<int64_t>::max()) - info->totalSize)
        return false;
    info->totalSize += uint64_t(length);
    return true;
}

// Whether two entries name the same path, or one names a file where another needs a folder:
// their data would land in one file, and each be checked against the other's pieces.
bool hasClashingPaths(const std::vector<ql_file>& files) {
    std::unordered_set<std::string_view> names;
    std::unordered_set<std::string_view> folders;
    for (const ql_file& file : files) {
        const std::string_view name = file.name;
        if (!names.insert(name).second) return true;
        for (size_t slash = name.find('/'); slash != std::string_view::npos;
             slash = name.find('/', slash + 1))
            folders.insert(name.substr(0, slash));
    }
    for (const std::string_view name : names)
        if (folders.count(name) > 0) return true;
    return false;
}

const char* parseFiles(ql_info* info, const ql_benc* infoDict) {
    ql_benc* files = nullptr;
    info->isMultifile = ql_bencDictFindList(infoDict, "files", &files);
    if (!info->isMultifile) {
        int64_t length = 0;
        if (!ql_bencDictFindInt(infoDict, "length", &length) || !addLength(info, length)) return "length";
        info->files.push_back({.length = uint64_t(length), .name = info->name});
        return nullptr;
    }
    for (int i = 0, n = ql_bencListSize(files); i < n; ++i) {
        const ql_benc* entry = ql_bencListChild(files, i);
        if (entry->type != QL_TYPE_DICT) return "files";
        ql_benc* path = nullptr;
        if (!ql_bencDictFindList(entry, "path.utf-8", &path) && !ql_bencDictFindList(entry, "path", &path))
            return "path";
        int64_t length = 0;
        if (!ql_bencDictFindInt(entry, "length", &length) || !addLength(info, length)) return "length";
        std::string name;
        if (!buildFileName(info->name, path, &name)) return "path";
        info->files.push_back({.length = uint64_t(length), .name = std::move(name)});
    }
    return hasClashingPaths(info->files) ? "path" : nullptr;
}

std::string oldSavedName(const char* torrentsDir, const char* tag, const ql_info* info) {
    std::string name = ql_buildPath({torrentsDir, info->hashString});
    if (tag != nullptr && *tag != '\0') name += ql_strdupPrintf("-%s", tag);
    return name;
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes all of `bytes` to `path`, created or truncated. On failure nothing is left under
// `path` (a truncated copy would hide the old one from the next migration) and errno is set.
bool writeWholeFile(const std::string& path, std::span<const uint8_t> bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ql_err(nullptr, "Couldn't create \"%1$s\": %2$s", path.c_str(), ql_strerror(errno));
        return false;
    }
    size_t done = 0;
    int failure = 0;
    while (done < bytes.size() && failure == 0) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n == 0)
            failure = EIO;
        else if (errno != EINTR)
            failure = errno;
    }
    if (close(fd) != 0 && failure == 0) failure = errno;
    bool ok = failure == 0;
    if (!ok) {
        ql_err(nullptr, "Couldn't save file \"%1$s\": %2$s", path.c_str(), ql_strerror(failure));
        unlink(path.c_str());
        errno = failure;
    }
    return ok;
}

}  // namespace

const char* ql_metainfoParse(const char* torrentsDir, ql_info* info, const ql_benc* meta,
                             std::span<const uint8_t> infoBytes) noexcept {
    ql_metainfoFree(info);
    ql_benc* infoDict = nullptr;
    if (!ql_bencDictFindDict(meta, "info", &infoDict)) return "info";

    if (infoBytes.empty()) {
        const std::string written = ql_bencSave(infoDict);
        ql_sha1(info->hash, {std::span(reinterpret_cast<const uint8_t*>(written.data()), written.size())});
    } else {
        ql_sha1(info->hash, {infoBytes});
    }
    ql_sha1ToHex(info->hashString, info->hash);

    std::optional<std::string_view> name = findUtf8String(infoDict, "name");
    if (!name || !isSafePathElement(*name)) return "name";
    info->name = *name;

    info->comment = findUtf8String(meta, "comment").value_or("");
    info->creator = findUtf8String(meta, "created by").value_or("");
    info->dateCreated = 0;
    ql_bencDictFindInt(meta, "creation date", &info->dateCreated);

    int64_t isPrivate = 0;
    if (!ql_bencDictFindInt(infoDict, "private", &isPrivate)) ql_bencDictFindInt(meta, "private", &isPrivate);
    info->isPrivate = isPrivate != 0;

    // Piece sizes are 32-bit everywhere downstream; a larger value must not wrap to a small one.
    int64_t pieceSize = 0;
    if (!ql_bencDictFindInt(infoDict, "piece length", &pieceSize) || pieceSize <= 0 ||
        pieceSize > std::numeric_limits<uint32_t>::max())
        return "piece length";
    info->pieceSize = uint32_t(pieceSize);

    std::optional<std::string_view> hashes = findString(infoDict, "pieces");
    if (!hashes || hashes->size() % size_t(QL_SHA1_DIGEST_LEN) != 0) return "pieces";
    info->pieces.resize(hashes->size() / size_t(QL_SHA1_DIGEST_LEN));
    for (size_t i = 0; i < info->pieces.size(); ++i)
        memcpy(info->pieces[i].hash, hashes->data() + i * size_t(QL_SHA1_DIGEST_LEN),
               size_t(QL_SHA1_DIGEST_LEN));

    if (const char* failed = parseFiles(info, infoDict)) return failed;
    uint64_t neededPieces = info->totalSize / info->pieceSize + (info->totalSize % info->pieceSize != 0);
    if (info->files.empty() || info->totalSize == 0 || neededPieces != info->pieces.size()) return "files";

    // A trackerless torrent has "nodes" instead (DHT nodes to start from, which may be none):
    // its peers come from the DHT.
    if (!parseTrackers(info, meta) && ql_bencDictFindType(meta, "nodes", QL_TYPE_LIST) == nullptr)
        return "announce";

    // Web seeds: a list of URLs, or a lone URL as some tools write a single one.
    ql_benc* urlList = ql_bencDictFind(meta, "url-list");
    if (urlList != nullptr && urlList->type == QL_TYPE_STR) {
        info->webseeds.emplace_back(stringOf(urlList));
    } else {
        for (int i = 0, n = ql_bencListSize(urlList); i < n; ++i) {
            const ql_benc* url = ql_bencListChild(urlList, i);
            if (url->type == QL_TYPE_STR) info->webseeds.emplace_back(stringOf(url));
        }
    }

    info->torrent =
        ql_strdupPrintf("%s/%s.%16.16s.torrent", torrentsDir, info->name.c_str(), info->hashString);
    return nullptr;
}

bool ql_metainfoIsUsableAnnounceURL(std::string_view url) noexcept {
    for (char c : url)
        if (!isUrlChar(static_cast<unsigned char>(c))) return false;
    const std::string text(url);
    return ql_httpIsValidURL(text.c_str()) || ql_udpIsValidURL(text.c_str());
}

void ql_metainfoFree(ql_info* info) noexcept {
    *info = ql_info{};
}

bool ql_metainfoMigrateFile(const char* torrentsDir, const char* tag, ql_info* info) noexcept {
    if (isRegularFile(info->torrent)) return false;
    ql_mkdirp(torrentsDir);
    std::string oldName = oldSavedName(torrentsDir, tag, info);
    std::vector<uint8_t> contents;
    if (!ql_loadFile(oldName.c_str(), contents)) return false;
    if (!writeWholeFile(info->torrent, contents)) return false;
    unlink(oldName.c_str());
    return true;
}

void ql_metainfoRemoveSaved(const char* torrentsDir, const char* tag, const ql_info* info) noexcept {
    unlink(info->torrent.c_str());
    unlink(oldSavedName(torrentsDir, tag, info).c_str());
}
