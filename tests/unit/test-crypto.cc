#include "libquenlit/crypto.h"

#include <openssl/bn.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/utils.h"

namespace {

const char* const PRIME_HEX =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF"
    "9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

using Bytes = std::vector<uint8_t>;

struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct BnCtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

struct CryptoDeleter {
    void operator()(ql_crypto* crypto) const { ql_cryptoFree(crypto); }
};
using Crypto = std::unique_ptr<ql_crypto, CryptoDeleter>;

Bn prime() {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, PRIME_HEX);
    return Bn(p);
}

Bn fromBytes(const uint8_t* bytes, size_t len) {
    return Bn(BN_bin2bn(bytes, static_cast<int>(len), nullptr));
}

Bytes toPadded(const BIGNUM* bn) {
    Bytes out(QL_KEY_LEN);
    BN_bn2binpad(bn, out.data(), QL_KEY_LEN);
    return out;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

Bytes myPublicKey(const ql_crypto* crypto) {
    int len = 0;
    const uint8_t* key = ql_cryptoGetMyPublicKey(crypto, &len);
    return Bytes(key, key + len);
}

// A textbook RC4, independent of the library, checked against published vectors below.
Bytes referenceKeystream(const Bytes& key, size_t len) {
    std::array<uint8_t, 256> s;
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    Bytes out(len);
    for (size_t n = 0, i = 0, j = 0; n < len; ++n) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        out[n] = s[(s[i] + s[j]) & 0xFF];
    }
    return out;
}

// The RC4 keystream that follows the discarded bytes for a key name, secret and info hash.
Bytes expectedStream(const char* name, const Bytes& secret, const uint8_t* hash, size_t len) {
    Bytes material = bytesOf(name);
    material.insert(material.end(), secret.begin(), secret.end());
    material.insert(material.end(), hash, hash + QL_SHA1_DIGEST_LEN);
    Bytes key(SHA_DIGEST_LENGTH);
    SHA1(material.data(), material.size(), key.data());
    Bytes stream = referenceKeystream(key, QL_RC4_DISCARD + len);
    return Bytes(stream.begin() + QL_RC4_DISCARD, stream.end());
}

// A peer's side of the key agreement, computed with plain big-number arithmetic:
// its public value 2^x mod P and the secret Y^x mod P for our public value Y.
struct PeerSide {
    Bytes publicKey;
    Bytes secret;
};

PeerSide peerSide(const BIGNUM* x, const Bytes& ourPublicKey) {
    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    Bn p = prime(), g(BN_new()), pub(BN_new()), secret(BN_new());
    BN_set_word(g.get(), 2);
    Bn y = fromBytes(ourPublicKey.data(), ourPublicKey.size());
    BN_mod_exp(pub.get(), g.get(), x, p.get(), ctx.get());
    BN_mod_exp(secret.get(), y.get(), x, p.get(), ctx.get());
    return {toPadded(pub.get()), toPadded(secret.get())};
}

const uint8_t HASH[QL_SHA1_DIGEST_LEN] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                          11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

}  // namespace

TEST(Crypto, Sha1KnownVectors) {
    const std::string million(1000000, 'a');
    const std::string abc = "abc";
    const std::string longer = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    auto part = [](const std::string& s, size_t from, size_t len) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()) + from, len);
    };
    struct Case {
        std::initializer_list<std::span<const uint8_t>> parts;
        const char* hex;
    } cases[] = {
        {{part(abc, 0, 3)}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {{part(abc, 0, 0)}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {{part(longer, 0, longer.size())}, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        // Several parts hash as their concatenation; an empty part in between adds nothing.
        {{part(longer, 0, 7), part(longer, 7, 0), part(longer, 7, longer.size() - 7)},
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {{part(abc, 0, 1), part(abc, 1, 1), part(abc, 2, 1)}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {{part(million, 0, million.size())}, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        uint8_t digest[QL_SHA1_DIGEST_LEN];
        char hex[41];
        ql_sha1(digest, c.parts);
        ql_sha1ToHex(hex, digest);
        EXPECT_STREQ(hex, c.hex);
    }
}

TEST(Crypto, ReferenceRc4MatchesKnownVectors) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipherHex;
    } cases[] = {
        {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
        {"Wiki", "pedia", "1021BF0420"},
        {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
    };
    for (const auto& c : cases) {
        const Bytes plain = bytesOf(c.plain);
        Bytes cipher = referenceKeystream(bytesOf(c.key), plain.size());
        for (size_t i = 0; i < plain.size(); ++i)
            cipher[i] ^= plain[i];
        EXPECT_EQ(cipher, fromHex(c.cipherHex)) << c.key;
    }
}

TEST(Crypto, OneKeyPairPerProcess) {
    Crypto a(ql_cryptoNew(HASH, false)), b(ql_cryptoNew(nullptr, true));
    ASSERT_TRUE(a && b);
    const Bytes y = myPublicKey(a.get());
    ASSERT_EQ(y.size(), size_t(QL_KEY_LEN));
    EXPECT_EQ(myPublicKey(b.get()), y);
    Bn p = prime(), value = fromBytes(y.data(), y.size());
    EXPECT_GT(BN_cmp(value.get(), BN_value_one()), 0);
    EXPECT_LT(BN_cmp(value.get(), p.get()), 0);
}

TEST(Crypto, TorrentHashCanBeSetLater) {
    Crypto crypto(ql_cryptoNew(nullptr, true));
    ASSERT_TRUE(crypto);
    const uint8_t zero[QL_SHA1_DIGEST_LEN] = {};
    EXPECT_FALSE(ql_cryptoHasTorrentHash(crypto.get()));
    EXPECT_EQ(std::memcmp(ql_cryptoGetTorrentHash(crypto.get()), zero, sizeof zero), 0);
    ql_cryptoSetTorrentHash(crypto.get(), HASH);
    EXPECT_TRUE(ql_cryptoHasTorrentHash(crypto.get()));
    EXPECT_EQ(std::memcmp(ql_cryptoGetTorrentHash(crypto.get()), HASH, sizeof HASH), 0);
    ql_cryptoSetTorrentHash(crypto.get(), nullptr);
    EXPECT_FALSE(ql_cryptoHasTorrentHash(crypto.get()));
    EXPECT_EQ(std::memcmp(ql_cryptoGetTorrentHash(crypto.get()), zero, sizeof zero), 0);
}

TEST(Crypto, SharedSecretMatchesThePeers) {
    Crypto crypto(ql_cryptoNew(HASH, false));
    ASSERT_TRUE(crypto);
    Bn x(BN_new());
    ASSERT_TRUE(BN_rand(x.get(), 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
    const PeerSide peer = peerSide(x.get(), myPublicKey(crypto.get()));
    const uint8_t* secret = ql_cryptoComputeSecret(crypto.get(), peer.publicKey.data());
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(Bytes(secret, secret + QL_KEY_LEN), peer.secret);
}

// For each side, the encrypt and decrypt streams start at keystream byte 1025 of the
// key named for that side and direction; each init starts its stream afresh.
TEST(Crypto, StreamsFollowTheDiscardedKeystream) {
    struct Case {
        bool isIncoming;
        const char* encryptName;
        const char* decryptName;
    } cases[] = {{false, "keyA", "keyB"}, {true, "keyB", "keyA"}};
    for (const auto& c : cases) {
        Crypto crypto(ql_cryptoNew(HASH, c.isIncoming));
        ASSERT_TRUE(crypto);
        Bn x(BN_new());
        BN_set_word(x.get(), 12345);
        const PeerSide peer = peerSide(x.get(), myPublicKey(crypto.get()));
        ASSERT_NE(ql_cryptoComputeSecret(crypto.get(), peer.publicKey.data()), nullptr);
        const size_t len = 300;
        const Bytes zeros(len);
        for (int round = 0; round < 2; ++round) {
            Bytes out(len);
            ql_cryptoEncryptInit(crypto.get());
            ql_cryptoEncrypt(crypto.get(), len, zeros.data(), out.data());
            EXPECT_EQ(out, expectedStream(c.encryptName, peer.secret, HASH, len)) << c.isIncoming;
            ql_cryptoDecryptInit(crypto.get());
            ql_cryptoDecrypt(crypto.get(), len, zeros.data(), out.data());
            EXPECT_EQ(out, expectedStream(c.decryptName, peer.secret, HASH, len)) << c.isIncoming;
        }
    }
}

// A long stream handed over in pieces of every awkward size (below, at and across the
// eight-byte words the cipher works in, and a whole piece message) gives the same bytes as
// the textbook keystream over the whole: in place and into another buffer, over a
// plaintext that is not all zeros, and long enough that j lands on i + 1 many times.
TEST(Crypto, StreamsInPiecesMatchTheWholeKeystream) {
    Crypto crypto(ql_cryptoNew(HASH, false));
    ASSERT_TRUE(crypto);
    Bn x(BN_new());
    BN_set_word(x.get(), 54321);
    const PeerSide peer = peerSide(x.get(), myPublicKey(crypto.get()));
    ASSERT_NE(ql_cryptoComputeSecret(crypto.get(), peer.publicKey.data()), nullptr);
    const size_t pieces[] = {0, 1, 7, 8, 9, 15, 16, 17, 3, 255, 256, 13, 16384, 13, 16384, 1000, 5};
    size_t total = 0;
    for (size_t len : pieces)
        total += len;
    Bytes plain(total);
    for (size_t n = 0; n < total; ++n)
        plain[n] = static_cast<uint8_t>(n * 31 + 7);
    const Bytes keystream = expectedStream("keyA", peer.secret, HASH, total);
    Bytes expected(total);
    for (size_t n = 0; n < total; ++n)
        expected[n] = plain[n] ^ keystream[n];
    for (bool inPlace : {true, false}) {
        ql_cryptoEncryptInit(crypto.get());
        Bytes out = inPlace ? plain : Bytes(total);
        size_t at = 0;
        for (size_t len : pieces) {
            if (inPlace)
                ql_cryptoEncryptInPlace(crypto.get(), len, out.data() + at);
            else
                ql_cryptoEncrypt(crypto.get(), len, plain.data() + at, out.data() + at);
            at += len;
        }
        EXPECT_EQ(out, expected) << inPlace;
    }
}

// A bulk download is deciphered with keystream made ahead on other threads. Several megabytes
// handed over in pieces of many sizes, with pauses that let the keystream be made, give
// the textbook bytes throughout; keying the stream afresh midway drops what was made for
// the old key; and connections freed while their keystream is being made free cleanly.
TEST(Crypto, KeystreamMadeAheadMatchesTheWholeKeystream) {
    Bn x(BN_new());
    BN_set_word(x.get(), 98765);
    const size_t total = size_t{6} << 20;
    const size_t pieces[] = {16397, 1, 262144, 13, 700000, 16384, 5, 1 << 20};
    Bytes plain(total);
    for (size_t n = 0; n < total; ++n)
        plain[n] = static_cast<uint8_t>(n * 131 + 3);
    std::vector<Crypto> connections;
    for (int c = 0; c < 6; ++c) {
        connections.emplace_back(ql_cryptoNew(HASH, false));
        ASSERT_TRUE(connections.back());
    }
    const PeerSide peer = peerSide(x.get(), myPublicKey(connections[0].get()));
    for (auto& crypto : connections)
        ASSERT_NE(ql_cryptoComputeSecret(crypto.get(), peer.publicKey.data()), nullptr);
    const Bytes keystream = expectedStream("keyB", peer.secret, HASH, total);
    const size_t rekeyAt = total / 2;
    for (size_t c = 0; c < connections.size(); ++c) {
        ql_crypto* crypto = connections[c].get();
        ql_cryptoDecryptInit(crypto);
        Bytes out(total);
        size_t at = 0;
        for (size_t round = 0; at < total; ++round) {
            const size_t len = std::min(pieces[(round + c) % std::size(pieces)], total - at);
            if (at < rekeyAt && at + len > rekeyAt) {
                // Keyed afresh: the bytes from here on start the keystream over.
                ql_cryptoDecrypt(crypto, rekeyAt - at, plain.data() + at, out.data() + at);
                ql_cryptoDecryptInit(crypto);
                ql_cryptoDecrypt(crypto, at + len - rekeyAt, plain.data() + rekeyAt, out.data() + rekeyAt);
            } else {
                ql_cryptoDecrypt(crypto, len, plain.data() + at, out.data() + at);
            }
            at += len;
            if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        size_t wrong = 0;
        for (size_t n = 0; n < total; ++n) {
            const uint8_t key = n < rekeyAt ? keystream[n] : keystream[n - rekeyAt];
            wrong += out[n] != (plain[n] ^ key);
        }
        EXPECT_EQ(wrong, 0u) << "connection " << c;
        // Half of them go while their streams may still be being refilled.
        if (c % 2 == 1) connections[c].reset();
    }
}

TEST(Crypto, SecretWithLeadingZeroKeepsAllBytes) {
    Crypto crypto(ql_cryptoNew(HASH, false));
    ASSERT_TRUE(crypto);
    // Walk the peer's private value x = 2, 3, ... until Y^x mod P is short. About one in
    // 256 is; the bound makes a miss all but impossible.
    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    const Bytes y = myPublicKey(crypto.get());
    Bn p = prime(), yValue = fromBytes(y.data(), y.size());
    Bn peerPublic(BN_new()), secret(BN_new());
    BN_set_word(peerPublic.get(), 2);
    BN_copy(secret.get(), yValue.get());
    bool found = false;
    for (int x = 2; x < 50000 && !found; ++x) {
        BN_mod_add(peerPublic.get(), peerPublic.get(), peerPublic.get(), p.get(), ctx.get());
        BN_mod_mul(secret.get(), secret.get(), yValue.get(), p.get(), ctx.get());
        found = BN_num_bytes(secret.get()) < QL_KEY_LEN;
    }
    ASSERT_TRUE(found);
    const Bytes expected = toPadded(secret.get());
    ASSERT_EQ(expected[0], 0);
    const uint8_t* computed = ql_cryptoComputeSecret(crypto.get(), toPadded(peerPublic.get()).data());
    ASSERT_NE(computed, nullptr);
    EXPECT_EQ(Bytes(computed, computed + QL_KEY_LEN), expected);

    const size_t len = 64;
    Bytes out(len);
    ql_cryptoEncryptInit(crypto.get());
    ql_cryptoEncryptInPlace(crypto.get(), len, out.data());
    EXPECT_EQ(out, expectedStream("keyA", expected, HASH, len));
}

TEST(Crypto, RejectsUnusablePeerValues) {
    Crypto crypto(ql_cryptoNew(HASH, false));
    ASSERT_TRUE(crypto);
    Bn p = prime(), value(BN_new());
    std::vector<Bytes> bad;
    for (unsigned long v : {0UL, 1UL}) {
        BN_set_word(value.get(), v);
        bad.push_back(toPadded(value.get()));
    }
    for (int delta : {-1, 0, 1}) {
        BN_copy(value.get(), p.get());
        if (delta < 0) BN_sub_word(value.get(), 1);
        if (delta > 0) BN_add_word(value.get(), 1);
        bad.push_back(toPadded(value.get()));
    }
    bad.push_back(Bytes(QL_KEY_LEN, 0xFF));
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(ql_cryptoComputeSecret(crypto.get(), bad[i].data()), nullptr) << i;

    BN_set_word(value.get(), 2);
    EXPECT_NE(ql_cryptoComputeSecret(crypto.get(), toPadded(value.get()).data()), nullptr);
}

TEST(Crypto, InitiatorAndReceiverUnderstandEachOther) {
    Crypto initiator(ql_cryptoNew(HASH, false)), receiver(ql_cryptoNew(nullptr, true));
    ASSERT_TRUE(initiator && receiver);
    ql_cryptoSetTorrentHash(receiver.get(), HASH);
    // Both objects share the process key pair, so one peer value gives both the same secret.
    Bn x(BN_new());
    ASSERT_TRUE(BN_rand(x.get(), 160, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
    const PeerSide peer = peerSide(x.get(), myPublicKey(initiator.get()));
    ASSERT_NE(ql_cryptoComputeSecret(initiator.get(), peer.publicKey.data()), nullptr);
    ASSERT_NE(ql_cryptoComputeSecret(receiver.get(), peer.publicKey.data()), nullptr);
    for (ql_crypto* c : {initiator.get(), receiver.get()}) {
        ql_cryptoEncryptInit(c);
        ql_cryptoDecryptInit(c);
    }
    const Bytes message = bytesOf(
        "\x13"
        "BitTorrent protocol and then some payload");
    struct Direction {
        ql_crypto* from;
        ql_crypto* to;
    } directions[] = {{initiator.get(), receiver.get()}, {receiver.get(), initiator.get()}};
    for (const auto& d : directions) {
        Bytes wire(message.size());
        ql_cryptoEncrypt(d.from, message.size(), message.data(), wire.data());
        EXPECT_NE(wire, message);
        ql_cryptoDecryptInPlace(d.to, wire.size(), wire.data());
        EXPECT_EQ(wire, message);
    }
}

TEST(Crypto, RandIntStaysInRange) {
    EXPECT_EQ(ql_cryptoRandInt(1), 0);
    EXPECT_EQ(ql_cryptoRandInt(0), 0);
    int lowest = 512, highest = -1;
    for (int i = 0; i < 20000; ++i) {
        const int r = ql_cryptoRandInt(512);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 512);
        lowest = std::min(lowest, r);
        highest = std::max(highest, r);
    }
    // 20000 draws cover both ends of the range.
    EXPECT_LT(lowest, 8);
    EXPECT_GT(highest, 503);
}

TEST(Crypto, RandBufFillsTheBuffer) {
    Bytes a(64), b(64);
    ql_cryptoRandBuf(a.data(), a.size());
    ql_cryptoRandBuf(b.data(), b.size());
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(64));
}
