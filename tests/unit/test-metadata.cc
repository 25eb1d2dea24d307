#include "libquenlit/metadata.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/crypto.h"

namespace {

in_addr addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a;
}

std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

// A dictionary of `size` bytes and its hash.
struct Dictionary {
    explicit Dictionary(size_t size) : bytes(size) {
        for (size_t i = 0; i < size; ++i)
            bytes[i] = uint8_t(i * 31 + 7);
        ql_sha1(hash, {{bytes.data(), bytes.size()}});
    }
    const uint8_t* piece(uint32_t i) const { return bytes.data() + size_t(i) * QL_METADATA_PIECE_SIZE; }
    size_t pieceLength(uint32_t i) const {
        return std::min(QL_METADATA_PIECE_SIZE, bytes.size() - size_t(i) * QL_METADATA_PIECE_SIZE);
    }
    std::vector<uint8_t> bytes;
    uint8_t hash[20];
};

TEST(MetadataMessage, ReadsAndWritesTheThreeKinds) {
    EXPECT_EQ(ql_metadataRequestMessage(3), "d8:msg_typei0e5:piecei3ee");
    EXPECT_EQ(ql_metadataRejectMessage(0), "d8:msg_typei2e5:piecei0ee");
    const std::string data = ql_metadataDataMessage(1, 20000, "abc");
    EXPECT_EQ(data, "d8:msg_typei1e5:piecei1e10:total_sizei20000eeabc");

    ql_metadataMessage m{};
    const std::vector<uint8_t> body = bytesOf(data);
    ASSERT_TRUE(ql_metadataParseMessage(body.data(), body.size(), &m));
    EXPECT_EQ(m.type, QL_METADATA_MSG_DATA);
    EXPECT_EQ(m.piece, 1u);
    EXPECT_EQ(m.totalSize, 20000);
    ASSERT_EQ(m.dataLen, 3u);
    EXPECT_EQ(std::memcmp(m.data, "abc", 3), 0);

    struct Case {
        const char* body;
        bool valid;
    };
    const Case cases[] = {
        {"d8:msg_typei0e5:piecei0ee", true},
        {"d8:msg_typei2e5:piecei7ee", true},
        {"d8:msg_typei3e5:piecei0ee", false},  // no such kind
        {"d8:msg_typei-1e5:piecei0ee", false},
        {"d8:msg_typei0e5:piecei-1ee", false},          // a negative piece
        {"d8:msg_typei0e5:piecei2147483648ee", false},  // beyond 31 bits
        {"d5:piecei0ee", false},                        // no kind
        {"d8:msg_typei0ee", false},                     // no piece
        {"d8:msg_type1:05:piecei0ee", false},           // a kind that is no integer
        {"li0ei0ee", false},
        {"d8:msg_typei0e5:piecei0e", false},  // cut short
        {"", false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> b = bytesOf(c.body);
        EXPECT_EQ(ql_metadataParseMessage(b.data(), b.size(), &m), c.valid) << c.body;
    }
}

TEST(MetadataFetch, SizesOutOfBoundsAreNotBelieved) {
    const Dictionary d(100);
    ql_metadataFetch* fetch = ql_metadataFetchNew(d.hash);
    EXPECT_FALSE(ql_metadataFetchSetSize(fetch, 0));
    EXPECT_FALSE(ql_metadataFetchSetSize(fetch, -5));
    EXPECT_FALSE(ql_metadataFetchSetSize(fetch, QL_METADATA_MAX_SIZE + 1));
    EXPECT_FALSE(ql_metadataFetchSetSize(fetch, int64_t(1) << 40));
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 100), -1);  // no size: nothing to ask
    EXPECT_TRUE(ql_metadataFetchSetSize(fetch, 100));
    // Another size names another dictionary: not from that peer.
    EXPECT_FALSE(ql_metadataFetchSetSize(fetch, 101));
    EXPECT_TRUE(ql_metadataFetchSetSize(fetch, 100));
    EXPECT_EQ(ql_metadataPieceCount(QL_METADATA_MAX_SIZE),
              uint32_t(QL_METADATA_MAX_SIZE / QL_METADATA_PIECE_SIZE));
    ql_metadataFetchFree(fetch);
}

TEST(MetadataFetch, PiecesAreHandedOutOnceAndAgainAfterTheirTime) {
    const Dictionary d(2 * QL_METADATA_PIECE_SIZE + 100);
    ql_metadataFetch* fetch = ql_metadataFetchNew(d.hash);
    ASSERT_TRUE(ql_metadataFetchSetSize(fetch, int64_t(d.bytes.size())));
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 1000), 0);
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 1000), 1);
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 1000), 2);
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 1001), -1);
    // A piece that never came goes to another peer after its time; a rejected one at once.
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 1000 + QL_METADATA_REQUEST_TTL_SECS), 0);
    ql_metadataFetchForget(fetch, 2);
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 1000 + QL_METADATA_REQUEST_TTL_SECS), 1);
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 1000 + QL_METADATA_REQUEST_TTL_SECS), 2);
    ql_metadataFetchFree(fetch);
}

TEST(MetadataFetch, BadPiecesAreRefusedAndTheWholeIsChecked) {
    const Dictionary d(QL_METADATA_PIECE_SIZE + 500);
    std::vector<uint8_t> out;
    std::vector<in_addr> culprits;
    ql_metadataFetch* fetch = ql_metadataFetchNew(d.hash);
    ASSERT_TRUE(ql_metadataFetchSetSize(fetch, int64_t(d.bytes.size())));
    const in_addr a = addr("127.0.0.2"), b = addr("127.0.0.3");

    // Not asked for yet: dropped.
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 0, d.piece(0), d.pieceLength(0), a, &out, &culprits),
              QL_METADATA_PIECE_IGNORED);
    ASSERT_EQ(ql_metadataFetchNextPiece(fetch, 1), 0);
    ASSERT_EQ(ql_metadataFetchNextPiece(fetch, 1), 1);
    // Wrong length, or an index beyond the dictionary.
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 0, d.piece(0), 100, a, &out, &culprits), QL_METADATA_PIECE_BAD);
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 1, d.piece(1), QL_METADATA_PIECE_SIZE, a, &out, &culprits),
              QL_METADATA_PIECE_BAD);
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 2, d.piece(0), 10, a, &out, &culprits), QL_METADATA_PIECE_BAD);
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 0, d.piece(0), d.pieceLength(0), a, &out, &culprits),
              QL_METADATA_PIECE_KEPT);
    EXPECT_FLOAT_EQ(ql_metadataFetchProgress(fetch), 0.5f);
    // Held already: dropped.
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 0, d.piece(0), d.pieceLength(0), b, &out, &culprits),
              QL_METADATA_PIECE_IGNORED);

    // A last piece that spoils the hash: all of it goes, and so does the size; both senders are named.
    std::vector<uint8_t> spoiled(d.piece(1), d.piece(1) + d.pieceLength(1));
    spoiled[3] ^= 1;
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 1, spoiled.data(), spoiled.size(), b, &out, &culprits),
              QL_METADATA_CORRUPT);
    ASSERT_EQ(culprits.size(), 2u);
    EXPECT_EQ(culprits[0].s_addr, a.s_addr);
    EXPECT_EQ(culprits[1].s_addr, b.s_addr);
    EXPECT_TRUE(out.empty());
    EXPECT_FLOAT_EQ(ql_metadataFetchProgress(fetch), 0.0f);
    EXPECT_EQ(ql_metadataFetchNextPiece(fetch, 2), -1);

    // Honest peers start it over; the whole that matches is handed over.
    ASSERT_TRUE(ql_metadataFetchSetSize(fetch, int64_t(d.bytes.size())));
    for (uint32_t i = 0; i < 2; ++i)
        ASSERT_EQ(ql_metadataFetchNextPiece(fetch, 3), int64_t(i));
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 1, d.piece(1), d.pieceLength(1), a, &out, &culprits),
              QL_METADATA_PIECE_KEPT);
    EXPECT_EQ(ql_metadataFetchAddPiece(fetch, 0, d.piece(0), d.pieceLength(0), a, &out, &culprits),
              QL_METADATA_COMPLETE);
    EXPECT_EQ(out, d.bytes);
    ql_metadataFetchFree(fetch);
}

}  // namespace
