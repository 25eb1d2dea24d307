// Plays the remote side of one BitTorrent handshake, plaintext or with message stream
// encryption, against the library's handshake on a real connection: the input says which way
// the connection goes, which encryption mode the session has, and what the remote sends.
//
// Input: one byte of set-up, then segments until the end.
//   set-up: bit 0 incoming (the remote connected to us) or outgoing; bits 1-2 the encryption
//   mode (tolerated, preferred, required; 3 is required); bit 3: an encrypted incoming peer is
//   refused as a known seed.
//   segment: one byte whose low 7 bits (modulo 5) say what is sent, and whose bit 7 makes the
//   target wait until the library has read everything so far (so that the next bytes are a
//   new read). 0: raw bytes; 1: bytes enciphered with the remote's RC4 stream (started at its
//   first use); each followed by a 16-bit big-endian length and the bytes. 2: the remote's
//   Diffie-Hellman public value; 3: HASH('req1', S); 4: HASH('req2', SKEY) xor HASH('req3', S),
//   with S the secret of the remote's and our public values and SKEY the torrent's info hash.
// After the last segment the remote closes its end: the handshake must end, exactly once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "fuzz/fixture.h"
#include "libquenlit/crypto.h"
#include "libquenlit/handshake.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/session.h"

namespace {

using namespace quenlit_fuzz;

const uint8_t kInfoHash[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                               0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05};
const uint8_t kOurPeerId[21] = "-QL140Z-fuzzpeerid00";

// What the handshake reported; written on the event thread, read there too.
struct Outcome {
    int doneCalls = 0;
    bool isConnected = false;
    bool refuseSeed = false;
    int encryptionMode = 0;
};

bool sha1Equals(const uint8_t* digest, const char* name, const uint8_t* data, size_t len) {
    uint8_t expected[QL_SHA1_DIGEST_LEN];
    ql_sha1(expected, {{reinterpret_cast<const uint8_t*>(name), 4}, {data, len}});
    return memcmp(expected, digest, sizeof expected) == 0;
}

ql_handshakeMediator makeMediator(Outcome* outcome) {
    ql_handshakeMediator m{};
    m.user = outcome;
    m.peerId = kOurPeerId;
    m.hasTorrent = [](void*, const uint8_t* hash) { return memcmp(hash, kInfoHash, 20) == 0; };
    m.findTorrentFromObfuscatedHash = [](void*, const uint8_t* obfuscated, uint8_t* setmeHash,
                                         const char** setmeName) {
        if (!sha1Equals(obfuscated, "req2", kInfoHash, sizeof kInfoHash)) return false;
        memcpy(setmeHash, kInfoHash, sizeof kInfoHash);
        *setmeName = "fuzz";
        return true;
    };
    m.isRefusedSeed = [](void* user, const uint8_t*, const in_addr*) {
        return static_cast<Outcome*>(user)->refuseSeed;
    };
    m.isDhtOffered = [](void*, const uint8_t*) { return true; };
    return m;
}

bool onDone(ql_handshake*, ql_peerIo* io, bool isConnected, const uint8_t* peerId, void* user) {
    auto* outcome = static_cast<Outcome*>(user);
    if (++outcome->doneCalls > 1) fail("the handshake ended twice");
    outcome->isConnected = isConnected;
    if (isConnected) {
        if (peerId == nullptr || memcmp(peerId, kOurPeerId, 20) == 0) fail("connected without a peer id");
        if (memcmp(ql_peerIoGetTorrentHash(io), kInfoHash, 20) != 0) fail("connected for another torrent");
        const int encryption = ql_peerIoGetEncryption(io);
        if (encryption != QL_PEER_ENCRYPTION_NONE && encryption != QL_PEER_ENCRYPTION_RC4)
            fail("connected with no encryption decided");
        if (outcome->encryptionMode == QL_ENCRYPTION_REQUIRED && encryption != QL_PEER_ENCRYPTION_RC4)
            fail("connected in plaintext although encryption is required");
    }
    ql_peerIoFree(io);
    return false;
}

// A port on 127.0.0.1 where nothing listens: an outgoing handshake that retries in plaintext
// reconnects there and is refused at once.
uint16_t deadPort() {
    static uint16_t port = [] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            fail("cannot bind a local port");
        return sin.sin_port;  // the socket stays bound, and never listens, for the process's life
    }();
    return port;
}

// The remote's MSE state. The library keeps one key pair per process, so the remote's public
// value is ours as well, and so is the secret both sides compute from it.
struct Remote {
    ql_crypto* crypto;
    uint8_t publicKey[QL_KEY_LEN];
    uint8_t secret[QL_KEY_LEN];
    bool isEncrypting = false;

    explicit Remote(bool weAreIncoming) : crypto(ql_cryptoNew(kInfoHash, !weAreIncoming)) {
        int len = 0;
        memcpy(publicKey, ql_cryptoGetMyPublicKey(crypto, &len), sizeof publicKey);
        memcpy(secret, ql_cryptoComputeSecret(crypto, publicKey), sizeof secret);
    }
    ~Remote() { ql_cryptoFree(crypto); }
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    void hash(uint8_t* digest, const char* name, const uint8_t* data, size_t len) const {
        ql_sha1(digest, {{reinterpret_cast<const uint8_t*>(name), 4}, {data, len}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ql_session* session = fuzzSession();
    InputReader in(data, size);
    const uint8_t setup = in.byte();
    const bool isIncoming = setup & 1;
    Outcome outcome;
    outcome.encryptionMode = std::min((setup >> 1) & 3, QL_ENCRYPTION_REQUIRED);
    outcome.refuseSeed = setup & 8;
    const ql_handshakeMediator mediator = makeMediator(&outcome);

    Wire wire;
    std::unique_ptr<Remote> remote;
    runOnEventThread(session, [&] {
        in_addr addr{};
        addr.s_addr = htonl(INADDR_LOOPBACK);
        const uint16_t port = deadPort();
        ql_peerIo* io = isIncoming ? ql_peerIoNewIncoming(session, &addr, port, wire.libraryEnd())
                                   : ql_peerIoNewOutgoing(session, &addr, port, kInfoHash, wire.libraryEnd());
        if (io == nullptr) fail("cannot make a peer connection");
        remote = std::make_unique<Remote>(isIncoming);
        ql_lockGuard guard(session->lock);
        ql_handshakeNew(io, outcome.encryptionMode, &mediator, onDone, &outcome);
    });
    const auto isOver = [&] { return outcome.doneCalls > 0; };

    while (!in.empty()) {
        const uint8_t kind = in.byte();
        uint8_t digest[QL_SHA1_DIGEST_LEN];
        switch ((kind & 0x7f) % 5) {
            case 0: {
                const auto bytes = in.bytes(in.u16());
                wire.send(session, bytes.data(), bytes.size());
                break;
            }
            case 1: {
                const auto plain = in.bytes(in.u16());
                std::basic_string<uint8_t> bytes(plain);
                runOnEventThread(session, [&] {
                    if (!remote->isEncrypting) ql_cryptoEncryptInit(remote->crypto);
                    remote->isEncrypting = true;
                    ql_cryptoEncryptInPlace(remote->crypto, bytes.size(), bytes.data());
                });
                wire.send(session, bytes.data(), bytes.size());
                break;
            }
            case 2:
                wire.send(session, remote->publicKey, sizeof remote->publicKey);
                break;
            case 3:
                remote->hash(digest, "req1", remote->secret, sizeof remote->secret);
                wire.send(session, digest, sizeof digest);
                break;
            default: {
                uint8_t req3[QL_SHA1_DIGEST_LEN];
                remote->hash(digest, "req2", kInfoHash, sizeof kInfoHash);
                remote->hash(req3, "req3", remote->secret, sizeof remote->secret);
                for (size_t i = 0; i < sizeof digest; ++i)
                    digest[i] ^= req3[i];
                wire.send(session, digest, sizeof digest);
                break;
            }
        }
        if (kind & 0x80) wire.settle(session, isOver);
    }
    wire.settle(session, isOver);
    wire.closeRemote();

    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (bool isDone = false; !isDone;) {
        runOnEventThread(session, [&] { isDone = isOver(); });
        if (!isDone && std::chrono::steady_clock::now() > deadline) fail("the handshake never ended");
    }
    runOnEventThread(session, [&] { remote.reset(); });
    dropMessages();
    return 0;
}
