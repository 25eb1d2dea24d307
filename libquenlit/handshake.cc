#include "libquenlit/handshake.h"

#include <event2/buffer.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "libquenlit/client-name.h"
#include "libquenlit/crypto.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/utils.h"

namespace {

constexpr uint8_t PROTOCOL_NAME_LEN = 19;
constexpr char PROTOCOL_NAME[] = "BitTorrent protocol";
constexpr size_t HANDSHAKE_NAME_LEN = 1 + PROTOCOL_NAME_LEN;        // 19, "BitTorrent protocol"
constexpr size_t HANDSHAKE_LEN = HANDSHAKE_NAME_LEN + 8 + 20 + 20;  // + reserved, info hash, peer id
// Reserved byte 5, bit 0x10: the extension protocol.
constexpr int LTEP_BYTE = 5;
constexpr uint8_t LTEP_BIT = 0x10;
// Reserved byte 7, bit 0x01: a DHT node, whose port a "port" message gives.
constexpr int DHT_BYTE = 7;
constexpr uint8_t DHT_BIT = 0x01;

constexpr size_t VC_LEN = 8;
// Our PadA/PadB are shorter than this; a longer PadC/PadD is refused.
constexpr int PAD_MAX = 512;
// The longest initial payload we accept: room for the peer's handshake, which is what it is for.
constexpr uint16_t IA_MAX = HANDSHAKE_LEN;
// The connection's timeout only bounds each silence; this bounds the whole handshake on one
// connection, so that a peer trickling a byte now and then cannot hold a socket for long.
constexpr int HANDSHAKE_DEADLINE_MSEC = 15000;

// Results of parsing the peer's handshake inside the payload stream.
enum ParseResult {
    QL_HANDSHAKE_OK = 0,
    QL_HANDSHAKE_ENCRYPTION_WRONG = 1,
    QL_HANDSHAKE_BAD_TORRENT = 2,
    QL_HANDSHAKE_PEER_IS_SELF = 3,
};

enum State : uint8_t {
    AWAITING_HANDSHAKE = 0,
    AWAITING_PEER_ID = 1,
    AWAITING_YA = 2,
    AWAITING_PAD_A = 3,
    AWAITING_CRYPTO_PROVIDE = 4,
    AWAITING_PAD_C = 5,
    AWAITING_IA = 6,
    AWAITING_PAYLOAD_STREAM = 7,
    AWAITING_YB = 8,
    AWAITING_VC = 9,
    AWAITING_CRYPTO_SELECT = 10,
    AWAITING_PAD_D = 11,
};

const char* stateName(uint8_t state) {
    static const char* const names[] = {
        "awaiting handshake",
        "awaiting peer id",
        "awaiting ya",
        "awaiting pad a",
        "awaiting crypto_provide",
        "awaiting pad c",
        "awaiting ia",
        nullptr,
        "awaiting yb",
        "awaiting vc",
        "awaiting crypto select",
        "awaiting pad d",
    };
    return state < std::size(names) && names[state] != nullptr ? names[state] : "f00!";
}

}  // namespace

struct ql_handshake {
    bool havePeerID = false;
    bool haveSentBitTorrentHandshake = false;
    // Set once our outgoing MSE exchange is through: the peer's handshake then comes enciphered.
    bool isMseDone = false;
    bool isDone = false;
    ql_peerIo* io = nullptr;
    ql_crypto* crypto = nullptr;
    ql_timer* deadline = nullptr;
    const ql_handshakeMediator* mediator = nullptr;
    // The shared secret, kept by the connection's crypto; null until it is computed.
    const uint8_t* mySecret = nullptr;
    uint8_t state = AWAITING_HANDSHAKE;
    int encryptionMode = QL_ENCRYPTION_PREFERRED;
    uint16_t pad_c_len = 0;
    uint16_t pad_d_len = 0;
    uint16_t ia_len = 0;
    // Bytes of PadA or PadB skipped so far in the search for what follows it.
    size_t padSkipped = 0;
    uint32_t crypto_select = 0;
    uint32_t crypto_provide = 0;
    uint8_t myReq1[QL_SHA1_DIGEST_LEN] = {};
    uint8_t peer_id[20] = {};
    ql_handshakeDoneCB doneCB = nullptr;
    void* doneUserData = nullptr;
};

#define hsTrace(hs, ...) ql_dbgTrace(ql_peerIoGetAddrStr((hs)->io), __VA_ARGS__)

static void setState(ql_handshake* hs, uint8_t state) {
    hsTrace(hs, "setting to state [%s]", stateName(state));
    hs->state = state;
}

static void buildHandshake(const ql_handshake* hs, uint8_t* buf) {
    uint8_t* walk = buf;
    *walk++ = PROTOCOL_NAME_LEN;
    memcpy(walk, PROTOCOL_NAME, PROTOCOL_NAME_LEN);
    walk += PROTOCOL_NAME_LEN;
    memset(walk, 0, 8);
    walk[LTEP_BYTE] = LTEP_BIT;
    const uint8_t* hash = ql_cryptoGetTorrentHash(hs->crypto);
    if (hs->mediator->isDhtOffered(hs->mediator->user, hash)) walk[DHT_BYTE] |= DHT_BIT;
    walk += 8;
    memcpy(walk, hash, 20);
    walk += 20;
    memcpy(walk, hs->mediator->peerId, 20);
}

static void sendPlaintextHandshake(ql_handshake* hs) {
    uint8_t msg[HANDSHAKE_LEN];
    buildHandshake(hs, msg);
    ql_peerIoWrite(hs->io, msg, sizeof(msg), false);
    hs->haveSentBitTorrentHandshake = true;
}

static bool isHandshakeStart(const uint8_t* bytes) {
    return bytes[0] == PROTOCOL_NAME_LEN && memcmp(bytes + 1, PROTOCOL_NAME, PROTOCOL_NAME_LEN) == 0;
}

static void applyReservedBits(ql_handshake* hs, const uint8_t* reserved) {
    if (reserved[LTEP_BYTE] & LTEP_BIT) {
        hsTrace(hs, "using ltep");
        ql_peerIoEnableLTEP(hs->io);
    }
    if (reserved[DHT_BYTE] & DHT_BIT) {
        hsTrace(hs, "peer runs a DHT node");
        ql_peerIoEnableDHT(hs->io);
    }
}

static bool isOurPeerId(const ql_handshake* hs, const uint8_t* peerId) {
    return memcmp(peerId, hs->mediator->peerId, 20) == 0;
}

// HASH(name ‖ data) of MSE.
static void mseHash(uint8_t* digest, const char* name, const uint8_t* data, size_t len) {
    ql_sha1(digest, {{reinterpret_cast<const uint8_t*>(name), 4}, {data, len}});
}

// crypto_provide of our outgoing MSE attempt. Tolerated connections start in plaintext and
// never get here, so in practice this is always RC4 only.
static uint32_t cryptoProvide(int encryptionMode) {
    return encryptionMode == QL_ENCRYPTION_TOLERATED ? QL_CRYPTO_PROVIDE_PLAINTEXT | QL_CRYPTO_PROVIDE_CRYPTO
                                                     : QL_CRYPTO_PROVIDE_CRYPTO;
}

// Our choice among what an incoming MSE peer provides, or 0 when nothing suits us.
static uint32_t cryptoSelect(int encryptionMode, uint32_t provided) {
    static const uint32_t tolerated[] = {QL_CRYPTO_PROVIDE_PLAINTEXT, QL_CRYPTO_PROVIDE_CRYPTO, 0};
    static const uint32_t preferred[] = {QL_CRYPTO_PROVIDE_CRYPTO, QL_CRYPTO_PROVIDE_PLAINTEXT, 0};
    static const uint32_t required[] = {QL_CRYPTO_PROVIDE_CRYPTO, 0};
    const uint32_t* choices = encryptionMode == QL_ENCRYPTION_TOLERATED   ? tolerated
                              : encryptionMode == QL_ENCRYPTION_PREFERRED ? preferred
                                                                          : required;
    for (; *choices != 0; ++choices) {
        if (provided & *choices) return *choices;
    }
    return 0;
}

static int finish(ql_handshake* hs, bool isConnected) {
    // A done callback that aborts the handshake it is told about must not end it twice.
    if (hs->isDone) return QL_READ_ERR;
    hs->isDone = true;
    ql_timerFree(&hs->deadline);
    hsTrace(hs, "handshakeDone: %s", isConnected ? "connected" : "aborting");
    ql_peerIoSetCallbacks(hs->io, nullptr, nullptr, nullptr, nullptr);
    const uint8_t* peerId = isConnected && hs->havePeerID ? hs->peer_id : nullptr;
    const bool isKept = hs->doneCB(hs, hs->io, isConnected, peerId, hs->doneUserData);
    delete hs;
    return isKept ? QL_READ_MORE : QL_READ_ERR;
}

// ---------------------------------------------------------------------------------------------
// The plaintext handshake, and the enciphered one after an outgoing MSE exchange.

static int readHandshake(ql_handshake* hs, evbuffer* inbuf) {
    ql_peerIo* io = hs->io;
    hsTrace(hs, "payload: need %d, got %d", 48, int(evbuffer_get_length(inbuf)));
    if (evbuffer_get_length(inbuf) < 48) return QL_READ_MORE;

    uint8_t start[HANDSHAKE_NAME_LEN];
    evbuffer_copyout(inbuf, start, sizeof(start));
    uint8_t pstrlen = start[0];
    // An incoming encrypted peer's Ya starts with 19 once in 256 connections: only the
    // whole protocol name tells a plaintext handshake apart.
    const bool isPlaintextStart =
        ql_peerIoIsIncoming(io) ? isHandshakeStart(start) : pstrlen == PROTOCOL_NAME_LEN;
    if (!hs->isMseDone && isPlaintextStart) {
        ql_peerIoSetEncryption(io, QL_PEER_ENCRYPTION_NONE);
        if (hs->encryptionMode == QL_ENCRYPTION_REQUIRED) {
            hsTrace(hs, "peer is unencrypted, and we're disallowing that");
            return finish(hs, false);
        }
    } else {
        if (!hs->isMseDone) {
            ql_peerIoSetEncryption(io, QL_PEER_ENCRYPTION_RC4);
            if (ql_peerIoIsIncoming(io)) {
                hsTrace(hs, "I think peer is sending us an encrypted handshake...");
                setState(hs, AWAITING_YA);
                return QL_READ_NOW;
            }
        }
        // Enciphered: its first byte says nothing until it is deciphered.
        ql_cryptoDecrypt(hs->crypto, 1, &pstrlen, &pstrlen);
        if (pstrlen != PROTOCOL_NAME_LEN) {
            hsTrace(hs, "I think peer has sent us a corrupt handshake...");
            return finish(hs, false);
        }
    }
    evbuffer_drain(inbuf, 1);

    uint8_t name[PROTOCOL_NAME_LEN];
    ql_peerIoReadBytes(io, inbuf, name, sizeof(name));
    if (memcmp(name, PROTOCOL_NAME, PROTOCOL_NAME_LEN) != 0) return finish(hs, false);

    uint8_t reserved[8];
    ql_peerIoReadBytes(io, inbuf, reserved, sizeof(reserved));
    applyReservedBits(hs, reserved);

    uint8_t hash[20];
    ql_peerIoReadBytes(io, inbuf, hash, sizeof(hash));
    if (!ql_peerIoIsIncoming(io)) {
        if (memcmp(hash, ql_peerIoGetTorrentHash(io), 20) != 0) {
            hsTrace(hs, "peer returned the wrong hash. wtf?");
            return finish(hs, false);
        }
    } else if (!hs->mediator->hasTorrent(hs->mediator->user, hash)) {
        hsTrace(hs, "peer is trying to connect to us for a torrent we don't have.");
        return finish(hs, false);
    } else {
        ql_peerIoSetTorrentHash(io, hash);
    }

    if (!hs->haveSentBitTorrentHandshake) sendPlaintextHandshake(hs);
    setState(hs, AWAITING_PEER_ID);
    return QL_READ_NOW;
}

static int readPeerId(ql_handshake* hs, evbuffer* inbuf) {
    if (evbuffer_get_length(inbuf) < 20) return QL_READ_MORE;
    ql_peerIoReadBytes(hs->io, inbuf, hs->peer_id, 20);
    ql_peerIoSetPeersId(hs->io, hs->peer_id);
    hs->havePeerID = true;
    if (ql_traceIsActive()) {
        char client[128];
        hsTrace(hs, "peer-id is [%s] ... isIncoming is %d",
                ql_clientName(client, sizeof(client), hs->peer_id), int(ql_peerIoIsIncoming(hs->io)));
    }
    const bool isPeerGood = !isOurPeerId(hs, hs->peer_id);
    hsTrace(hs, "isPeerGood == %d", int(isPeerGood));
    return finish(hs, isPeerGood);
}

// ---------------------------------------------------------------------------------------------
// Outgoing MSE: we are A.

// Ya ‖ PadA, or Yb ‖ PadB: our public value and up to 511 random bytes.
static void sendPublicKey(ql_handshake* hs) {
    int len = 0;
    const uint8_t* key = ql_cryptoGetMyPublicKey(hs->crypto, &len);
    uint8_t msg[QL_KEY_LEN + PAD_MAX];
    memcpy(msg, key, size_t(len));
    const int padLen = ql_cryptoRandInt(PAD_MAX);
    ql_cryptoRandBuf(msg + len, size_t(padLen));
    ql_peerIoWrite(hs->io, msg, size_t(len + padLen), false);
}

// Reads the peer's public value and computes the shared secret; false when the value is
// unusable (0, 1, P-1 or not below P), which fails the handshake.
static bool readSecret(ql_handshake* hs, evbuffer* inbuf) {
    uint8_t theirKey[QL_KEY_LEN];
    evbuffer_remove(inbuf, theirKey, sizeof(theirKey));
    hs->mySecret = ql_cryptoComputeSecret(hs->crypto, theirKey);
    if (hs->mySecret == nullptr) {
        hsTrace(hs, "peer sent an unusable Diffie-Hellman value");
        return false;
    }
    return true;
}

static int readYb(ql_handshake* hs, evbuffer* inbuf) {
    ql_peerIo* io = hs->io;
    if (evbuffer_get_length(inbuf) < HANDSHAKE_NAME_LEN) return QL_READ_MORE;

    uint8_t start[HANDSHAKE_NAME_LEN];
    evbuffer_copyout(inbuf, start, sizeof(start));
    const bool isEncrypted = !isHandshakeStart(start);
    hsTrace(hs, "got a %s handshake", isEncrypted ? "encrypted" : "plaintext");
    ql_peerIoSetEncryption(io, isEncrypted ? QL_PEER_ENCRYPTION_RC4 : QL_PEER_ENCRYPTION_NONE);
    if (!isEncrypted) {
        setState(hs, AWAITING_HANDSHAKE);
        return QL_READ_NOW;
    }
    if (evbuffer_get_length(inbuf) < size_t(QL_KEY_LEN)) return QL_READ_MORE;

    if (!readSecret(hs, inbuf)) return finish(hs, false);

    evbuffer* outbuf = evbuffer_new();
    uint8_t digest[QL_SHA1_DIGEST_LEN];
    mseHash(digest, "req1", hs->mySecret, QL_KEY_LEN);
    evbuffer_add(outbuf, digest, sizeof(digest));

    uint8_t req2[QL_SHA1_DIGEST_LEN];
    uint8_t req3[QL_SHA1_DIGEST_LEN];
    mseHash(req2, "req2", ql_cryptoGetTorrentHash(hs->crypto), 20);
    mseHash(req3, "req3", hs->mySecret, QL_KEY_LEN);
    for (size_t i = 0; i < sizeof(req2); ++i)
        digest[i] = req2[i] ^ req3[i];
    evbuffer_add(outbuf, digest, sizeof(digest));

    ql_cryptoEncryptInit(hs->crypto);
    const uint8_t vc[VC_LEN] = {};
    ql_peerIoWriteBytes(io, outbuf, vc, sizeof(vc));
    ql_peerIoWriteUint32(io, outbuf, cryptoProvide(hs->encryptionMode));
    ql_peerIoWriteUint16(io, outbuf, 0);  // no PadC
    uint8_t msg[HANDSHAKE_LEN];
    buildHandshake(hs, msg);
    ql_peerIoWriteUint16(io, outbuf, uint16_t(sizeof(msg)));
    ql_peerIoWriteBytes(io, outbuf, msg, sizeof(msg));
    hs->haveSentBitTorrentHandshake = true;

    setState(hs, AWAITING_VC);
    ql_peerIoWriteBuf(io, outbuf, false);
    evbuffer_free(outbuf);
    return QL_READ_NOW;
}

// The search for the `patternLen` bytes that follow a PadA or PadB: whether the pattern was
// found, or may still come, no further than the longest pad allows. When it was not found,
// drops what was searched, keeping the last bytes, which may be the start of the pattern.
static bool isWithinPad(ql_handshake* hs, evbuffer* inbuf, const evbuffer_ptr& found, size_t patternLen) {
    if (found.pos >= 0) return hs->padSkipped + size_t(found.pos) <= size_t(PAD_MAX);
    const size_t len = evbuffer_get_length(inbuf);
    if (hs->padSkipped + len >= size_t(PAD_MAX) + patternLen) return false;
    if (len >= patternLen) {
        evbuffer_drain(inbuf, len - (patternLen - 1));
        hs->padSkipped += len - (patternLen - 1);
    }
    return true;
}

// Skips PadB up to the enciphered VC. VC is all zero, so enciphered it is the first 8 bytes of
// the peer's keystream: the search looks for those.
static int readVC(ql_handshake* hs, evbuffer* inbuf) {
    uint8_t pattern[VC_LEN] = {};
    ql_cryptoDecryptInit(hs->crypto);
    ql_cryptoDecryptInPlace(hs->crypto, sizeof(pattern), pattern);

    const evbuffer_ptr found =
        evbuffer_search(inbuf, reinterpret_cast<const char*>(pattern), sizeof(pattern), nullptr);
    if (!isWithinPad(hs, inbuf, found, VC_LEN)) {
        hsTrace(hs, "encryption handshake: no VC after the longest PadB");
        return finish(hs, false);
    }
    if (found.pos < 0) {
        hsTrace(hs, "not enough bytes... returning read_more");
        return QL_READ_MORE;
    }
    hsTrace(hs, "got it!");
    evbuffer_drain(inbuf, size_t(found.pos) + VC_LEN);
    // The decrypt stream now stands just behind VC, where the peer's does.
    setState(hs, AWAITING_CRYPTO_SELECT);
    return QL_READ_NOW;
}

static int readCryptoSelect(ql_handshake* hs, evbuffer* inbuf) {
    if (evbuffer_get_length(inbuf) < 4 + 2) return QL_READ_MORE;
    uint32_t select = 0;
    ql_peerIoReadUint32(hs->io, inbuf, &select);
    hs->crypto_select = select;
    hsTrace(hs, "crypto select is %d", int(select));
    // One method, and one we offered: a value with both bits set names no method at all.
    const bool isOneMethod = select == QL_CRYPTO_PROVIDE_PLAINTEXT || select == QL_CRYPTO_PROVIDE_CRYPTO;
    if (!isOneMethod || !(select & cryptoProvide(hs->encryptionMode))) {
        hsTrace(hs, "peer selected an encryption option we didn't provide");
        return finish(hs, false);
    }

    ql_peerIoReadUint16(hs->io, inbuf, &hs->pad_d_len);
    hsTrace(hs, "pad_d_len is %d", int(hs->pad_d_len));
    if (hs->pad_d_len > PAD_MAX) {
        hsTrace(hs, "encryption handshake: pad_d_len is too long");
        return finish(hs, false);
    }
    setState(hs, AWAITING_PAD_D);
    return QL_READ_NOW;
}

static int readPadD(ql_handshake* hs, evbuffer* inbuf) {
    hsTrace(hs, "pad d: need %d, got %d", int(hs->pad_d_len), int(evbuffer_get_length(inbuf)));
    if (evbuffer_get_length(inbuf) < hs->pad_d_len) return QL_READ_MORE;
    ql_peerIoDrain(hs->io, inbuf, hs->pad_d_len);
    ql_peerIoSetEncryption(hs->io, int(hs->crypto_select));
    hs->isMseDone = hs->crypto_select == QL_CRYPTO_PROVIDE_CRYPTO;
    setState(hs, AWAITING_HANDSHAKE);
    return QL_READ_NOW;
}

// ---------------------------------------------------------------------------------------------
// Incoming MSE: we are B.

static int readYa(ql_handshake* hs, evbuffer* inbuf) {
    hsTrace(hs, "in readYa... need %d, have %d", QL_KEY_LEN, int(evbuffer_get_length(inbuf)));
    if (evbuffer_get_length(inbuf) < size_t(QL_KEY_LEN)) return QL_READ_MORE;

    if (!readSecret(hs, inbuf)) return finish(hs, false);
    mseHash(hs->myReq1, "req1", hs->mySecret, QL_KEY_LEN);

    hsTrace(hs, "sending B->A: Diffie Hellman Yb, PadB");
    sendPublicKey(hs);
    setState(hs, AWAITING_PAD_A);
    return QL_READ_NOW;
}

// Skips PadA up to HASH('req1', S).
static int readPadA(ql_handshake* hs, evbuffer* inbuf) {
    hsTrace(hs, "looking to get past pad a... & resync on hash('req',S) ... have %d bytes",
            int(evbuffer_get_length(inbuf)));
    const evbuffer_ptr found =
        evbuffer_search(inbuf, reinterpret_cast<const char*>(hs->myReq1), sizeof(hs->myReq1), nullptr);
    if (!isWithinPad(hs, inbuf, found, sizeof(hs->myReq1))) {
        hsTrace(hs, "encryption handshake: no HASH('req1', S) after the longest PadA");
        return finish(hs, false);
    }
    if (found.pos < 0) {
        hsTrace(hs, "no luck so far..");
        return QL_READ_MORE;
    }
    hsTrace(hs, "found it... looking setting to awaiting_crypto_provide");
    evbuffer_drain(inbuf, size_t(found.pos));
    setState(hs, AWAITING_CRYPTO_PROVIDE);
    return QL_READ_NOW;
}

static int readCryptoProvide(ql_handshake* hs, evbuffer* inbuf) {
    ql_peerIo* io = hs->io;
    if (evbuffer_get_length(inbuf) < 20 + 20 + VC_LEN + 4 + 2) return QL_READ_MORE;

    evbuffer_drain(inbuf, sizeof(hs->myReq1));

    hsTrace(hs, "reading obfuscated torrent hash...");
    uint8_t req2[QL_SHA1_DIGEST_LEN];
    uint8_t req3[QL_SHA1_DIGEST_LEN];
    evbuffer_remove(inbuf, req2, sizeof(req2));
    mseHash(req3, "req3", hs->mySecret, QL_KEY_LEN);
    for (size_t i = 0; i < sizeof(req2); ++i)
        req2[i] ^= req3[i];

    uint8_t infoHash[20];
    const char* name = nullptr;
    if (!hs->mediator->findTorrentFromObfuscatedHash(hs->mediator->user, req2, infoHash, &name)) {
        hsTrace(hs, "can't find that torrent...");
        return finish(hs, false);
    }
    hsTrace(hs, "got INCOMING connection's encrypted handshake for torrent [%s]",
            name != nullptr ? name : "");
    ql_peerIoSetTorrentHash(io, infoHash);

    if (hs->mediator->isRefusedSeed(hs->mediator->user, infoHash, ql_peerIoGetAddress(io, nullptr))) {
        hsTrace(hs, "a peer has tried to reconnect to us!");
        return finish(hs, false);
    }

    ql_cryptoDecryptInit(hs->crypto);
    uint8_t vc[VC_LEN];
    ql_peerIoReadBytes(io, inbuf, vc, sizeof(vc));
    ql_peerIoReadUint32(io, inbuf, &hs->crypto_provide);
    hsTrace(hs, "crypto_provide is %d", int(hs->crypto_provide));
    ql_peerIoReadUint16(io, inbuf, &hs->pad_c_len);
    hsTrace(hs, "padc is %d", int(hs->pad_c_len));
    if (hs->pad_c_len > PAD_MAX) {
        hsTrace(hs, "encryption handshake: pad_c_len is too long");
        return finish(hs, false);
    }
    setState(hs, AWAITING_PAD_C);
    return QL_READ_NOW;
}

static int readPadC(ql_handshake* hs, evbuffer* inbuf) {
    if (evbuffer_get_length(inbuf) < size_t(hs->pad_c_len) + 2) return QL_READ_MORE;
    ql_peerIoDrain(hs->io, inbuf, hs->pad_c_len);
    ql_peerIoReadUint16(hs->io, inbuf, &hs->ia_len);
    hsTrace(hs, "ia_len is %d", int(hs->ia_len));
    if (hs->ia_len > IA_MAX) {
        hsTrace(hs, "encryption handshake: ia_len is too long");
        return finish(hs, false);
    }
    setState(hs, AWAITING_IA);
    return QL_READ_NOW;
}

static int readIA(ql_handshake* hs, evbuffer* inbuf) {
    ql_peerIo* io = hs->io;
    hsTrace(hs, "reading IA... have %d, need %d", int(evbuffer_get_length(inbuf)), int(hs->ia_len));
    if (evbuffer_get_length(inbuf) < hs->ia_len) return QL_READ_MORE;

    ql_cryptoEncryptInit(hs->crypto);
    evbuffer* outbuf = evbuffer_new();
    hsTrace(hs, "sending vc");
    const uint8_t vc[VC_LEN] = {};
    ql_peerIoWriteBytes(io, outbuf, vc, sizeof(vc));

    const uint32_t select = cryptoSelect(hs->encryptionMode, hs->crypto_provide);
    if (select == 0) {
        evbuffer_free(outbuf);
        hsTrace(hs, "peer didn't offer an encryption mode we like.");
        return finish(hs, false);
    }
    hsTrace(hs, "selecting crypto mode '%d'", int(select));
    ql_peerIoWriteUint32(io, outbuf, select);
    hsTrace(hs, "sending pad d");
    ql_peerIoWriteUint16(io, outbuf, 0);

    if (select == QL_CRYPTO_PROVIDE_PLAINTEXT) {
        // IA came enciphered all the same; what follows it is plaintext.
        if (hs->ia_len > 0)
            ql_cryptoDecryptInPlace(hs->crypto, hs->ia_len, evbuffer_pullup(inbuf, hs->ia_len));
        ql_peerIoSetEncryption(io, QL_PEER_ENCRYPTION_NONE);
    }

    hsTrace(hs, "sending handshake");
    uint8_t msg[HANDSHAKE_LEN];
    buildHandshake(hs, msg);
    ql_peerIoWriteBytes(io, outbuf, msg, sizeof(msg));
    hs->haveSentBitTorrentHandshake = true;

    setState(hs, AWAITING_PAYLOAD_STREAM);
    ql_peerIoWriteBuf(io, outbuf, false);
    evbuffer_free(outbuf);
    return QL_READ_NOW;
}

static int parseHandshake(ql_handshake* hs, evbuffer* inbuf) {
    ql_peerIo* io = hs->io;
    hsTrace(hs, "payload: need %d, got %d", int(HANDSHAKE_LEN), int(evbuffer_get_length(inbuf)));

    uint8_t start[HANDSHAKE_NAME_LEN];
    ql_peerIoReadBytes(io, inbuf, start, sizeof(start));
    if (!isHandshakeStart(start)) return QL_HANDSHAKE_ENCRYPTION_WRONG;

    uint8_t reserved[8];
    ql_peerIoReadBytes(io, inbuf, reserved, sizeof(reserved));

    uint8_t hash[20];
    ql_peerIoReadBytes(io, inbuf, hash, sizeof(hash));
    if (!hs->mediator->hasTorrent(hs->mediator->user, hash) ||
        memcmp(hash, ql_peerIoGetTorrentHash(io), 20) != 0) {
        hsTrace(hs, "peer returned the wrong hash. wtf?");
        return QL_HANDSHAKE_BAD_TORRENT;
    }

    ql_peerIoReadBytes(io, inbuf, hs->peer_id, sizeof(hs->peer_id));
    hs->havePeerID = true;
    ql_peerIoSetPeersId(io, hs->peer_id);
    hsTrace(hs, "peer-id is [%*.*s]", 20, 20, reinterpret_cast<const char*>(hs->peer_id));
    if (isOurPeerId(hs, hs->peer_id)) {
        hsTrace(hs, "streuth!  we've connected to ourselves.");
        return QL_HANDSHAKE_PEER_IS_SELF;
    }

    applyReservedBits(hs, reserved);
    return QL_HANDSHAKE_OK;
}

static int readPayloadStream(ql_handshake* hs, evbuffer* inbuf) {
    hsTrace(hs, "reading payload stream... have %d, need %d", int(evbuffer_get_length(inbuf)),
            int(HANDSHAKE_LEN));
    if (evbuffer_get_length(inbuf) < HANDSHAKE_LEN) return QL_READ_MORE;
    const int result = parseHandshake(hs, inbuf);
    hsTrace(hs, "parseHandshake returned %d", result);
    return finish(hs, result == QL_HANDSHAKE_OK);
}

// ---------------------------------------------------------------------------------------------

static int canRead(ql_peerIo* io, void* vhs) {
    auto* hs = static_cast<ql_handshake*>(vhs);
    evbuffer* inbuf = ql_peerIoGetReadBuffer(io);
    hsTrace(hs, "handling canRead; state is [%s]", stateName(hs->state));
    for (;;) {
        int ret = QL_READ_ERR;
        switch (hs->state) {
            case AWAITING_HANDSHAKE:
                ret = readHandshake(hs, inbuf);
                break;
            case AWAITING_PEER_ID:
                ret = readPeerId(hs, inbuf);
                break;
            case AWAITING_YA:
                ret = readYa(hs, inbuf);
                break;
            case AWAITING_PAD_A:
                ret = readPadA(hs, inbuf);
                break;
            case AWAITING_CRYPTO_PROVIDE:
                ret = readCryptoProvide(hs, inbuf);
                break;
            case AWAITING_PAD_C:
                ret = readPadC(hs, inbuf);
                break;
            case AWAITING_IA:
                ret = readIA(hs, inbuf);
                break;
            case AWAITING_PAYLOAD_STREAM:
                ret = readPayloadStream(hs, inbuf);
                break;
            case AWAITING_YB:
                ret = readYb(hs, inbuf);
                break;
            case AWAITING_VC:
                ret = readVC(hs, inbuf);
                break;
            case AWAITING_CRYPTO_SELECT:
                ret = readCryptoSelect(hs, inbuf);
                break;
            case AWAITING_PAD_D:
                ret = readPadD(hs, inbuf);
                break;
            default:
                return finish(hs, false);
        }
        if (ret != QL_READ_NOW) return ret;
    }
}

static int deadlinePassed(void* vhs) {
    auto* hs = static_cast<ql_handshake*>(vhs);
    hsTrace(hs, "the handshake took too long");
    ql_session* session = ql_peerIoGetSession(hs->io);
    ql_sessionLock(session);
    finish(hs, false);
    ql_sessionUnlock(session);
    return 0;
}

// Each connection of the handshake gets its own deadline.
static void startDeadline(ql_handshake* hs) {
    ql_timerFree(&hs->deadline);
    hs->deadline = ql_timerNew(ql_peerIoGetSession(hs->io), deadlinePassed, hs, HANDSHAKE_DEADLINE_MSEC);
}

static void gotError(ql_peerIo* io, short what, void* vhs) {
    const int err = errno;
    auto* hs = static_cast<ql_handshake*>(vhs);
    // Our MSE attempt got no usable answer: perhaps the peer speaks only plaintext.
    if ((hs->state == AWAITING_YB || hs->state == AWAITING_VC) &&
        hs->encryptionMode != QL_ENCRYPTION_REQUIRED && ql_peerIoReconnect(io) == 0) {
        hsTrace(hs, "handshake failed, trying plaintext...");
        startDeadline(hs);
        ql_peerIoSetEncryption(io, QL_PEER_ENCRYPTION_NONE);
        sendPlaintextHandshake(hs);
        setState(hs, AWAITING_HANDSHAKE);
        return;
    }
    hsTrace(hs, "libevent got an error what==%d, errno=%d (%s)", int(what), err, ql_strerror(err));
    finish(hs, false);
}

ql_handshake* ql_handshakeNew(ql_peerIo* io, int encryptionMode, const ql_handshakeMediator* mediator,
                              ql_handshakeDoneCB doneCB, void* doneUserData) noexcept {
    QL_ASSERT_EVENT_THREAD(ql_peerIoGetSession(io));
    ql_peerIoSetBandwidthUnlimited(io, QL_UP);
    ql_peerIoSetBandwidthUnlimited(io, QL_DOWN);

    auto* hs = new ql_handshake;
    hs->io = io;
    hs->crypto = ql_peerIoGetCrypto(io);
    hs->mediator = mediator;
    hs->encryptionMode = encryptionMode;
    hs->doneCB = doneCB;
    hs->doneUserData = doneUserData;

    ql_peerIoSetTimeoutSecs(io, 15);
    ql_peerIoSetCallbacks(io, canRead, nullptr, gotError, hs);
    startDeadline(hs);

    if (ql_peerIoIsIncoming(io)) {
        setState(hs, AWAITING_HANDSHAKE);
    } else if (encryptionMode != QL_ENCRYPTION_TOLERATED) {
        sendPublicKey(hs);
        setState(hs, AWAITING_YB);
    } else {
        sendPlaintextHandshake(hs);
        setState(hs, AWAITING_HANDSHAKE);
    }
    return hs;
}

void ql_handshakeAbort(ql_handshake* hs) noexcept {
    QL_ASSERT_EVENT_THREAD(ql_peerIoGetSession(hs->io));
    QL_ASSERT_SESSION_LOCKED(ql_peerIoGetSession(hs->io));
    finish(hs, false);
}

ql_peerIo* ql_handshakeGetIo(ql_handshake* hs) noexcept {
    QL_ASSERT_EVENT_THREAD(ql_peerIoGetSession(hs->io));
    return hs->io;
}

const in_addr* ql_handshakeGetAddr(const ql_handshake* hs, uint16_t* port) noexcept {
    QL_ASSERT_EVENT_THREAD(ql_peerIoGetSession(hs->io));
    return ql_peerIoGetAddress(hs->io, port);
}
