#include "libquenlit/webseed.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libquenlit/block-io.h"
#include "libquenlit/crypto.h"
#include "libquenlit/disk.h"
#include "libquenlit/peer-msgs.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "libquenlit/web.h"

struct ql_webseed {
    bool busy = false;      // holds a block: no other is taken
    bool inFlight = false;  // a range request has not been answered yet
    bool dead = false;      // freed while a request was in flight
    uint8_t hash[QL_SHA1_DIGEST_LEN] = {};
    std::string url;
    ql_delivery callback = nullptr;
    void* callbackData = nullptr;
    uint32_t pieceIndex = 0;
    uint32_t pieceOffset = 0;
    uint32_t byteCount = 0;
    uint32_t chunkLength = 0;  // bytes asked for by the request in flight
    ql_session* session = nullptr;
    std::vector<uint8_t> content;  // the block's bytes received so far
};

namespace {

constexpr const char* LOG_NAME = "webseed";

void publish(ql_webseed* ws, int type, uint32_t length, bool wasPieceData, int err) {
    ql_peerEvent e{};
    e.eventType = type;
    e.pieceIndex = ws->pieceIndex;
    e.offset = ws->pieceOffset;
    e.length = length;
    e.wasPieceData = wasPieceData;
    e.err = err;
    ws->callback(nullptr, &e, ws->callbackData);
}

void onResponse(ql_session* session, long code, const void* body, size_t bodyLen, void* user);

// Asks for the next part of the block: as much of it as lies in one file. A web seed that
// cannot ask keeps its block and stays busy.
void requestNextChunk(ql_webseed* ws, ql_torrent* tor) {
    const uint32_t have = uint32_t(ws->content.size());
    int file = 0;
    uint64_t fileOffset = 0;
    if (!ql_blockFindFile(tor, ws->pieceIndex, ws->pieceOffset + have, &file, &fileOffset)) return;
    const ql_file& f = tor->info.files[size_t(file)];
    const uint64_t left = ws->byteCount - have;
    const uint64_t thisPass = std::min(left, f.length - fileOffset);
    const std::string url = ql_webseedFileUrl(ws->url, f.name);
    const std::string range = ql_strdupPrintf("%llu-%llu", (unsigned long long)fileOffset,
                                              (unsigned long long)(fileOffset + thisPass - 1));
    ws->chunkLength = uint32_t(thisPass);
    ws->inFlight = ql_webRun(ws->session, url.c_str(), range.c_str(), onResponse, ws) == 0;
    if (!ws->inFlight) ql_dbgTrace(LOG_NAME, "couldn't ask %s for %s", url.c_str(), range.c_str());
}

void onResponse(ql_session* session, long code, const void* body, size_t bodyLen, void* user) {
    auto* ws = static_cast<ql_webseed*>(user);
    ws->inFlight = false;
    if (ws->dead) {
        delete ws;
        return;
    }
    ql_lockGuard guard(session->lock);
    ql_torrent* tor = ql_torrentFindFromHash(session, ws->hash);
    if (tor == nullptr) return;
    // Anything but the exact range asked for could put the wrong bytes in the block: the web
    // seed gives up this block and, staying busy, every later one.
    if (code != 206 || bodyLen != ws->chunkLength) {
        ql_dbgTrace(LOG_NAME, "%s answered %ld with %zu bytes for a range of %u; giving up on it",
                    ws->url.c_str(), code, bodyLen, ws->chunkLength);
        return;
    }

    const auto* bytes = static_cast<const uint8_t*>(body);
    ws->content.insert(ws->content.end(), bytes, bytes + bodyLen);
    publish(ws, QL_PEER_CLIENT_GOT_DATA, uint32_t(bodyLen), true, 0);
    if (ws->content.size() < ws->byteCount) {
        requestNextChunk(ws, tor);
        return;
    }

    const int err = ql_diskWrite(session->disk, tor, ws->pieceIndex, ws->pieceOffset, ws->content);
    ws->content.clear();  // what the disk refused
    ws->busy = false;
    if (err != 0) {
        publish(ws, QL_PEER_ERROR, 0, false, err);
        return;
    }
    publish(ws, QL_PEER_CLIENT_GOT_BLOCK, ws->byteCount, false, 0);
    publish(ws, QL_PEER_NEED_REQ, 0, false, 0);
}

}  // namespace

ql_webseed* ql_webseedNew(ql_torrent* tor, const char* url, ql_delivery callback,
                          void* callbackData) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    auto* ws = new ql_webseed;
    memcpy(ws->hash, tor->info.hash, sizeof ws->hash);
    ws->url = url;
    ws->callback = callback;
    ws->callbackData = callbackData;
    ws->session = tor->session;
    return ws;
}

void ql_webseedFree(ql_webseed* ws) noexcept {
    if (ws == nullptr) return;
    QL_ASSERT_EVENT_THREAD(ws->session);
    QL_ASSERT_SESSION_LOCKED(ws->session);
    if (ws->inFlight)
        ws->dead = true;
    else
        delete ws;
}

bool ql_webseedIsActive(const ql_webseed* ws) noexcept {
    QL_ASSERT_SESSION_LOCKED(ws->session);
    return ws->busy;
}

int ql_webseedAddRequest(ql_webseed* ws, uint32_t piece, uint32_t offset, uint32_t length) noexcept {
    QL_ASSERT_EVENT_THREAD(ws->session);
    QL_ASSERT_SESSION_LOCKED(ws->session);
    if (ws->busy || ws->dead) return QL_REQUEST_FULL;
    ql_torrent* tor = ql_torrentFindFromHash(ws->session, ws->hash);
    if (tor == nullptr) return QL_REQUEST_FULL;
    ws->busy = true;
    ws->pieceIndex = piece;
    ws->pieceOffset = offset;
    ws->byteCount = length;
    ws->content.clear();
    requestNextChunk(ws, tor);
    return QL_REQUEST_OK;
}

std::string ql_webseedFileUrl(const std::string& url, const std::string& fileName) noexcept {
    if (url.empty() || url.back() != '/') return url;
    return url + ql_urlEscape(fileName, ",-./");
}
