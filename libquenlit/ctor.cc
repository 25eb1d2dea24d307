#include "libquenlit/ctor.h"

#include <optional>
#include <string>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/utils.h"

// The options a torrent can be added with, each with a flag telling whether it is set.
struct ql_ctorOptions {
    bool isPausedSet = false;
    bool isPaused = false;
    bool isPeerLimitSet = false;
    uint16_t peerLimit = 0;  // connected peers
    bool isDownloadDirSet = false;
    std::string downloadDir;
};

struct ql_ctor {
    bool save = true;
    bool isMetainfoSet = false;
    ql_benc metainfo{};
    // The info dictionary's bytes as they were read; empty when unknown or changed since.
    std::vector<uint8_t> infoBytes;
    std::optional<std::string> sourceFile;
    ql_ctorOptions options[2];  // indexed by ql_ctorMode

    ~ql_ctor() { ql_bencFree(&metainfo); }
};

namespace {

constexpr uint16_t DEFAULT_PEER_LIMIT = 50;

void clearMetainfo(ql_ctor* ctor) {
    ql_bencFree(&ctor->metainfo);
    ctor->infoBytes.clear();
    ctor->isMetainfoSet = false;
}

bool hasName(const ql_benc* infoDict) {
    const char* name = nullptr;
    return (ql_bencDictFindStr(infoDict, "name.utf-8", &name) && *name != '\0') ||
           (ql_bencDictFindStr(infoDict, "name", &name) && *name != '\0');
}

}  // namespace

ql_ctor* ql_ctorNew(const char* downloadDir) noexcept {
    auto* ctor = new ql_ctor;
    ql_ctorSetPaused(ctor, QL_FALLBACK, false);
    ql_ctorSetPeerLimit(ctor, QL_FALLBACK, DEFAULT_PEER_LIMIT);
    ql_ctorSetDownloadDir(ctor, QL_FALLBACK, downloadDir);
    return ctor;
}

void ql_ctorFree(ql_ctor* ctor) noexcept {
    delete ctor;
}

int ql_ctorSetMetainfo(ql_ctor* ctor, const void* bytes, size_t len) noexcept {
    clearMetainfo(ctor);
    ctor->sourceFile.reset();
    int err = ql_bencLoad(bytes, len, &ctor->metainfo, nullptr);
    ctor->isMetainfoSet = err == 0;
    const auto* begin = static_cast<const uint8_t*>(bytes);
    const uint8_t* infoBegin = nullptr;
    const uint8_t* infoEnd = nullptr;
    if (err == 0 && ql_bencFindRawValue(begin, begin + len, "info", &infoBegin, &infoEnd))
        ctor->infoBytes.assign(infoBegin, infoEnd);
    return err;
}

int ql_ctorSetMetainfoFromFile(ql_ctor* ctor, const char* filename) noexcept {
    std::vector<uint8_t> contents;
    int err = 1;
    if (ql_loadFile(filename, contents))
        err = ql_ctorSetMetainfo(ctor, contents.data(), contents.size());
    else
        clearMetainfo(ctor);
    ctor->sourceFile = filename;

    // A torrent without a name is named after its file. An empty "name" is replaced rather
    // than followed by a second one, which lookups would never reach.
    ql_benc* infoDict = nullptr;
    if (ctor->isMetainfoSet && ql_bencDictFindDict(&ctor->metainfo, "info", &infoDict) &&
        !hasName(infoDict)) {
        ql_bencDictRemove(infoDict, "name");
        ql_bencDictAddStr(infoDict, "name", ql_basename(filename).c_str());
        ctor->infoBytes.clear();
    }
    return err;
}

bool ql_ctorGetMetainfo(const ql_ctor* ctor, const ql_benc** metainfo) noexcept {
    if (ctor->isMetainfoSet && metainfo != nullptr) *metainfo = &ctor->metainfo;
    return ctor->isMetainfoSet;
}

bool ql_ctorGetInfoBytes(const ql_ctor* ctor, std::span<const uint8_t>* bytes) noexcept {
    if (!ctor->isMetainfoSet || ctor->infoBytes.empty()) return false;
    *bytes = ctor->infoBytes;
    return true;
}

const char* ql_ctorGetSourceFile(const ql_ctor* ctor) noexcept {
    return ctor->sourceFile ? ctor->sourceFile->c_str() : nullptr;
}

void ql_ctorSetSave(ql_ctor* ctor, bool save) noexcept {
    ctor->save = save;
}

bool ql_ctorGetSave(const ql_ctor* ctor) noexcept {
    return ctor->save;
}

void ql_ctorSetPaused(ql_ctor* ctor, ql_ctorMode mode, bool isPaused) noexcept {
    ctor->options[mode].isPausedSet = true;
    ctor->options[mode].isPaused = isPaused;
}

bool ql_ctorGetPaused(const ql_ctor* ctor, ql_ctorMode mode, bool* isPaused) noexcept {
    const ql_ctorOptions& o = ctor->options[mode];
    if (o.isPausedSet) *isPaused = o.isPaused;
    return o.isPausedSet;
}

void ql_ctorSetPeerLimit(ql_ctor* ctor, ql_ctorMode mode, uint16_t peerLimit) noexcept {
    ctor->options[mode].isPeerLimitSet = true;
    ctor->options[mode].peerLimit = peerLimit;
}

bool ql_ctorGetPeerLimit(const ql_ctor* ctor, ql_ctorMode mode, uint16_t* peerLimit) noexcept {
    const ql_ctorOptions& o = ctor->options[mode];
    if (o.isPeerLimitSet) *peerLimit = o.peerLimit;
    return o.isPeerLimitSet;
}

void ql_ctorSetDownloadDir(ql_ctor* ctor, ql_ctorMode mode, const char* folder) noexcept {
    ql_ctorOptions& o = ctor->options[mode];
    o.isDownloadDirSet = folder != nullptr;
    o.downloadDir = folder != nullptr ? folder : "";
}

bool ql_ctorGetDownloadDir(const ql_ctor* ctor, ql_ctorMode mode, const char** folder) noexcept {
    const ql_ctorOptions& o = ctor->options[mode];
    if (o.isDownloadDirSet) *folder = o.downloadDir.c_str();
    return o.isDownloadDirSet;
}
