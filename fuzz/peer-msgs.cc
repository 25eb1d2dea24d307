// Plays a connected peer against the library's message layer: the input is what the peer
// sends after the handshake, BitTorrent messages, extended messages and peer exchange
// included, handed to a connection without a socket (ql_peerIoReceive). The torrent has four pieces (the last
// one a whole block and a block of one byte); we hold pieces 0 and 1.
//
// Input: one byte of set-up, then segments until the end.
//   set-up: bit 0 both handshakes had the extension bit; bit 1 we unchoke the peer, so that
//   its requests are served; bit 2 we ask the peer for the blocks of pieces 2 and 3 whenever
//   it lets us; bit 3 plays the input a second time over an RC4-enciphered connection, which
//   must be read exactly as the plaintext one.
//   segment: a byte whose bit 7 hands the library everything since the last such segment as
//   one read and then runs our side's periodic work, a 16-bit big-endian length and that
//   many bytes the peer sends. The end of the input hands over the rest.
// Checked: what the layer reports about the peer stays within the torrent.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include "fuzz/fixture.h"
#include "libquenlit/completion.h"
#include "libquenlit/containers.h"
#include "libquenlit/crypto.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/peer-msgs.h"
#include "libquenlit/torrent.h"

namespace {

using namespace quenlit_fuzz;

constexpr uint32_t kPieceSize = 32768;
constexpr uint32_t kBlock = 16384;
constexpr uint32_t kPieces = 4;
constexpr uint64_t kTotalSize = 3 * kPieceSize + kBlock + 1;

struct Block {
    uint32_t piece, offset, length;
};
// The blocks we miss, all of pieces 2 and 3.
constexpr Block kWanted[] = {{2, 0, kBlock}, {2, kBlock, kBlock}, {3, 0, kBlock}, {3, kBlock, 1}};

ql_torrent* theTorrent() {
    static ql_torrent* tor = [] {
        std::string data(kTotalSize, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 7 + i / 251);
        std::ofstream(fuzzDownloadDir() + "/peer-msgs.bin", std::ios::binary)
            .write(data.data(), std::streamsize(data.size()));
        ql_torrent* t = addPausedTorrent("peer-msgs.bin", kPieceSize, data, {"http://127.0.0.1:1/announce"});
        if (t->info.pieces.size() != kPieces) fail("the torrent has the wrong layout");
        runOnEventThread(fuzzSession(), [t] {
            ql_lockGuard guard(t->session->lock);
            ql_torrentSetHasPiece(t, 0, true);
            ql_torrentSetHasPiece(t, 1, true);
        });
        return t;
    }();
    return tor;
}

// What the layer told us about one run of the input, but for the bytes it wrote: when those
// went out depends on the clock.
struct Events {
    std::vector<ql_peerEvent> events;
    uint64_t received[2] = {};  // protocol bytes, piece data
};

void onEvent(void* /*source*/, void* vevent, void* user) {
    const auto* e = static_cast<const ql_peerEvent*>(vevent);
    if (e->eventType == QL_PEER_PEER_PROGRESS && !(e->progress >= 0.0f && e->progress <= 1.0f))
        fail("the peer's progress is outside 0..1");
    if (e->eventType == QL_PEER_CLIENT_GOT_BLOCK) {
        bool isWanted = false;
        for (const Block& b : kWanted)
            isWanted |= b.piece == e->pieceIndex && b.offset == e->offset && b.length == e->length;
        if (!isWanted) fail("a block we did not ask for was written");
    }
    auto* out = static_cast<Events*>(user);
    if (e->eventType == QL_PEER_PEER_GOT_DATA) return;
    if (e->eventType == QL_PEER_CLIENT_GOT_DATA) {
        out->received[e->wasPieceData] += e->length;
        return;
    }
    out->events.push_back(*e);
}

bool sameEvent(const ql_peerEvent& a, const ql_peerEvent& b) {
    return a.eventType == b.eventType && a.pieceIndex == b.pieceIndex && a.offset == b.offset &&
           a.length == b.length && a.progress == b.progress && a.err == b.err &&
           a.wasPieceData == b.wasPieceData;
}

// Our side between two reads: ask for what we miss, if we may, and the periodic work.
void ourTurn(ql_peerMsgs* msgs, bool asksForBlocks) {
    if (asksForBlocks)
        for (const Block& b : kWanted)
            ql_peerMsgsAddRequest(msgs, b.piece, b.offset, b.length);
    ql_peerMsgsPulse(msgs);
}

// Keys both ends' RC4 streams, as a finished encrypted handshake leaves them. The library
// keeps one key pair per process, so either end's public value serves both.
void keyStreams(ql_crypto* ours, ql_crypto* remote) {
    int len = 0;
    const uint8_t* publicKey = ql_cryptoGetMyPublicKey(remote, &len);
    if (ql_cryptoComputeSecret(ours, publicKey) == nullptr ||
        ql_cryptoComputeSecret(remote, publicKey) == nullptr)
        fail("cannot compute the shared secret");
    ql_cryptoDecryptInit(ours);
    ql_cryptoEncryptInit(ours);
    ql_cryptoEncryptInit(remote);
}

// Hands the input's segments to the layer, enciphered or not, and returns what it reported.
// The whole play runs in one turn of the event thread, on a connection without a socket:
// each read the parser gets is the bytes since the last segment that asked for one.
Events play(ql_torrent* tor, const uint8_t* data, size_t size, bool isEnciphered) {
    ql_session* session = tor->session;
    Events events;
    runOnEventThread(session, [&] {
        InputReader in(data, size);
        const uint8_t setup = in.byte();
        const bool speaksLtep = setup & 1;
        const bool unchokes = setup & 2;
        const bool asksForBlocks = setup & 4;

        in_addr addr{};
        addr.s_addr = htonl(INADDR_LOOPBACK);
        auto* peer = new ql_peer{};
        peer->addr = addr;
        peer->io = ql_peerIoNewIncoming(session, &addr, htons(6881), -1);
        if (peer->io == nullptr) fail("cannot make a peer connection");
        ql_peerIoSetTorrentHash(peer->io, tor->info.hash);
        ql_crypto* remote = nullptr;
        if (isEnciphered) {
            remote = ql_cryptoNew(tor->info.hash, false);
            keyStreams(ql_peerIoGetCrypto(peer->io), remote);
        }
        ql_peerIoSetEncryption(peer->io, isEnciphered ? QL_PEER_ENCRYPTION_RC4 : QL_PEER_ENCRYPTION_NONE);
        if (speaksLtep) ql_peerIoEnableLTEP(peer->io);
        ql_lockGuard guard(session->lock);
        peer->msgs = ql_peerMsgsNew(tor, peer, onEvent, &events, &peer->msgsTag);
        if (unchokes) ql_peerMsgsSetChoke(peer->msgs, false);

        std::basic_string<uint8_t> pending;
        const auto deliver = [&] {
            if (isEnciphered) ql_cryptoEncryptInPlace(remote, pending.size(), pending.data());
            if (!pending.empty()) ql_peerIoReceive(peer->io, pending.data(), pending.size());
            pending.clear();
            ourTurn(peer->msgs, asksForBlocks);
        };
        while (!in.empty()) {
            const uint8_t kind = in.byte();
            pending += in.bytes(in.u16());
            if (kind & 0x80) deliver();
        }
        deliver();
        if (ql_bitfieldCount(peer->have) > kPieces) fail("the peer has more pieces than the torrent");
        ql_peerMsgsFree(peer->msgs);
        ql_peerIoFree(peer->io);
        ql_bitfieldFree(peer->have);
        ql_bitfieldFree(peer->blame);
        delete peer;
        ql_cryptoFree(remote);
    });
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    ql_torrent* tor = theTorrent();
    const Events plain = play(tor, data, size, false);
    if (data[0] & 8) {
        // The same reads of the same bytes: the same events, the same counts.
        const Events enciphered = play(tor, data, size, true);
        if (!std::equal(plain.events.begin(), plain.events.end(), enciphered.events.begin(),
                        enciphered.events.end(), sameEvent) ||
            !std::equal(std::begin(plain.received), std::end(plain.received),
                        std::begin(enciphered.received)))
            fail("the enciphered stream was read otherwise than the plaintext one");
    }
    dropMessages();
    return 0;
}
