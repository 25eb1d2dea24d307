// A torrent's info dictionary as peers trade it with the "ut_metadata" extended message: the
// message bodies, and the fetch of the dictionary for a torrent that has no metainfo yet
// (one started from a magnet link), piece by piece from whichever peers offer it.
//
// A fetch knows the info hash and, once a peer has told it, the dictionary's size; it hands
// out the pieces still missing, one peer at a time per piece, takes the pieces peers send,
// and once it holds them all checks their SHA-1 against the hash: a dictionary that does not
// match is thrown away and the fetch starts over, naming the peers that sent it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ql_metadataFetch;

// Our id for ut_metadata messages, and the message's name in the handshakes' "m".
constexpr uint8_t QL_LTEP_UT_METADATA = 2;
constexpr const char* QL_LTEP_UT_METADATA_NAME = "ut_metadata";

// The dictionary travels in pieces of this size, the last one shorter.
constexpr size_t QL_METADATA_PIECE_SIZE = 16384;
// A size a peer gives above this is not believed: no torrent we could hold needs more, and
// taking it would let a peer make us hold that much memory.
constexpr int64_t QL_METADATA_MAX_SIZE = 4 << 20;
// A piece asked of a peer that has not come after this long may be asked of another.
constexpr int QL_METADATA_REQUEST_TTL_SECS = 15;

// msg_type of a ut_metadata message.
constexpr int QL_METADATA_MSG_REQUEST = 0;
constexpr int QL_METADATA_MSG_DATA = 1;
constexpr int QL_METADATA_MSG_REJECT = 2;

// A ut_metadata message as read. `data` points into the body read and is set for data
// messages only.
struct ql_metadataMessage {
    int type;  // QL_METADATA_MSG_*
    uint32_t piece;
    int64_t totalSize;  // "total_size" of a data message, -1 when absent
    const uint8_t* data;
    size_t dataLen;
};

// Reads a ut_metadata body: a bencoded dictionary with an integer "msg_type" (0, 1 or 2) and
// "piece" (0 to 2^31-1), followed for a data message by the piece's bytes. Returns false for
// anything else. Any thread.
bool ql_metadataParseMessage(const uint8_t* body, size_t len, ql_metadataMessage* out) noexcept;

// The body of a request or reject of `piece`, or of a data message carrying `data` (with
// "total_size" `totalSize`). Any thread.
std::string ql_metadataRequestMessage(uint32_t piece) noexcept;
std::string ql_metadataRejectMessage(uint32_t piece) noexcept;
std::string ql_metadataDataMessage(uint32_t piece, int64_t totalSize, std::string_view data) noexcept;

// Pieces of a dictionary of `size` bytes: 0 for a size out of range. Any thread.
uint32_t ql_metadataPieceCount(int64_t size) noexcept;

// A fetch for the torrent of `hash` (20 bytes); the caller frees it with ql_metadataFetchFree
// (null is ignored). The fetch belongs to its torrent: callers hold the session lock.
ql_metadataFetch* ql_metadataFetchNew(const uint8_t* hash) noexcept;
void ql_metadataFetchFree(ql_metadataFetch* fetch) noexcept;

// Takes a peer's "metadata_size". Returns whether pieces may be asked of that peer: the size
// is from 1 to QL_METADATA_MAX_SIZE and the same as the size the fetch already works with
// (the first acceptable size sets it; a different one is another dictionary, not ours).
bool ql_metadataFetchSetSize(ql_metadataFetch* fetch, int64_t size) noexcept;

// The next piece to ask for at `now` (seconds): one not held and not asked for within the
// last QL_METADATA_REQUEST_TTL_SECS, marked as asked for now; -1 when there is none (or no
// size is known yet).
int64_t ql_metadataFetchNextPiece(ql_metadataFetch* fetch, int64_t now) noexcept;

// A peer will not send `piece` (a reject, or the peer left): it may be asked of others.
void ql_metadataFetchForget(ql_metadataFetch* fetch, uint32_t piece) noexcept;

// What ql_metadataFetchAddPiece made of a piece.
constexpr int QL_METADATA_PIECE_KEPT = 0;     // taken; more are missing
constexpr int QL_METADATA_PIECE_IGNORED = 1;  // not asked for, or held already: dropped
constexpr int QL_METADATA_PIECE_BAD = 2;      // an index or length that does not fit the size
constexpr int QL_METADATA_COMPLETE = 3;       // the last piece: *dictionary holds the checked bytes
constexpr int QL_METADATA_CORRUPT = 4;        // the last piece, and the whole fails its hash

// Adds piece `piece` of `len` bytes sent by the peer at `from`. On QL_METADATA_COMPLETE the
// dictionary moves to *dictionary; on QL_METADATA_CORRUPT the pieces are thrown away (the
// size too, so that honest peers may set it again) and *culprits names every peer that sent
// one of them.
int ql_metadataFetchAddPiece(ql_metadataFetch* fetch, uint32_t piece, const uint8_t* data, size_t len,
                             in_addr from, std::vector<uint8_t>* dictionary,
                             std::vector<in_addr>* culprits) noexcept;

// The share of the dictionary held, 0 to 1 (0 while the size is unknown).
float ql_metadataFetchProgress(const ql_metadataFetch* fetch) noexcept;
