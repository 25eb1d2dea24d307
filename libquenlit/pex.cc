#include "libquenlit/pex.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "libquenlit/bencode.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"

namespace {

constexpr size_t COMPACT_LEN = 6;

bool pexLess(const ql_pex& a, const ql_pex& b) {
    return ql_peerMgrCompare(&a, &b) < 0;
}

std::string compact(const std::vector<ql_pex>& peers) {
    std::string out;
    out.reserve(peers.size() * COMPACT_LEN);
    for (const ql_pex& p : peers) {
        out.append(reinterpret_cast<const char*>(&p.addr), 4);
        out.append(reinterpret_cast<const char*>(&p.port), 2);
    }
    return out;
}

void addBytes(ql_benc* dict, const char* key, const std::string& bytes) {
    ql_bencInitStr(ql_bencDictAdd(dict, key), bytes.data(), int(bytes.size()));
}

// Parses a body we are willing to read into `v`; false when it is too long or not a
// dictionary (v is then left empty).
bool loadDict(const uint8_t* body, size_t len, ql_benc* v) {
    if (len > QL_MAX_LTEP_BODY_LENGTH || ql_bencLoad(body, len, v, nullptr) != 0) return false;
    if (v->type == QL_TYPE_DICT) return true;
    ql_bencFree(v);
    return false;
}

}  // namespace

bool ql_pexIsAllowed(const ql_torrent* tor) noexcept {
    return ql_sessionIsPexEnabled(tor->session) && !tor->info.isPrivate;
}

std::string ql_ltepBuildHandshake(bool prefersEncryption, const std::vector<ql_ltepMessage>& offered,
                                  int port, int64_t metadataSize) noexcept {
    ql_benc top;
    ql_bencInitDict(&top, 5);
    ql_bencDictAddInt(&top, "e", prefersEncryption ? 1 : 0);
    ql_benc* m = ql_bencDictAddDict(&top, "m", int(offered.size()));
    for (const ql_ltepMessage& message : offered)
        ql_bencDictAddInt(m, message.name.c_str(), message.id);
    if (metadataSize > 0) ql_bencDictAddInt(&top, "metadata_size", metadataSize);
    ql_bencDictAddInt(&top, "p", port);
    ql_bencDictAddStr(&top, "v", QL_LTEP_VERSION);
    std::string out = ql_bencSave(&top);
    ql_bencFree(&top);
    return out;
}

bool ql_ltepParseHandshake(const uint8_t* body, size_t len, ql_ltepHandshake* out) noexcept {
    *out = ql_ltepHandshake{};
    ql_benc top;
    if (!loadDict(body, len, &top)) return false;

    int64_t n = 0;
    if (ql_bencDictFindInt(&top, "e", &n)) {
        out->hasEncryption = true;
        out->prefersEncryption = n != 0;
    }
    ql_benc* m = nullptr;
    if (ql_bencDictFindDict(&top, "m", &m)) {
        out->hasMessages = true;
        const ql_bencContainer& entries = m->container;
        for (int i = 0; i + 1 < entries.count; i += 2) {
            const ql_benc& key = entries.children[i];
            const ql_benc& value = entries.children[i + 1];
            if (key.type != QL_TYPE_STR) continue;
            const bool isId = value.type == QL_TYPE_INT && value.integer >= 1 && value.integer <= 255;
            std::string name =
                key.string.len > 0 ? std::string(key.string.bytes, size_t(key.string.len)) : "";
            out->messages.push_back({std::move(name), isId ? uint8_t(value.integer) : uint8_t(0)});
        }
    }
    if (ql_bencDictFindInt(&top, "p", &n) && n >= 1 && n <= 65535) {
        out->hasPort = true;
        out->port = htons(uint16_t(n));
    }
    if (ql_bencDictFindInt(&top, "metadata_size", &n)) {
        out->hasMetadataSize = true;
        out->metadataSize = n;
    }
    if (ql_bencDictFindInt(&top, "reqq", &n) && n >= 1) {
        out->hasRequestQueue = true;
        out->requestQueue = uint32_t(std::min<int64_t>(n, UINT32_MAX));
    }
    ql_bencFree(&top);
    return true;
}

uint8_t ql_ltepMessageId(const ql_ltepHandshake* handshake, const char* name) noexcept {
    const auto& messages = handshake->messages;
    const auto found = std::find_if(messages.begin(), messages.end(),
                                    [name](const ql_ltepMessage& m) { return m.name == name; });
    return found == messages.end() ? 0 : found->id;
}

ql_pexDiff ql_pexDiffPeers(const std::vector<ql_pex>& told, const std::vector<ql_pex>& current) noexcept {
    ql_pexDiff diff;
    auto oldIt = told.begin();
    auto newIt = current.begin();
    while (oldIt != told.end() || newIt != current.end()) {
        if (newIt == current.end() || (oldIt != told.end() && pexLess(*oldIt, *newIt))) {
            if (diff.dropped.size() < size_t(QL_MAX_PEX_DROPPED)) diff.dropped.push_back(*oldIt);
            ++oldIt;
        } else if (oldIt == told.end() || pexLess(*newIt, *oldIt)) {
            if (diff.added.size() < size_t(QL_MAX_PEX_ADDED)) {
                diff.added.push_back(*newIt);
                diff.known.push_back(*newIt);
            }
            ++newIt;
        } else {
            diff.known.push_back(*newIt);
            ++oldIt;
            ++newIt;
        }
    }
    return diff;
}

std::string ql_pexBuildMessage(const std::vector<ql_pex>& added,
                               const std::vector<ql_pex>& dropped) noexcept {
    std::string flags;
    flags.reserve(added.size());
    for (const ql_pex& p : added)
        flags += char(p.flags);
    ql_benc top;
    ql_bencInitDict(&top, 3);
    addBytes(&top, "added", compact(added));
    addBytes(&top, "added.f", flags);
    addBytes(&top, "dropped", compact(dropped));
    std::string out = ql_bencSave(&top);
    ql_bencFree(&top);
    return out;
}

std::vector<ql_pex> ql_pexParseMessage(const uint8_t* body, size_t len) noexcept {
    std::vector<ql_pex> out;
    ql_benc top;
    if (!loadDict(body, len, &top)) return out;
    const uint8_t* added = nullptr;
    size_t addedLen = 0;
    if (ql_bencDictFindRaw(&top, "added", &added, &addedLen)) {
        const uint8_t* flags = nullptr;
        size_t flagsLen = 0;
        ql_bencDictFindRaw(&top, "added.f", &flags, &flagsLen);
        for (const ql_pex& p : ql_peerMgrParseCompact(added, addedLen, flags, flagsLen)) {
            if (out.size() >= QL_MAX_PEX_RECEIVED) break;
            if (p.port != 0) out.push_back(p);
        }
    }
    ql_bencFree(&top);
    return out;
}
