#include "libquenlit/metadata.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "libquenlit/bencode.h"
#include "libquenlit/crypto.h"

namespace {

// One piece of the dictionary under fetch.
struct Piece {
    bool isHeld = false;
    int64_t askedAt = 0;  // 0: not asked for (or forgotten)
    in_addr from{};
};

std::string message(int type, uint32_t piece, int64_t totalSize) {
    ql_benc dict{};
    ql_bencInitDict(&dict, 3);
    ql_bencDictAddInt(&dict, "msg_type", type);
    ql_bencDictAddInt(&dict, "piece", piece);
    if (totalSize >= 0) ql_bencDictAddInt(&dict, "total_size", totalSize);
    std::string out = ql_bencSave(&dict);
    ql_bencFree(&dict);
    return out;
}

}  // namespace

struct ql_metadataFetch {
    uint8_t hash[20];
    int64_t size = 0;  // 0 until a peer has given one
    std::vector<Piece> pieces;
    std::vector<uint8_t> bytes;

    size_t pieceLength(uint32_t piece) const {
        const size_t start = size_t(piece) * QL_METADATA_PIECE_SIZE;
        return std::min(QL_METADATA_PIECE_SIZE, size_t(size) - start);
    }
};

bool ql_metadataParseMessage(const uint8_t* body, size_t len, ql_metadataMessage* out) noexcept {
    ql_benc dict{};
    const uint8_t* end = nullptr;
    int64_t type = -1, piece = -1, totalSize = -1;
    const bool parsed = ql_bencLoad(body, len, &dict, &end) == 0 && dict.type == QL_TYPE_DICT &&
                        ql_bencDictFindInt(&dict, "msg_type", &type) &&
                        ql_bencDictFindInt(&dict, "piece", &piece);
    if (parsed) ql_bencDictFindInt(&dict, "total_size", &totalSize);
    ql_bencFree(&dict);
    if (!parsed || type < QL_METADATA_MSG_REQUEST || type > QL_METADATA_MSG_REJECT || piece < 0 ||
        piece > std::numeric_limits<int32_t>::max())
        return false;
    const size_t dictLen = size_t(end - body);
    *out = ql_metadataMessage{int(type), uint32_t(piece), totalSize, nullptr, 0};
    if (type == QL_METADATA_MSG_DATA) {
        out->data = body + dictLen;
        out->dataLen = len - dictLen;
    }
    return true;
}

std::string ql_metadataRequestMessage(uint32_t piece) noexcept {
    return message(QL_METADATA_MSG_REQUEST, piece, -1);
}

std::string ql_metadataRejectMessage(uint32_t piece) noexcept {
    return message(QL_METADATA_MSG_REJECT, piece, -1);
}

std::string ql_metadataDataMessage(uint32_t piece, int64_t totalSize, std::string_view data) noexcept {
    return message(QL_METADATA_MSG_DATA, piece, totalSize).append(data);
}

uint32_t ql_metadataPieceCount(int64_t size) noexcept {
    if (size < 1 || size > QL_METADATA_MAX_SIZE) return 0;
    return uint32_t((uint64_t(size) + QL_METADATA_PIECE_SIZE - 1) / QL_METADATA_PIECE_SIZE);
}

ql_metadataFetch* ql_metadataFetchNew(const uint8_t* hash) noexcept {
    auto* fetch = new ql_metadataFetch;
    std::memcpy(fetch->hash, hash, sizeof fetch->hash);
    return fetch;
}

void ql_metadataFetchFree(ql_metadataFetch* fetch) noexcept {
    delete fetch;
}

bool ql_metadataFetchSetSize(ql_metadataFetch* fetch, int64_t size) noexcept {
    if (ql_metadataPieceCount(size) == 0) return false;
    if (fetch->size != 0) return size == fetch->size;
    fetch->size = size;
    fetch->pieces.assign(ql_metadataPieceCount(size), Piece{});
    fetch->bytes.assign(size_t(size), 0);
    return true;
}

int64_t ql_metadataFetchNextPiece(ql_metadataFetch* fetch, int64_t now) noexcept {
    for (size_t i = 0; i < fetch->pieces.size(); ++i) {
        Piece& piece = fetch->pieces[i];
        if (piece.isHeld || (piece.askedAt != 0 && now - piece.askedAt < QL_METADATA_REQUEST_TTL_SECS))
            continue;
        piece.askedAt = now;
        return int64_t(i);
    }
    return -1;
}

void ql_metadataFetchForget(ql_metadataFetch* fetch, uint32_t piece) noexcept {
    if (piece < fetch->pieces.size()) fetch->pieces[piece].askedAt = 0;
}

int ql_metadataFetchAddPiece(ql_metadataFetch* fetch, uint32_t piece, const uint8_t* data, size_t len,
                             in_addr from, std::vector<uint8_t>* dictionary,
                             std::vector<in_addr>* culprits) noexcept {
    if (piece >= fetch->pieces.size() || len != fetch->pieceLength(piece)) return QL_METADATA_PIECE_BAD;
    Piece& slot = fetch->pieces[piece];
    if (slot.isHeld || slot.askedAt == 0) return QL_METADATA_PIECE_IGNORED;
    std::memcpy(fetch->bytes.data() + size_t(piece) * QL_METADATA_PIECE_SIZE, data, len);
    slot.isHeld = true;
    slot.from = from;
    if (!std::all_of(fetch->pieces.begin(), fetch->pieces.end(), [](const Piece& p) { return p.isHeld; }))
        return QL_METADATA_PIECE_KEPT;

    uint8_t digest[QL_SHA1_DIGEST_LEN];
    ql_sha1(digest, {{fetch->bytes.data(), fetch->bytes.size()}});
    if (std::memcmp(digest, fetch->hash, sizeof digest) == 0) {
        *dictionary = std::move(fetch->bytes);
        fetch->bytes.clear();
        return QL_METADATA_COMPLETE;
    }
    culprits->clear();
    for (const Piece& p : fetch->pieces)
        if (std::none_of(culprits->begin(), culprits->end(),
                         [&](const in_addr& a) { return a.s_addr == p.from.s_addr; }))
            culprits->push_back(p.from);
    fetch->size = 0;
    fetch->pieces.clear();
    fetch->bytes.clear();
    return QL_METADATA_CORRUPT;
}

float ql_metadataFetchProgress(const ql_metadataFetch* fetch) noexcept {
    if (fetch->pieces.empty()) return 0.0f;
    const auto held =
        std::count_if(fetch->pieces.begin(), fetch->pieces.end(), [](const Piece& p) { return p.isHeld; });
    return float(held) / float(fetch->pieces.size());
}
