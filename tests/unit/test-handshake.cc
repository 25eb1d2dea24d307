#include "libquenlit/handshake.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/crypto.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/net.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/session.h"
#include "support/event-session.h"
#include "support/handshake-swarm.h"

using namespace quenlit_test;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes bytesOf(const char* text) {
    return Bytes(text, text + strlen(text));
}

const Bytes kHash =
    bytesOf("\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x01\x02\x03\x04\x05");
const Bytes kOtherHash = bytesOf("abcdefghijklmnopqrst");
const Bytes kOurId = bytesOf("-QL140Z-ourpeeridxyz");
const Bytes kPeerId = bytesOf("-LT2080-theirpeerid0");

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes u32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
Bytes u16(uint16_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}

Bytes sha1(const char* name, const Bytes& data) {
    Bytes digest(QL_SHA1_DIGEST_LEN);
    ql_sha1(digest.data(), {{reinterpret_cast<const uint8_t*>(name), 4}, {data.data(), data.size()}});
    return digest;
}

Bytes xorOf(Bytes a, const Bytes& b) {
    for (size_t i = 0; i < a.size(); ++i)
        a[i] ^= b[i];
    return a;
}

Bytes handshakeBytes(const Bytes& hash, const Bytes& peerId, bool withLtep = true, bool withDht = false) {
    Bytes reserved(8, 0);
    if (withLtep) reserved[5] = 0x10;
    if (withDht) reserved[7] = 0x01;
    return Bytes{19} + bytesOf("BitTorrent protocol") + reserved + hash + peerId;
}

// The 768-bit prime of MSE, plus or minus a small number.
Bytes primePlus(int delta) {
    const uint8_t prime[QL_KEY_LEN] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
        0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
        0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
        0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
        0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
        0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63,
    };
    Bytes p(prime, prime + QL_KEY_LEN);
    p.back() = uint8_t(p.back() + delta);  // the last byte is 0x63: no carry for small deltas
    return p;
}

Bytes number(uint8_t v) {
    Bytes n(QL_KEY_LEN, 0);
    n.back() = v;
    return n;
}

// The test's side of MSE, with its own crypto state.
struct MsePeer {
    ql_crypto* crypto;
    Bytes secret;

    explicit MsePeer(bool isIncoming) : crypto(ql_cryptoNew(kHash.data(), isIncoming)) {}
    ~MsePeer() { ql_cryptoFree(crypto); }

    Bytes publicKey() const {
        int len = 0;
        const uint8_t* key = ql_cryptoGetMyPublicKey(crypto, &len);
        return Bytes(key, key + len);
    }
    void computeSecret(const Bytes& theirKey) {
        const uint8_t* s = ql_cryptoComputeSecret(crypto, theirKey.data());
        ASSERT_NE(s, nullptr);
        secret.assign(s, s + QL_KEY_LEN);
    }
    Bytes encrypt(Bytes b) {
        ql_cryptoEncryptInPlace(crypto, b.size(), b.data());
        return b;
    }
    Bytes decrypt(Bytes b) {
        ql_cryptoDecryptInPlace(crypto, b.size(), b.data());
        return b;
    }
    // Reads from `peer` until the bytes read end with `pattern`; false if it does not come
    // within `limit` bytes.
    static bool skipTo(TestPeer& peer, const Bytes& pattern, size_t limit) {
        Bytes seen;
        while (seen.size() < limit + pattern.size()) {
            const Bytes one = peer.recv(1);
            if (one.empty()) return false;
            seen.push_back(one[0]);
            if (seen.size() >= pattern.size() &&
                std::equal(pattern.begin(), pattern.end(), seen.end() - long(pattern.size())))
                return true;
        }
        return false;
    }
};

class Handshake : public EventSessionTest {
  protected:
    void TearDown() override {
        runInEventThread([&] { swarm.close(); });
        peer.reset();
        EventSessionTest::TearDown();
    }

    // We connect to the test's listener.
    void startOutgoing(int encryptionMode) {
        runInEventThread([&] {
            const in_addr addr = listener.addr();
            const int s = ql_netOpenTCP(session->fdCache, &addr, listener.port());
            ql_peerIo* io = ql_peerIoNewOutgoing(session, &addr, listener.port(), kHash.data(), s);
            ASSERT_NE(io, nullptr);
            swarm.start(io, encryptionMode);
        });
        ++started;
        peer = std::make_unique<TestPeer>(listener.accept());
        ASSERT_GE(peer->fd(), 0);
    }

    // The test connects to a listener of ours.
    void startIncoming(int encryptionMode) {
        peer = std::make_unique<TestPeer>(connectTo(ours.port()));
        ASSERT_GE(peer->fd(), 0);
        pollfd p{ours.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, int(kPatience.count())), 1);
        runInEventThread([&] {
            in_addr addr{};
            uint16_t port = 0;
            const int s = ql_fdSocketAccept(session->fdCache, ours.fd(), &addr, &port);
            ASSERT_GE(s, 0);
            ql_peerIo* io = ql_peerIoNewIncoming(session, &addr, port, s);
            ASSERT_NE(io, nullptr);
            swarm.start(io, encryptionMode);
        });
        ++started;
    }

    // Waits for the end of the handshake started last; true when it ended connected.
    bool outcome() {
        EXPECT_TRUE(waitFor([&] { return swarm.doneCalls() >= started; }));
        EXPECT_EQ(swarm.doneCalls(), started);
        return swarm.isConnected;
    }

    // We are A: answer our Ya as B, up to the point where we have read our IA.
    void answerYa(MsePeer& b, size_t padBLen, const Bytes& yb = {}) {
        const Bytes ya = peer->recv(QL_KEY_LEN);
        ASSERT_EQ(ya.size(), size_t(QL_KEY_LEN));
        b.computeSecret(ya);
        peer->send((yb.empty() ? b.publicKey() : yb) + Bytes(padBLen, 0xAB));
    }
    void readOurCryptoRequest(MsePeer& b) {
        ASSERT_TRUE(MsePeer::skipTo(*peer, sha1("req1", b.secret), 512));
        EXPECT_EQ(peer->recv(20), xorOf(sha1("req2", kHash), sha1("req3", b.secret)));
        ql_cryptoDecryptInit(b.crypto);
        const Bytes head = b.decrypt(peer->recv(8 + 4 + 2 + 2));
        EXPECT_EQ(head, Bytes(8, 0) + u32(QL_CRYPTO_PROVIDE_CRYPTO) + u16(0) + u16(68));
        EXPECT_EQ(b.decrypt(peer->recv(68)), handshakeBytes(kHash, kOurId));
        ql_cryptoEncryptInit(b.crypto);
    }

    // We are B: the test, as A, sends Ya and reads our Yb.
    void sendYa(MsePeer& a, const Bytes& ya = {}) {
        peer->send(ya.empty() ? a.publicKey() : ya);
        if (!ya.empty()) return;
        const Bytes yb = peer->recv(QL_KEY_LEN);
        ASSERT_EQ(yb.size(), size_t(QL_KEY_LEN));
        a.computeSecret(yb);
    }
    Bytes cryptoRequest(MsePeer& a, uint32_t provide, const Bytes& padC, const Bytes& ia) {
        ql_cryptoEncryptInit(a.crypto);
        // One statement each: the keystream must be used in this order.
        const Bytes head = a.encrypt(Bytes(8, 0) + u32(provide) + u16(uint16_t(padC.size())) + padC +
                                     u16(uint16_t(ia.size())));
        const Bytes payload = a.encrypt(ia);
        return sha1("req1", a.secret) + xorOf(sha1("req2", kHash), sha1("req3", a.secret)) + head + payload;
    }
    // Skips our PadB and reads VC, crypto_select and len(PadD); returns crypto_select.
    uint32_t readOurCryptoSelect(MsePeer& a) {
        ql_cryptoDecryptInit(a.crypto);
        const Bytes vc = a.decrypt(Bytes(8, 0));
        EXPECT_TRUE(MsePeer::skipTo(*peer, vc, 512));
        ql_cryptoDecryptInit(a.crypto);
        a.decrypt(vc);
        const Bytes rest = a.decrypt(peer->recv(6));
        EXPECT_EQ(rest.size(), 6u);
        EXPECT_EQ(Bytes(rest.begin() + 4, rest.end()), u16(0));
        return uint32_t(rest[0]) << 24 | uint32_t(rest[1]) << 16 | uint32_t(rest[2]) << 8 | rest[3];
    }

    TestListener listener;  // for outgoing connections
    TestListener ours;      // for incoming ones
    HandshakeSwarm swarm{kHash, kOurId.data()};
    int started = 0;
    std::unique_ptr<TestPeer> peer;
};

// --- outgoing ------------------------------------------------------------------------------

TEST_F(Handshake, ToleratedOutgoingSendsThePlaintextHandshakeAtOnce) {
    startOutgoing(QL_ENCRYPTION_TOLERATED);
    const Bytes ours = peer->recv(68);
    EXPECT_EQ(ours, handshakeBytes(kHash, kOurId));
    EXPECT_EQ(Bytes(ours.begin() + 20, ours.begin() + 28), (Bytes{0, 0, 0, 0, 0, 0x10, 0, 0}));

    peer->send(handshakeBytes(kHash, kPeerId));
    ASSERT_TRUE(outcome());
    EXPECT_EQ(swarm.peerId, kPeerId);
    EXPECT_EQ(swarm.encryption, QL_PEER_ENCRYPTION_NONE);
    EXPECT_TRUE(swarm.supportsLtep);
}

TEST_F(Handshake, OutgoingRefusesAPeerAnsweringForAnotherTorrent) {
    startOutgoing(QL_ENCRYPTION_TOLERATED);
    peer->recv(68);
    peer->send(handshakeBytes(kOtherHash, kPeerId));
    EXPECT_FALSE(outcome());
}

TEST_F(Handshake, OutgoingRefusesAPeerWithOurOwnId) {
    startOutgoing(QL_ENCRYPTION_TOLERATED);
    peer->recv(68);
    peer->send(handshakeBytes(kHash, kOurId));
    EXPECT_FALSE(outcome());
}

TEST_F(Handshake, RequiredOutgoingRefusesAPlaintextAnswer) {
    startOutgoing(QL_ENCRYPTION_REQUIRED);
    ASSERT_EQ(peer->recv(QL_KEY_LEN).size(), size_t(QL_KEY_LEN));
    peer->send(handshakeBytes(kHash, kPeerId));
    EXPECT_FALSE(outcome());
}

struct PadCase {
    const char* name;
    size_t padB;
    uint16_t padD;
    uint32_t select;
    bool isAccepted;
};

void PrintTo(const PadCase& c, std::ostream* os) {
    *os << c.name;
}

class OutgoingMse : public Handshake, public testing::WithParamInterface<PadCase> {};

TEST_P(OutgoingMse, CompletesOrRefuses) {
    const PadCase c = GetParam();
    startOutgoing(QL_ENCRYPTION_PREFERRED);
    MsePeer b(true);
    answerYa(b, c.padB);
    readOurCryptoRequest(b);
    const Bytes select = b.encrypt(Bytes(8, 0) + u32(c.select) + u16(c.padD) + Bytes(c.padD, 0x5A));
    peer->send(select + b.encrypt(handshakeBytes(kHash, kPeerId, false)));
    ASSERT_EQ(outcome(), c.isAccepted);
    if (!c.isAccepted) return;
    EXPECT_EQ(swarm.peerId, kPeerId);
    EXPECT_EQ(swarm.encryption, QL_PEER_ENCRYPTION_RC4);
    EXPECT_FALSE(swarm.supportsLtep);
}

INSTANTIATE_TEST_SUITE_P(
    Pads, OutgoingMse,
    testing::Values(PadCase{"NoPadB", 0, 0, QL_CRYPTO_PROVIDE_CRYPTO, true},
                    PadCase{"PadBOf512", 512, 0, QL_CRYPTO_PROVIDE_CRYPTO, true},
                    PadCase{"PadBOf513", 513, 0, QL_CRYPTO_PROVIDE_CRYPTO, false},
                    PadCase{"PadDOf512", 17, 512, QL_CRYPTO_PROVIDE_CRYPTO, true},
                    PadCase{"PadDOf513", 17, 513, QL_CRYPTO_PROVIDE_CRYPTO, false},
                    // plaintext was not offered; both bits name no method
                    PadCase{"SelectsPlaintext", 17, 0, QL_CRYPTO_PROVIDE_PLAINTEXT, false},
                    PadCase{"SelectsBoth", 17, 0, QL_CRYPTO_PROVIDE_PLAINTEXT | QL_CRYPTO_PROVIDE_CRYPTO,
                            false}),
    [](const auto& info) { return std::string(info.param.name); });

// Diffie-Hellman public values that the library rejects.
struct UnusableKey {
    const char* name;
    Bytes value;
};
void PrintTo(const UnusableKey& key, std::ostream* os) {
    *os << key.name;
}
const UnusableKey kUnusableKeys[] = {{"Zero", number(0)},
                                     {"One", number(1)},
                                     {"PrimeMinusOne", primePlus(-1)},
                                     {"Prime", primePlus(0)},
                                     {"AbovePrime", primePlus(1)}};
std::string keyName(const testing::TestParamInfo<UnusableKey>& info) {
    return info.param.name;
}

class OutgoingBadYb : public Handshake, public testing::WithParamInterface<UnusableKey> {};

TEST_P(OutgoingBadYb, FailsTheHandshake) {
    startOutgoing(QL_ENCRYPTION_PREFERRED);
    MsePeer b(true);
    answerYa(b, 0, GetParam().value);
    EXPECT_FALSE(outcome());
}

INSTANTIATE_TEST_SUITE_P(Values, OutgoingBadYb, testing::ValuesIn(kUnusableKeys), keyName);

TEST_F(Handshake, PreferredOutgoingRetriesInPlaintextWhenThePeerHangsUpOnMse) {
    startOutgoing(QL_ENCRYPTION_PREFERRED);
    ASSERT_EQ(peer->recv(QL_KEY_LEN).size(), size_t(QL_KEY_LEN));
    peer->close();

    TestPeer second(listener.accept());
    ASSERT_GE(second.fd(), 0);
    EXPECT_EQ(second.recv(68), handshakeBytes(kHash, kOurId));
    second.send(handshakeBytes(kHash, kPeerId));
    ASSERT_TRUE(outcome());
    EXPECT_EQ(swarm.encryption, QL_PEER_ENCRYPTION_NONE);
    EXPECT_EQ(swarm.peerId, kPeerId);
}

TEST_F(Handshake, RequiredOutgoingDoesNotRetryInPlaintext) {
    startOutgoing(QL_ENCRYPTION_REQUIRED);
    ASSERT_EQ(peer->recv(QL_KEY_LEN).size(), size_t(QL_KEY_LEN));
    peer->close();
    EXPECT_FALSE(outcome());
    // A retry would have connected before the handshake ended.
    EXPECT_LT(listener.accept(std::chrono::milliseconds(100)), 0);
}

// The DHT bit (reserved byte 7, 0x01): ours says whether we offer our node for the torrent, the
// peer's whether it takes our "port" message. Neither depends on the other.
struct DhtBitCase {
    const char* name;
    bool isIncoming;
    bool offerDht;
    bool peerSetsBit;
};

void PrintTo(const DhtBitCase& c, std::ostream* os) {
    *os << c.name;
}

class DhtBit : public Handshake, public testing::WithParamInterface<DhtBitCase> {};

TEST_P(DhtBit, IsSentAndReadInTheReservedBytes) {
    const DhtBitCase c = GetParam();
    swarm.offerDht = c.offerDht;
    const Bytes theirs = handshakeBytes(kHash, kPeerId, true, c.peerSetsBit);
    if (c.isIncoming) {
        startIncoming(QL_ENCRYPTION_TOLERATED);
        peer->send(theirs);
    } else {
        startOutgoing(QL_ENCRYPTION_TOLERATED);
    }
    const Bytes ours = peer->recv(68);
    EXPECT_EQ(ours, handshakeBytes(kHash, kOurId, true, c.offerDht));
    EXPECT_EQ(Bytes(ours.begin() + 20, ours.begin() + 28),
              (Bytes{0, 0, 0, 0, 0, 0x10, 0, uint8_t(c.offerDht ? 0x01 : 0)}));
    if (!c.isIncoming) peer->send(theirs);
    ASSERT_TRUE(outcome());
    EXPECT_EQ(swarm.supportsDht, c.peerSetsBit);
    EXPECT_TRUE(swarm.supportsLtep);
}

INSTANTIATE_TEST_SUITE_P(Cases, DhtBit,
                         testing::Values(DhtBitCase{"OutgoingOffered", false, true, true},
                                         DhtBitCase{"OutgoingNotOffered", false, false, true},
                                         DhtBitCase{"OutgoingPeerWithout", false, true, false},
                                         DhtBitCase{"IncomingOffered", true, true, true},
                                         DhtBitCase{"IncomingNotOfferedPeerWithout", true, false, false}),
                         [](const testing::TestParamInfo<DhtBitCase>& info) { return info.param.name; });

// --- incoming ------------------------------------------------------------------------------

TEST_F(Handshake, IncomingPlaintextIsAnsweredOnceTheInfoHashIsRead) {
    startIncoming(QL_ENCRYPTION_PREFERRED);
    const Bytes theirs = handshakeBytes(kHash, kPeerId);
    peer->send(Bytes(theirs.begin(), theirs.begin() + 48));
    EXPECT_EQ(peer->recv(68), handshakeBytes(kHash, kOurId));
    peer->send(Bytes(theirs.begin() + 48, theirs.end()));
    ASSERT_TRUE(outcome());
    EXPECT_EQ(swarm.encryption, QL_PEER_ENCRYPTION_NONE);
    EXPECT_EQ(swarm.peerId, kPeerId);
    EXPECT_TRUE(swarm.supportsLtep);
}

TEST_F(Handshake, IncomingPlaintextIsRefusedBeforeAnythingIsSentWhenEncryptionIsRequired) {
    startIncoming(QL_ENCRYPTION_REQUIRED);
    peer->send(handshakeBytes(kHash, kPeerId));
    EXPECT_FALSE(outcome());
    EXPECT_TRUE(peer->recv(1).empty());
}

TEST_F(Handshake, IncomingRefusesUnknownTorrentsAndOurOwnId) {
    startIncoming(QL_ENCRYPTION_TOLERATED);
    peer->send(handshakeBytes(kOtherHash, kPeerId));
    EXPECT_FALSE(outcome());

    startIncoming(QL_ENCRYPTION_TOLERATED);
    peer->send(handshakeBytes(kHash, kOurId));
    EXPECT_FALSE(outcome());
}

struct IncomingCase {
    const char* name;
    int encryptionMode;
    uint32_t provide;
    size_t padC;
    bool handshakeInIA;
    uint32_t expectedSelect;  // 0: refused
};

void PrintTo(const IncomingCase& c, std::ostream* os) {
    *os << c.name;
}

class IncomingMse : public Handshake, public testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingMse, SelectsOrRefuses) {
    const IncomingCase c = GetParam();
    startIncoming(c.encryptionMode);
    MsePeer a(false);
    sendYa(a);
    const Bytes theirs = handshakeBytes(kHash, kPeerId);
    peer->send(cryptoRequest(a, c.provide, Bytes(c.padC, 0x3C), c.handshakeInIA ? theirs : Bytes{}));
    if (c.expectedSelect == 0) {
        EXPECT_FALSE(outcome());
        return;
    }
    const uint32_t select = readOurCryptoSelect(a);
    EXPECT_EQ(select, c.expectedSelect);
    const bool isRc4 = select == QL_CRYPTO_PROVIDE_CRYPTO;
    if (!c.handshakeInIA) peer->send(isRc4 ? a.encrypt(theirs) : theirs);
    const Bytes ours = peer->recv(68);
    EXPECT_EQ(isRc4 ? a.decrypt(ours) : ours, handshakeBytes(kHash, kOurId));
    ASSERT_TRUE(outcome());
    EXPECT_EQ(swarm.encryption, isRc4 ? QL_PEER_ENCRYPTION_RC4 : QL_PEER_ENCRYPTION_NONE);
    EXPECT_EQ(swarm.peerId, kPeerId);
    EXPECT_TRUE(swarm.supportsLtep);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IncomingMse,
    testing::Values(IncomingCase{"PreferredSelectsRc4", QL_ENCRYPTION_PREFERRED, 3, 0, true, 2},
                    IncomingCase{"ToleratedSelectsPlaintext", QL_ENCRYPTION_TOLERATED, 3, 0, true, 1},
                    IncomingCase{"PlaintextAfterAnEmptyIA", QL_ENCRYPTION_TOLERATED, 3, 0, false, 1},
                    IncomingCase{"Rc4AfterAnEmptyIA", QL_ENCRYPTION_REQUIRED, 2, 0, false, 2},
                    IncomingCase{"PreferredTakesPlaintextIfThatIsAll", QL_ENCRYPTION_PREFERRED, 1, 0, true,
                                 1},
                    IncomingCase{"RequiredRefusesPlaintextOnly", QL_ENCRYPTION_REQUIRED, 1, 0, true, 0},
                    IncomingCase{"PadCOf512", QL_ENCRYPTION_PREFERRED, 2, 512, true, 2},
                    IncomingCase{"PadCOf513", QL_ENCRYPTION_PREFERRED, 2, 513, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handshake, IncomingMseFindsTheHashAfterAPadAFullOfFalseStarts) {
    startIncoming(QL_ENCRYPTION_PREFERRED);
    MsePeer a(false);
    sendYa(a);
    const Bytes req1 = sha1("req1", a.secret);
    // The first byte of the pattern, and a start of it cut short, inside PadA. The byte after
    // the cut differs from the pattern's last one: the secret is random, and with its own
    // last byte the cut start would be the whole pattern once in 256 runs.
    const Bytes padA = Bytes(7, uint8_t(req1[0] ^ 1)) + Bytes{req1[0]} +
                       Bytes(req1.begin(), req1.begin() + 19) + Bytes{uint8_t(req1[19] ^ 1)} +
                       Bytes{req1[0], req1[0]};
    peer->send(padA + cryptoRequest(a, 2, {}, handshakeBytes(kHash, kPeerId)));
    EXPECT_EQ(readOurCryptoSelect(a), QL_CRYPTO_PROVIDE_CRYPTO);
    ASSERT_TRUE(outcome());
    EXPECT_EQ(swarm.encryption, QL_PEER_ENCRYPTION_RC4);
}

// PadA is at most 512 bytes: past that, the search for the hash behind it gives up.
TEST_F(Handshake, IncomingMseTakesAPadAOf512AndRefusesOneOf513) {
    for (const auto& [padLen, isAccepted] : {std::pair{512, true}, std::pair{513, false}}) {
        startIncoming(QL_ENCRYPTION_PREFERRED);
        MsePeer a(false);
        sendYa(a);
        peer->send(Bytes(size_t(padLen), 0xAB) + cryptoRequest(a, 2, {}, handshakeBytes(kHash, kPeerId)));
        if (isAccepted) {
            EXPECT_EQ(readOurCryptoSelect(a), QL_CRYPTO_PROVIDE_CRYPTO);
        }
        EXPECT_EQ(outcome(), isAccepted) << "PadA of " << padLen;
    }
}

// Once in 256 connections an encrypted peer's Ya starts with 19, the first byte of a
// plaintext handshake; it is still an encrypted handshake, answered with our Yb.
TEST_F(Handshake, IncomingYaStartingWithNineteenIsEncrypted) {
    startIncoming(QL_ENCRYPTION_PREFERRED);
    MsePeer a(false);
    Bytes ya = a.publicKey();
    ya[0] = 19;  // the length of "BitTorrent protocol"
    sendYa(a, ya);
    EXPECT_EQ(peer->recv(QL_KEY_LEN).size(), size_t(QL_KEY_LEN));
}

TEST_F(Handshake, IncomingMseRefusesAnInitialPayloadLongerThanAHandshake) {
    startIncoming(QL_ENCRYPTION_PREFERRED);
    MsePeer a(false);
    sendYa(a);
    peer->send(cryptoRequest(a, 2, {}, handshakeBytes(kHash, kPeerId) + Bytes{0}));
    EXPECT_FALSE(outcome());
}

TEST_F(Handshake, IncomingMseRefusesAnUnknownTorrent) {
    startIncoming(QL_ENCRYPTION_PREFERRED);
    MsePeer a(false);
    sendYa(a);
    ql_cryptoEncryptInit(a.crypto);
    peer->send(sha1("req1", a.secret) + xorOf(sha1("req2", kOtherHash), sha1("req3", a.secret)) +
               a.encrypt(Bytes(8, 0) + u32(2) + u16(0) + u16(0)));
    EXPECT_FALSE(outcome());
}

TEST_F(Handshake, IncomingMseRefusesAKnownSeedOfATorrentWithoutPeerExchange) {
    swarm.refuseSeed = true;
    startIncoming(QL_ENCRYPTION_PREFERRED);
    MsePeer a(false);
    sendYa(a);
    peer->send(cryptoRequest(a, 2, {}, handshakeBytes(kHash, kPeerId)));
    EXPECT_FALSE(outcome());
}

TEST_F(Handshake, IncomingMseRefusesAPayloadForAnotherTorrentOrWithOurId) {
    for (const Bytes& payload : {handshakeBytes(kOtherHash, kPeerId), handshakeBytes(kHash, kOurId)}) {
        startIncoming(QL_ENCRYPTION_PREFERRED);
        MsePeer a(false);
        sendYa(a);
        peer->send(cryptoRequest(a, 2, {}, payload));
        EXPECT_FALSE(outcome());
    }
}

// A peer that sends one byte a second is never silent for the idle timeout, but the whole
// handshake has a deadline. Returns whether the handshake ended (failed) before the peer
// had sent `bytes` in full.
bool trickleUntilDone(TestPeer& peer, HandshakeSwarm& swarm, int started, const Bytes& bytes) {
    for (uint8_t byte : bytes) {
        peer.send({byte});
        if (waitFor([&] { return swarm.doneCalls() >= started; }, std::chrono::seconds(1)))
            return !swarm.isConnected;
    }
    return false;
}

TEST_F(Handshake, IncomingPlaintextSentByteByByteMeetsTheDeadline) {
    startIncoming(QL_ENCRYPTION_PREFERRED);
    EXPECT_TRUE(trickleUntilDone(*peer, swarm, started, handshakeBytes(kHash, kPeerId)));
}

TEST_F(Handshake, IncomingMsePadASentByteByByteMeetsTheDeadline) {
    startIncoming(QL_ENCRYPTION_PREFERRED);
    MsePeer a(false);
    sendYa(a);
    EXPECT_TRUE(trickleUntilDone(*peer, swarm, started, Bytes(60, 0xAB)));
}

class IncomingBadYa : public Handshake, public testing::WithParamInterface<UnusableKey> {};

TEST_P(IncomingBadYa, FailsTheHandshake) {
    startIncoming(QL_ENCRYPTION_PREFERRED);
    MsePeer a(false);
    sendYa(a, GetParam().value);
    EXPECT_FALSE(outcome());
    EXPECT_TRUE(peer->recv(1).empty());
}

INSTANTIATE_TEST_SUITE_P(Values, IncomingBadYa, testing::ValuesIn(kUnusableKeys), keyName);

}  // namespace
