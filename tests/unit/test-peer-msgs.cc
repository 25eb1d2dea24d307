// The message layer of one peer, driven through a real connection: the test is the peer.
#include "libquenlit/metadata.h"
#include "libquenlit/peer-msgs.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/blocklist.h"
#include "libquenlit/completion.h"
#include "libquenlit/dht-session.h"
#include "libquenlit/disk.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/metadata.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/pex.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "support/free-port.h"
#include "support/torrent-maker.h"

namespace {

using namespace quenlit_test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t PIECE_SIZE = 32768;
// A block is half a piece, so each whole piece has exactly two, at offsets 0 and 16384. Many tests
// below rely on this when they name a block.
constexpr uint32_t BLOCK = 16384;
// Three whole pieces, then one of a whole block and a block of one byte: the torrent's last
// block is as short as a block can be.
constexpr uint64_t TOTAL_SIZE = 3 * PIECE_SIZE + BLOCK + 1;
// 114689 bytes over pieces of 32768 gives three whole pieces and a short fourth, so the rounded-up
// count is 4. SetUp checks this against the parsed metainfo.
constexpr uint32_t PIECES = 4;

// Appends v with the highest byte first, as the peer protocol wants: 16384 becomes 00 00 40 00.
// The shift must be signed, since the loop ends when it drops below zero.
void put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// One message: length, id, payload.
Bytes message(uint8_t id, const Bytes& payload = {}) {
    Bytes out;
    // The length counts the id and the payload but not its own four bytes, so a message with no
    // payload has length 1 and takes 5 bytes on the wire. A keep-alive has length 0 and no id, so
    // it can't be built here.
    put32(out, uint32_t(1 + payload.size()));
    out.push_back(id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The 12-byte payload shared by REQUEST, CANCEL and REJECT. With the length and the id around it,
// such a message is 17 bytes.
Bytes blockFields(uint32_t index, uint32_t offset, uint32_t length) {
    Bytes out;
    put32(out, index);
    put32(out, offset);
    put32(out, length);
    return out;
}

class PeerMsgsTest : public SessionTest {
  protected:
    // The base fixture comes first because the torrent needs its session, and the torrent comes
    // before connect() because the message layer is bound to `tor` when it is made.
    void SetUp() override {
        SessionTest::SetUp();
        data = testData(TOTAL_SIZE, 7);
        tor = addTorrent(makeMetainfo("data.bin", PIECE_SIZE, {{"", TOTAL_SIZE}}, data), true);
        ASSERT_NE(tor, nullptr);
        ASSERT_EQ(tor->info.pieces.size(), PIECES);
        connect();
    }

    // The connection is taken down on the session's event thread, so this must happen before the
    // base fixture ends the session.
    void TearDown() override {
        disconnect();
        SessionTest::TearDown();
    }

    // A new connection with a new message layer; the test holds the other end.
    void connect() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[1];
        runOnEventThread(session, [&] {
            in_addr addr{};
            inet_pton(AF_INET, "127.0.0.2", &addr);
            peer = new ql_peer{};
            peer->addr = addr;
            peer->io = ql_peerIoNewIncoming(session, &addr, htons(6881), fds[0]);
            ql_peerIoSetEncryption(peer->io, QL_PEER_ENCRYPTION_NONE);
            if (speaksLtep) ql_peerIoEnableLTEP(peer->io);
            if (runsDht) ql_peerIoEnableDHT(peer->io);
            ql_lockGuard guard(session->lock);
            peer->msgs = ql_peerMsgsNew(tor, peer, onEvent, this, &peer->msgsTag);
        });
    }

    void disconnect() {
        // Makes a second call harmless, as when SetUp stopped before connecting or a test has
        // already disconnected by itself.
        if (peer == nullptr) return;
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            // The message layer goes before the connection and the bitfields it works with. The
            // test made the ql_peer itself, so it also frees both bitfields and the struct.
            ql_peerMsgsFree(peer->msgs);
            ql_peerIoFree(peer->io);
            ql_bitfieldFree(peer->have);
            ql_bitfieldFree(peer->blame);
            delete peer;
            peer = nullptr;
        });
        ::close(ours);
        // The message layer is gone by now, so nothing adds to the list any more. Clearing it also
        // sets the count of consumed() back to zero for the next connection.
        events.clear();
    }

    // Gives fresh peer state on the same session and torrent. Tests use it to recover from a
    // parser error, or to let a changed setting or piece set show in the opening messages.
    void reconnect() {
        disconnect();
        connect();
    }

    // Copies the event, so the pointer need not stay valid after the call. It takes no lock
    // itself, so the caller has to hold the session lock that guards `events`.
    static void onEvent(void* /*source*/, void* event, void* user) {
        static_cast<PeerMsgsTest*>(user)->events.push_back(*static_cast<ql_peerEvent*>(event));
    }

    void send(const Bytes& bytes) {
        ASSERT_EQ(::send(ours, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }

    // Reads exactly n bytes from the connection, or fewer when nothing comes for 3 seconds.
    Bytes receive(size_t n) {
        Bytes out;
        while (out.size() < n) {
            pollfd pfd{ours, POLLIN, 0};
            // The 3 seconds start anew for each chunk, so a slow but steady sender is not cut off.
            if (poll(&pfd, 1, 3000) <= 0) break;
            uint8_t buf[65536];
            // Asks for no more than is still wanted, so the start of the following message stays
            // in the socket for the next read.
            const ssize_t got = ::recv(ours, buf, std::min(sizeof buf, n - out.size()), 0);
            // Zero means the other end has closed; what was read until then is still returned.
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // Whether anything arrives within `ms` milliseconds.
    bool somethingArrives(int ms) {
        // Only polls and reads nothing, so bytes that did arrive are still there for receive().
        pollfd pfd{ours, POLLIN, 0};
        return poll(&pfd, 1, ms) > 0;
    }

    // Runs fn on the event thread with the session lock held.
    void locked(const std::function<void()>& fn) {
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            fn();
        });
    }

    // Returns a copy in order of arrival, so a test can look through it while the event thread
    // goes on adding. front() is the first such event of this connection and back() the latest.
    std::vector<ql_peerEvent> eventsOf(int type) {
        std::vector<ql_peerEvent> out;
        locked([&] {
            for (const ql_peerEvent& e : events)
                if (e.eventType == type) out.push_back(e);
        });
        return out;
    }

    // Protocol bytes the parser has consumed so far.
    size_t consumed() {
        // Counts from the start of the connection, so callers pass running totals: after a
        // keep-alive (4) and an INTERESTED (5) the total is 9. Block data is left out because it
        // is reported with wasPieceData set.
        size_t total = 0;
        for (const ql_peerEvent& e : eventsOf(QL_PEER_CLIENT_GOT_DATA))
            if (!e.wasPieceData) total += e.length;
        return total;
    }

    // Waits until the parser has consumed `bytes` in all or reported an error.
    bool waitConsumed(size_t bytes) {
        for (int i = 0; i < 500; ++i) {
            // An error also ends the wait, since a failed parser may never reach the count. The
            // result still depends on the count alone.
            if (consumed() >= bytes || !eventsOf(QL_PEER_ERROR).empty()) return consumed() >= bytes;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Tries for about 2.5 seconds. Events pile up over a connection, so one that came before the
    // call satisfies it at once.
    bool waitForEvent(int type) {
        for (int i = 0; i < 500; ++i) {
            if (!eventsOf(type).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void pulse() {
        locked([&] { ql_peerMsgsPulse(peer->msgs); });
    }

    // Pulses until the first `n` bytes we send have arrived (the batch periods are whole seconds).
    Bytes pulseAndReceive(size_t n) {
        Bytes out;
        // With nothing arriving, 40 rounds of 100 ms make about 4 seconds, enough for batch
        // periods of a few seconds to run out. On a timeout the result is simply shorter than n.
        for (int i = 0; i < 40 && out.size() < n; ++i) {
            pulse();
            pollfd pfd{ours, POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) {
                Bytes more = receive(n - out.size());
                out.insert(out.end(), more.begin(), more.end());
            }
        }
        return out;
    }

    // Puts the torrent's data on disk and marks every piece held.
    void holdEverything() {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any piece is marked as held. A bitfield already sent does not change, which is why tests
        // reconnect afterwards.
        std::ofstream(downloadDir() + "/data.bin", std::ios::binary)
            .write(data.data(), std::streamsize(data.size()));
        locked([&] {
            for (uint32_t piece = 0; piece < PIECES; ++piece)
                ql_torrentSetHasPiece(tor, piece, true);
        });
    }

    Bytes ourBitfield() {
        Bytes out;
        // Length 2 is the id plus one byte of bits, enough for four pieces. The byte is read from
        // the torrent's present state, so call this while the held pieces are the same as when the
        // message was made.
        put32(out, 2);
        out.push_back(QL_BT_BITFIELD);
        locked([&] { out.push_back(ql_completionPieceBitfield(tor->completion)->bits[0]); });
        return out;
    }

    std::string data;
    ql_torrent* tor = nullptr;
    ql_peer* peer = nullptr;
    int ours = -1;
    bool speaksLtep = false;           // both handshakes had the extension bit
    bool runsDht = false;              // the peer's handshake had the DHT bit
    std::vector<ql_peerEvent> events;  // guarded by the session lock
};

TEST_F(PeerMsgsTest, KeepAliveIsConsumedAndChangesNothing) {
    send({0, 0, 0, 0});
    ASSERT_TRUE(waitConsumed(4));
    EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());
    EXPECT_TRUE(eventsOf(QL_PEER_PEER_PROGRESS).empty());
    // A message right after the keep-alive shows that the parser took exactly four bytes and is
    // still in step.
    send(message(QL_BT_INTERESTED));
    ASSERT_TRUE(waitConsumed(9));
    locked([&] { EXPECT_TRUE(peer->peerIsInterested); });
}

struct LengthCase {
    uint8_t id;
    size_t payload;  // bytes after the id
    bool accepted;
};

TEST_F(PeerMsgsTest, MessageLengthsAreCheckedById) {
    // The right length can depend on the torrent: four pieces need one bitfield byte, so both 0
    // and 2 bytes are refused. Ids the layer does not know fail with the same error, even with an
    // empty payload.
    const LengthCase cases[] = {
        {QL_BT_CHOKE, 0, true},
        {QL_BT_CHOKE, 1, false},
        {QL_BT_UNCHOKE, 0, true},
        {QL_BT_INTERESTED, 4, false},
        {QL_BT_HAVE, 4, true},
        {QL_BT_HAVE, 3, false},
        {QL_BT_BITFIELD, 1, true},
        {QL_BT_BITFIELD, 2, false},
        {QL_BT_BITFIELD, 0, false},
        {QL_BT_REQUEST, 12, true},
        {QL_BT_REQUEST, 13, false},
        {QL_BT_CANCEL, 12, true},
        {QL_BT_PORT, 2, true},
        {QL_BT_PORT, 4, false},
        {QL_BT_SUGGEST, 4, true},
        {QL_BT_HAVE_ALL, 0, true},
        {QL_BT_HAVE_NONE, 0, true},
        {QL_BT_REJECT, 12, true},
        {QL_BT_ALLOWED_FAST, 4, true},
        {QL_BT_ALLOWED_FAST, 5, false},
        {QL_BT_LTEP, 1, true},
        {QL_BT_LTEP, 0, false},
        {10, 0, false},
        {11, 4, false},
        {12, 0, false},
        {18, 0, false},
        {19, 0, false},
        {21, 0, false},
        {255, 0, false},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << int(c.id) << ", payload " << c.payload);
        // Fields that make an accepted message harmless: piece 0, block 0.
        Bytes payload(c.payload, 0);
        // Twelve zero bytes would name a block of length 0, so the accepted REQUEST, CANCEL and
        // REJECT get a real block instead.
        if (c.payload == 12) payload = blockFields(0, 0, BLOCK);
        const Bytes bytes = message(c.id, payload);
        send(bytes);
        if (c.accepted) {
            EXPECT_TRUE(waitConsumed(bytes.size()));
            EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());
        } else {
            ASSERT_TRUE(waitForEvent(QL_PEER_ERROR));
            EXPECT_EQ(eventsOf(QL_PEER_ERROR).front().err, EMSGSIZE);
        }
        // Each case needs its own connection, because a parser that has failed keeps failing and
        // the byte count has to start from zero.
        reconnect();
    }
}

TEST_F(PeerMsgsTest, PieceMessageLengths) {
    // 9: no block at all; 16394: a block longer than any.
    for (uint32_t length : {9u, 16394u}) {
        Bytes header;
        put32(header, length);
        header.push_back(QL_BT_PIECE);
        send(header);
        ASSERT_TRUE(waitForEvent(QL_PEER_ERROR)) << length;
        EXPECT_EQ(eventsOf(QL_PEER_ERROR).front().err, EMSGSIZE);
        reconnect();
    }
    // 10 and 16393: the one-byte last block and a whole block, neither asked for, so they are
    // dropped without an error.
    struct Block {
        uint32_t index, offset, length;
    };
    for (const Block& b : {Block{3, BLOCK, 1}, Block{0, 0, BLOCK}}) {
        Bytes payload;
        put32(payload, b.index);
        put32(payload, b.offset);
        payload.insert(payload.end(), b.length, 'x');
        send(message(QL_BT_PIECE, payload));
        size_t pieceBytes = 0;
        for (int i = 0; i < 500 && pieceBytes < b.length; ++i) {
            // Each round counts again from zero, because eventsOf returns all events since the
            // connection began. waitConsumed can't be used here, as it leaves block data out.
            pieceBytes = 0;
            for (const ql_peerEvent& e : eventsOf(QL_PEER_CLIENT_GOT_DATA))
                if (e.wasPieceData) pieceBytes += e.length;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(pieceBytes, b.length);
        EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty()) << b.length;
        // Data that nobody asked for is counted as received but never announced as a block.
        EXPECT_TRUE(eventsOf(QL_PEER_CLIENT_GOT_BLOCK).empty());
        reconnect();
    }
}

TEST_F(PeerMsgsTest, OversizedExtendedMessageFailsBeforeItsBody) {
    Bytes header;
    // One for the id, then a body one byte above the limit. No body follows, so a parser that
    // waited for it would never report the error.
    put32(header, 1 + QL_MAX_LTEP_MESSAGE_LENGTH + 1);
    header.push_back(QL_BT_LTEP);
    send(header);
    ASSERT_TRUE(waitForEvent(QL_PEER_ERROR));
    EXPECT_EQ(eventsOf(QL_PEER_ERROR).front().err, EMSGSIZE);
}

TEST_F(PeerMsgsTest, WrongBitfieldIsABadPacketAndReadsKeepFailing) {
    send(message(QL_BT_BITFIELD, {0xff, 0xff}));
    ASSERT_TRUE(waitForEvent(QL_PEER_ERROR));
    // A keep-alive is valid in itself; here it only gives the parser something new to read, which
    // brings the second error.
    send({0, 0, 0, 0});
    for (int i = 0; i < 500 && eventsOf(QL_PEER_ERROR).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto errors = eventsOf(QL_PEER_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].err, EMSGSIZE);
    // The refused bitfield must leave no trace in what we think the peer has.
    locked([&] { EXPECT_EQ(peer->progress, 0.0f); });
}

TEST_F(PeerMsgsTest, BitfieldAndHavesSetProgress) {
    // The highest bit is piece 0, so 0xa0, or 1010 0000, means two pieces of four and a progress
    // of 0.5.
    send(message(QL_BT_BITFIELD, {0xa0}));  // pieces 0 and 2
    ASSERT_TRUE(waitForEvent(QL_PEER_PEER_PROGRESS));
    EXPECT_FLOAT_EQ(eventsOf(QL_PEER_PEER_PROGRESS).back().progress, 0.5f);
    locked([&] { EXPECT_TRUE(peer->clientIsInterested); });
    EXPECT_FALSE(eventsOf(QL_PEER_NEED_REQ).empty());

    // A piece outside the torrent is reported, and the message is handled all the same.
    send(message(QL_BT_HAVE, {0, 0, 0, 9}));
    ASSERT_TRUE(waitForEvent(QL_PEER_ERROR));
    EXPECT_EQ(eventsOf(QL_PEER_ERROR).front().err, ERANGE);
    send(message(QL_BT_HAVE, {0, 0, 0, 1}));
    // The bitfield is 4 + 1 + 1 = 6 bytes and each HAVE 4 + 1 + 4 = 9. The HAVE with the bad index
    // counts in full as well.
    ASSERT_TRUE(waitConsumed(6 + 9 + 9));
    EXPECT_FLOAT_EQ(eventsOf(QL_PEER_PEER_PROGRESS).back().progress, 0.75f);

    send(message(QL_BT_HAVE_NONE));
    ASSERT_TRUE(waitConsumed(6 + 9 + 9 + 5));
    EXPECT_FLOAT_EQ(eventsOf(QL_PEER_PEER_PROGRESS).back().progress, 0.0f);
}

TEST_F(PeerMsgsTest, WaitingMessagesLeaveBeforeABlockStartedAfterThem) {
    holdEverything();
    reconnect();
    // Set directly and not through ql_peerMsgsSetChoke, because the bytes compared below have no
    // room for an UNCHOKE.
    locked([&] { peer->peerIsChoked = false; });
    // Takes the bitfield off the wire first, so that the next read starts at the HAVE.
    ASSERT_EQ(pulseAndReceive(6), ourBitfield());

    // A HAVE may wait 20 seconds for company; a block started meanwhile must not overtake it,
    // or an enciphered stream would be out of step.
    locked([&] { ql_peerMsgsHave(peer->msgs, 2); });
    const Bytes request = message(QL_BT_REQUEST, blockFields(0, 0, BLOCK));
    send(request);
    ASSERT_TRUE(waitConsumed(request.size()));
    // The 9 bytes of the HAVE come first, then 13 bytes of block header and 16384 of data.
    // Comparing them in one piece checks the order as well as the content.
    Bytes expected = message(QL_BT_HAVE, {0, 0, 0, 2});
    put32(expected, 9 + BLOCK);
    expected.push_back(QL_BT_PIECE);
    put32(expected, 0);
    put32(expected, 0);
    expected.insert(expected.end(), data.begin(), data.begin() + BLOCK);
    EXPECT_EQ(pulseAndReceive(expected.size()), expected);
}

TEST_F(PeerMsgsTest, SpareBitsOfABitfieldCountForNoPiece) {
    send(message(QL_BT_BITFIELD, {0xff}));  // pieces 0-3, and four bits past the last piece
    ASSERT_TRUE(waitForEvent(QL_PEER_PEER_PROGRESS));
    EXPECT_FLOAT_EQ(eventsOf(QL_PEER_PEER_PROGRESS).back().progress, 1.0f);
    // Counting all eight bits would give 8 here and a progress of 2.0.
    locked([&] { EXPECT_EQ(ql_bitfieldCount(peer->have), PIECES); });
    EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());
}

TEST_F(PeerMsgsTest, RequestFromAChokedPeerIsDroppedEvenForAPieceWeHold) {
    holdEverything();
    reconnect();  // so that our bitfield says so
    const Bytes request = message(QL_BT_REQUEST, blockFields(1, 0, BLOCK));
    send(request);
    // The request must have been parsed before the silence below can prove that it was dropped.
    ASSERT_TRUE(waitConsumed(request.size()));
    EXPECT_EQ(pulseAndReceive(6), ourBitfield());
    for (int i = 0; i < 3; ++i)
        pulse();
    EXPECT_FALSE(somethingArrives(200));

    // Unchoked, the same request is served.
    locked([&] { peer->peerIsChoked = false; });
    send(request);
    // The total covers both requests, since the count runs on within one connection.
    ASSERT_TRUE(waitConsumed(2 * request.size()));
    const Bytes piece = pulseAndReceive(4 + 9 + BLOCK);
    Bytes expected;
    put32(expected, 9 + BLOCK);
    expected.push_back(QL_BT_PIECE);
    put32(expected, 1);
    put32(expected, 0);
    // Piece 1 starts at byte 32768 of the file, so this also shows that the index was turned into
    // the right file position.
    expected.insert(expected.end(), data.begin() + PIECE_SIZE, data.begin() + PIECE_SIZE + BLOCK);
    EXPECT_EQ(piece, expected);
    uint64_t uploaded = 0;
    for (const ql_peerEvent& e : eventsOf(QL_PEER_PEER_GOT_DATA))
        if (e.wasPieceData) uploaded += e.length;
    EXPECT_GT(uploaded, 0u);
}

TEST_F(PeerMsgsTest, AddRequestResults) {
    locked([&] { EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 0, 0, BLOCK), QL_REQUEST_CLIENT_CHOKED); });
    send(message(QL_BT_BITFIELD, {0xa0}));  // pieces 0 and 2
    send(message(QL_BT_UNCHOKE));
    ASSERT_TRUE(waitConsumed(6 + 5));
    locked([&] {
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 1, 0, BLOCK), QL_REQUEST_MISSING);
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 0, 0, BLOCK), QL_REQUEST_OK);
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 0, 0, BLOCK), QL_REQUEST_DUPLICATE);
        // With no measured speed the pipeline holds the minimum; a full queue still takes the
        // rest of the piece it ends in, and nothing of another piece.
        for (uint32_t i = 1; i < QL_MIN_ACTIVE_REQUESTS; ++i)
            EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 0, i * 1024, 1024), QL_REQUEST_OK);
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 2, 0, BLOCK), QL_REQUEST_FULL);
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 0, 9000, 1024), QL_REQUEST_OK);
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 2, 0, BLOCK), QL_REQUEST_FULL);
    });
}

TEST_F(PeerMsgsTest, ChokeWithdrawsOurRequestsAndCancelsTheSentOnes) {
    send(message(QL_BT_HAVE_ALL));
    send(message(QL_BT_UNCHOKE));
    ASSERT_TRUE(waitConsumed(10));
    locked([&] {
        // Blocks 0 to 3 become piece 0 at 0 and 16384, then piece 1 at 0 and 16384.
        for (uint32_t block = 0; block < 4; ++block)
            ASSERT_EQ(ql_peerMsgsAddRequest(peer->msgs, block / 2, (block % 2) * BLOCK, BLOCK),
                      QL_REQUEST_OK);
        ql_peerMsgsPulse(peer->msgs);  // the pump sends them
        EXPECT_EQ(ql_peerMsgsSentRequestCount(peer->msgs), 4);
        // No pulse follows while the lock is held, so this fifth request stays queued. That gives
        // the CHOKE one request of each kind to withdraw: sent and merely queued.
        ASSERT_EQ(ql_peerMsgsAddRequest(peer->msgs, 2, 0, BLOCK), QL_REQUEST_OK);
        EXPECT_EQ(ql_peerMsgsQueuedRequestCount(peer->msgs), 1);
    });
    send(message(QL_BT_CHOKE));
    ASSERT_TRUE(waitConsumed(15));
    // Four sent and one queued request are all reported as cancelled, so that their blocks can be
    // asked for again.
    EXPECT_EQ(eventsOf(QL_PEER_CANCEL).size(), 5u);
    locked([&] {
        EXPECT_TRUE(peer->clientIsChoked);
        EXPECT_EQ(ql_peerMsgsSentRequestCount(peer->msgs), 0);
        EXPECT_EQ(ql_peerMsgsQueuedRequestCount(peer->msgs), 0);
    });

    // On the wire: our bitfield, interested, the four requests and their four cancels.
    const size_t expected = 6 + 5 + 4 * 17 + 4 * 17;
    const Bytes wire = pulseAndReceive(expected);
    ASSERT_EQ(wire.size(), expected);
    int requests = 0, cancels = 0;
    for (size_t pos = 0; pos + 5 <= wire.size();) {
        const uint32_t len =
            uint32_t(wire[pos]) << 24 | wire[pos + 1] << 16 | wire[pos + 2] << 8 | wire[pos + 3];
        requests += wire[pos + 4] == QL_BT_REQUEST;
        cancels += wire[pos + 4] == QL_BT_CANCEL;
        // The length leaves out its own four bytes, so the next message starts 4 + len further on.
        pos += 4 + len;
    }
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(cancels, 4);
}

TEST_F(PeerMsgsTest, RequestedBlockIsWrittenAndAnUnaskedOneIsNotCounted) {
    send(message(QL_BT_HAVE_ALL));
    send(message(QL_BT_UNCHOKE));
    ASSERT_TRUE(waitConsumed(10));
    locked([&] {
        ASSERT_EQ(ql_peerMsgsAddRequest(peer->msgs, 3, BLOCK, 1), QL_REQUEST_OK);
        ql_peerMsgsPulse(peer->msgs);
        // The sum of the two blocks sent below, 16384 + 1. It has to be in place before they
        // arrive, because the layer takes the unasked one off again.
        tor->downloadedCur = BLOCK + 1;  // as the peer manager would have counted the bytes
    });
    auto pieceMessage = [&](uint32_t index, uint32_t offset, const std::string& bytes) {
        Bytes payload;
        put32(payload, index);
        put32(payload, offset);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        return message(QL_BT_PIECE, payload);
    };
    // The file's last byte, at 3 * 32768 + 16384 = 114688.
    send(pieceMessage(3, BLOCK, data.substr(3 * PIECE_SIZE + BLOCK, 1)));
    ASSERT_TRUE(waitForEvent(QL_PEER_CLIENT_GOT_BLOCK));
    const ql_peerEvent got = eventsOf(QL_PEER_CLIENT_GOT_BLOCK).front();
    EXPECT_EQ(got.pieceIndex, 3u);
    EXPECT_EQ(got.offset, BLOCK);
    EXPECT_EQ(got.length, 1u);
    locked([&] {
        // The peer is noted as a source of piece 3.
        EXPECT_TRUE(ql_bitfieldHas(peer->blame, 3));
        EXPECT_NE(peer->pieceDataActivityDate, 0);
    });

    send(pieceMessage(0, 0, data.substr(0, BLOCK)));
    for (int i = 0; i < 500; ++i) {
        bool done = false;
        // An unasked block raises no GOT_BLOCK event to wait for, so the counter is watched
        // instead: 16385 - 16384 leaves 1.
        locked([&] { done = tor->downloadedCur == 1; });
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    locked([&] { EXPECT_EQ(tor->downloadedCur, 1u); });
    EXPECT_EQ(eventsOf(QL_PEER_CLIENT_GOT_BLOCK).size(), 1u);
    EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());

    // A block of the wrong size is an error.
    send(pieceMessage(0, 0, "short"));
    ASSERT_TRUE(waitForEvent(QL_PEER_ERROR));
    EXPECT_EQ(eventsOf(QL_PEER_ERROR).front().err, EMSGSIZE);
}

// While the disk worker is behind, a connection that delivers a block stops reading, so that
// what the peer sends next waits in the kernel instead of in memory; it reads again once
// the worker has caught up.
TEST_F(PeerMsgsTest, ABlockDeliveredWhileTheDiskIsBehindPausesReadingUntilItCatchesUp) {
    send(message(QL_BT_HAVE_ALL));
    send(message(QL_BT_UNCHOKE));
    ASSERT_TRUE(waitConsumed(10));
    locked([&] {
        ASSERT_EQ(ql_peerMsgsAddRequest(peer->msgs, 0, 0, BLOCK), QL_REQUEST_OK);
        ql_peerMsgsPulse(peer->msgs);
    });
    // The worker waits for the file held here while writes pile up past the bound.
    const int held =
        ql_fdFileCheckout(session->fdCache, downloadDir().c_str(), "data.bin", true, false, 0, nullptr);
    ASSERT_GE(held, 0);
    const std::string piece = data.substr(PIECE_SIZE, PIECE_SIZE);
    locked([&] {
        while (!ql_diskIsBusy(session->disk)) {
            std::vector<uint8_t> block(piece.begin(), piece.end());
            ASSERT_EQ(ql_diskWrite(session->disk, tor, 1, 0, block), 0);
        }
    });
    Bytes block;
    put32(block, 0);
    put32(block, 0);
    block.insert(block.end(), data.begin(), data.begin() + BLOCK);
    send(message(QL_BT_PIECE, block));
    ASSERT_TRUE(waitForEvent(QL_PEER_CLIENT_GOT_BLOCK));
    const size_t before = consumed();
    send(Bytes{0, 0, 0, 0});  // a keep-alive
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(consumed(), before);

    ql_fdFileCheckin(session->fdCache, held);
    bool caughtUp = false;
    for (int i = 0; i < 500 && !caughtUp; ++i) {
        caughtUp = !ql_diskIsBusy(session->disk);
        if (!caughtUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(caughtUp);
    locked([&] { ql_peerMsgsDiskReady(peer->msgs); });
    EXPECT_TRUE(waitConsumed(before + 4));
    EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());
}

TEST_F(PeerMsgsTest, ChokeChangesAtMostOncePerPeriod) {
    locked([&] {
        ql_peerMsgsSetChoke(peer->msgs, false);
        EXPECT_FALSE(peer->peerIsChoked);
        const int64_t changedAt = peer->chokeChangedAt;
        // Allows for the clock passing into the next second between the change and this check.
        EXPECT_GE(changedAt, int64_t(time(nullptr)) - 1);

        // Too soon after the last change, so nothing happens. The time stamp stays as well, so
        // repeated tries do not put off the next allowed change.
        ql_peerMsgsSetChoke(peer->msgs, true);
        EXPECT_FALSE(peer->peerIsChoked);
        EXPECT_EQ(peer->chokeChangedAt, changedAt);

        // Moves the last change into the past instead of waiting out the period.
        peer->chokeChangedAt -= QL_MIN_CHOKE_PERIOD_SECS + 1;
        ql_peerMsgsSetChoke(peer->msgs, true);
        EXPECT_TRUE(peer->peerIsChoked);
        // The stamp must be newer than the one set back above, which shows that the accepted
        // change started a new period.
        EXPECT_GT(peer->chokeChangedAt, changedAt - QL_MIN_CHOKE_PERIOD_SECS - 1);
    });
}

// ---------------------------------------------------------------------------------------------
// The extension protocol and peer exchange

// An extended message: id 20, the extended id, the body.
Bytes ltep(uint8_t extendedId, const std::string& body) {
    Bytes payload{extendedId};
    payload.insert(payload.end(), body.begin(), body.end());
    return message(QL_BT_LTEP, payload);
}

// What our handshake offers where peer exchange is allowed.
// Every torrent serves its info dictionary; a public one offers peer exchange too.
const std::vector<ql_ltepMessage> kPexOffered = {{QL_LTEP_UT_PEX_NAME, QL_LTEP_UT_PEX},
                                                 {QL_LTEP_UT_METADATA_NAME, QL_LTEP_UT_METADATA}};
const std::vector<ql_ltepMessage> kMetadataOffered = {{QL_LTEP_UT_METADATA_NAME, QL_LTEP_UT_METADATA}};

// The same metainfo with the private flag set (another info hash, so another torrent).
std::string privateCopy(const std::string& metainfo) {
    ql_benc top;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return nothing.
    EXPECT_EQ(ql_bencLoad(metainfo.data(), metainfo.size(), &top, nullptr), 0);
    ql_benc* info = nullptr;
    // `info` points into the tree of `top`, so adding the flag changes what is saved, and the tree
    // may only be freed after that.
    EXPECT_TRUE(ql_bencDictFindDict(&top, "info", &info));
    ql_bencDictAddInt(info, "private", 1);
    std::string out = ql_bencSave(&top);
    ql_bencFree(&top);
    return out;
}

std::string compactPeer(const char* dotted, uint16_t port) {
    in_addr addr{};
    inet_pton(AF_INET, dotted, &addr);
    const uint16_t p = htons(port);
    return std::string(reinterpret_cast<const char*>(&addr), 4) +
           std::string(reinterpret_cast<const char*>(&p), 2);
}

// Our "port" message, after the bitfield, goes only to a peer whose handshake had the DHT bit,
// only while we run a node, and never on a private torrent's connection.
struct PortCase {
    const char* name;
    bool isDhtEnabled;
    bool peerRunsDht;
    bool isPrivate;
    bool isSent;
};

class PeerMsgsDhtTest : public PeerMsgsTest {
  protected:
    // Gives the session a peer port and the DHT setting; returns the port of our node once it
    // runs on that port's UDP (on the event thread), or 0 when it is not to run.
    int startDht(bool isEnabled) {
        const int peerPort = quenlit_test::freePort();
        EXPECT_GT(peerPort, 0);
        ql_sessionSetPeerPort(session, peerPort);
        for (int i = 0; i < 500 && ql_sessionGetPeerPort(session) != peerPort; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ql_sessionGetPeerPort(session), peerPort);
        ql_sessionSetDhtEnabled(session, isEnabled);
        const int nodePort = isEnabled ? peerPort : 0;
        for (int i = 0; i < 500 && ql_dhtSessionGetPort(session) != nodePort; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ql_dhtSessionGetPort(session), nodePort);
        return nodePort;
    }
};

class PeerMsgsPortTest : public PeerMsgsDhtTest, public testing::WithParamInterface<PortCase> {};

TEST_P(PeerMsgsPortTest, IsSentAfterTheBitfieldOrNotAtAll) {
    const PortCase c = GetParam();
    disconnect();
    const int peerPort = startDht(c.isDhtEnabled);
    if (c.isPrivate) {
        tor = addTorrent(privateCopy(makeMetainfo("data.bin", PIECE_SIZE, {{"", TOTAL_SIZE}}, data)), true);
        ASSERT_NE(tor, nullptr);
    }
    runsDht = c.peerRunsDht;
    connect();
    const Bytes bitfield = ourBitfield();
    EXPECT_EQ(pulseAndReceive(bitfield.size()), bitfield);
    if (!c.isSent) {
        EXPECT_FALSE(somethingArrives(300));
        return;
    }
    EXPECT_EQ(pulseAndReceive(7), (Bytes{0, 0, 0, 3, QL_BT_PORT, uint8_t(peerPort >> 8), uint8_t(peerPort)}));
}

// The peer's "port" message names its node, which our node asks for nodes (find_node) so
// that it may enter our table; a private torrent's peers are not asked.
TEST_F(PeerMsgsDhtTest, APeersPortIsAskedIntoOurTableUnlessTheTorrentIsPrivate) {
    disconnect();
    ASSERT_GT(startDht(true), 0);
    runsDht = true;
    ql_torrent* const publicTorrent = tor;
    ql_torrent* const privateTorrent =
        addTorrent(privateCopy(makeMetainfo("data.bin", PIECE_SIZE, {{"", TOTAL_SIZE}}, data)), true);
    ASSERT_NE(privateTorrent, nullptr);
    for (ql_torrent* torrent : {publicTorrent, privateTorrent}) {
        const bool isPrivate = torrent == privateTorrent;
        tor = torrent;
        connect();
        // The peer's node, on the peer's address.
        const int node = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(node, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
        ASSERT_EQ(bind(node, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t len = sizeof address;
        ASSERT_EQ(getsockname(node, reinterpret_cast<sockaddr*>(&address), &len), 0);
        const uint16_t port = ntohs(address.sin_port);
        send(message(QL_BT_PORT, {uint8_t(port >> 8), uint8_t(port)}));

        pollfd pfd{node, POLLIN, 0};
        const bool asked = poll(&pfd, 1, isPrivate ? 500 : 5000) > 0;
        EXPECT_EQ(asked, !isPrivate) << (isPrivate ? "private" : "public");
        if (asked) {
            char query[1500];
            const ssize_t got = recv(node, query, sizeof query, 0);
            ASSERT_GT(got, 0);
            EXPECT_NE(std::string(query, size_t(got)).find("9:find_node"), std::string::npos);
        }
        ::close(node);
        locked([&] { EXPECT_EQ(peer->dhtPort, htons(port)); });
        disconnect();
    }
    tor = publicTorrent;
    connect();
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerMsgsPortTest,
                         testing::Values(PortCase{"ToANodeWhileOursRuns", true, true, false, true},
                                         PortCase{"NotToAPeerWithoutNode", true, false, false, false},
                                         PortCase{"NotWhileTheDhtIsOff", false, true, false, false},
                                         PortCase{"NotOnAPrivateTorrent", true, true, true, false}),
                         [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

class PeerMsgsLtepTest : public PeerMsgsTest {
  protected:
    void SetUp() override {
        // Must come before the base SetUp, which already connects. Peer exchange is switched on
        // only after that, hence the second connection.
        speaksLtep = true;
        PeerMsgsTest::SetUp();
        ql_sessionSetPexEnabled(session, true);
        reconnect();
    }

    // The next message we send, whole: length, id, payload.
    Bytes nextMessage() {
        Bytes out = pulseAndReceive(4);
        if (out.size() < 4) return out;
        const uint32_t len = uint32_t(out[0]) << 24 | out[1] << 16 | out[2] << 8 | out[3];
        // Reads just this message and leaves the next one alone. If nothing comes in time the
        // result is short or empty, so a test that indexes it relies on a message being there.
        const Bytes rest = pulseAndReceive(len);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }

    // Sends bytes and waits until the parser has taken them.
    void sendAndWait(const Bytes& bytes) {
        // waitConsumed wants the total of the whole connection, not the size of this message.
        sent += bytes.size();
        send(bytes);
        ASSERT_TRUE(waitConsumed(sent));
    }

    int knownAddresses() {
        int known = -1;
        // Looks the torrent up by its hash, so the answer follows `tor` when a test replaces it.
        locked([&] { known = ql_peerMgrTorrentStats(session->peerMgr, tor->info.hash).peersKnown; });
        return known;
    }

    // disconnect() does not reset this, so any reconnect has to come before the first sendAndWait
    // of a test.
    size_t sent = 0;
};

TEST_F(PeerMsgsLtepTest, OurHandshakeGoesBeforeTheBitfield) {
    const int port = ql_sessionGetPeerPort(session);
    EXPECT_EQ(nextMessage(), ltep(QL_LTEP_HANDSHAKE, ql_ltepBuildHandshake(false, kPexOffered, port,
                                                                           int64_t(tor->infoDict.size()))));
    EXPECT_EQ(nextMessage(), ourBitfield());

    // With encryption preferred, "e" says so.
    ql_sessionSetEncryption(session, QL_ENCRYPTION_PREFERRED);
    reconnect();
    EXPECT_EQ(nextMessage(), ltep(QL_LTEP_HANDSHAKE, ql_ltepBuildHandshake(true, kPexOffered, port,
                                                                           int64_t(tor->infoDict.size()))));
}

TEST_F(PeerMsgsLtepTest, WithoutTheExtensionBitNoHandshakeAndNoPexGoOut) {
    speaksLtep = false;
    reconnect();
    // The peer offers peer exchange here, so the silence below can only come from the missing
    // extension bit.
    sendAndWait(ltep(QL_LTEP_HANDSHAKE, "d1:md6:ut_pexi1eee"));
    EXPECT_EQ(nextMessage(), ourBitfield());
    EXPECT_FALSE(somethingArrives(300));
}

TEST_F(PeerMsgsLtepTest, ThePeersHandshakeSetsItsPortEncryptionAndRequestLimit) {
    sendAndWait(ltep(QL_LTEP_HANDSHAKE,
                     "d1:ei1e1:md6:ut_pexi3ee1:pi7000e4:reqqi2e1:v5:other"
                     "e"));
    locked([&] {
        EXPECT_EQ(peer->port, htons(7000));
        EXPECT_EQ(peer->encryptionPreference, 1);
        EXPECT_EQ(ql_peerMsgsGetPeerRequestQueue(peer->msgs), 2u);
    });
    // Byte 5 is the extended id, after four bytes of length and the message id.
    EXPECT_EQ(nextMessage()[5], QL_LTEP_HANDSHAKE);
    EXPECT_EQ(nextMessage(), ourBitfield());
    // Peer exchange answers the handshake, under the peer's id for it.
    EXPECT_EQ(nextMessage(), ltep(3, "d5:added0:7:added.f0:7:dropped0:e"));

    // The peer keeps 2 requests: no more than 2 are sent.
    sendAndWait(message(QL_BT_HAVE_ALL));
    sendAndWait(message(QL_BT_UNCHOKE));
    locked([&] {
        ql_peerMsgsPulse(peer->msgs);
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 0, 0, BLOCK), QL_REQUEST_OK);
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 0, BLOCK, BLOCK), QL_REQUEST_OK);
        // Two requests fill the queue although neither has been sent yet.
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 1, 0, BLOCK), QL_REQUEST_FULL);
        ql_peerMsgsPulse(peer->msgs);
        EXPECT_EQ(ql_peerMsgsSentRequestCount(peer->msgs), 2);
        // Sending emptied the queue, so one more is accepted. The next pulse must hold it back,
        // since two are still unanswered: 2 sent, 1 queued.
        EXPECT_EQ(ql_peerMsgsAddRequest(peer->msgs, 1, 0, BLOCK), QL_REQUEST_OK);
        ql_peerMsgsPulse(peer->msgs);
        EXPECT_EQ(ql_peerMsgsSentRequestCount(peer->msgs), 2);
        EXPECT_EQ(ql_peerMsgsQueuedRequestCount(peer->msgs), 1);
    });
}

// A "port" message names the peer's DHT node: where the peer takes connections, which peer
// exchange passes on, stays what its extension handshake said.
TEST_F(PeerMsgsLtepTest, APortMessageGivesTheDhtPortAndLeavesThePeersPort) {
    sendAndWait(ltep(QL_LTEP_HANDSHAKE, "d1:pi7000ee"));
    locked([&] { EXPECT_EQ(peer->dhtPort, 0); });
    sendAndWait(message(QL_BT_PORT, {0xc7, 0x38}));  // 51000
    locked([&] {
        EXPECT_EQ(peer->port, htons(7000));
        EXPECT_EQ(peer->dhtPort, htons(51000));
    });
    sendAndWait(ltep(QL_LTEP_HANDSHAKE, "d1:pi7001ee"));
    sendAndWait(message(QL_BT_PORT, {0x00, 0x01}));
    locked([&] {
        EXPECT_EQ(peer->port, htons(7001));
        EXPECT_EQ(peer->dhtPort, htons(1));
    });
    EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());
}

TEST_F(PeerMsgsLtepTest, PexOffTurnsPeerExchangeOffAndABadHandshakeIsIgnored) {
    // Id 0 for an extension means that the peer does not want it.
    sendAndWait(ltep(QL_LTEP_HANDSHAKE, "d1:md6:ut_pexi0eee"));
    sendAndWait(ltep(QL_LTEP_HANDSHAKE, "not bencode"));
    // Shows that the parser is still in step after the body it could not decode.
    sendAndWait(message(QL_BT_INTERESTED));
    EXPECT_EQ(nextMessage()[5], QL_LTEP_HANDSHAKE);
    EXPECT_EQ(nextMessage(), ourBitfield());
    EXPECT_FALSE(somethingArrives(300));
    EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());
    locked([&] { EXPECT_TRUE(peer->peerIsInterested); });
}

TEST_F(PeerMsgsLtepTest, UnknownExtendedMessagesAreSkipped) {
    sendAndWait(ltep(7, "some body of an extension we do not speak"));
    sendAndWait(message(QL_BT_INTERESTED));
    EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());
    locked([&] { EXPECT_TRUE(peer->peerIsInterested); });
}

TEST_F(PeerMsgsLtepTest, PexPeersBecomeAddressesUnlessBlockedOrWithoutPort) {
    const std::string blocked = dir.str() + "/blocked.txt";
    std::ofstream(blocked) << "test:10.0.0.3-10.0.0.3\n";
    locked([&] {
        ql_blocklist* list = ql_blocklistNew((dir.str() + "/blocked.bin").c_str(), true);
        ASSERT_EQ(ql_blocklistSetContent(list, blocked.c_str()), 1u);
        session->blocklists.push_back(list);
    });
    // Three entries of 6 bytes make the 18 in the message below. The second is on the blocklist
    // and the third has port 0, which leaves one address.
    const std::string added =
        compactPeer("10.0.0.2", 6881) + compactPeer("10.0.0.3", 6881) + compactPeer("10.0.0.4", 0);
    sendAndWait(ltep(QL_LTEP_UT_PEX, "d5:added18:" + added + "e"));
    EXPECT_EQ(knownAddresses(), 1);
    // A peer that sends us peer exchange takes part in it, but without an id of its own for it
    // it is sent none.
    EXPECT_EQ(nextMessage()[5], QL_LTEP_HANDSHAKE);
    EXPECT_EQ(nextMessage(), ourBitfield());
    EXPECT_FALSE(somethingArrives(300));
}

TEST_F(PeerMsgsLtepTest, APrivateTorrentNeitherOffersNorTakesPeerExchange) {
    disconnect();
    tor = addTorrent(privateCopy(makeMetainfo("data.bin", PIECE_SIZE, {{"", TOTAL_SIZE}}, data)), true);
    ASSERT_NE(tor, nullptr);
    ASSERT_TRUE(tor->info.isPrivate);
    connect();
    EXPECT_EQ(nextMessage(), ltep(QL_LTEP_HANDSHAKE, ql_ltepBuildHandshake(false, kMetadataOffered,
                                                                           ql_sessionGetPeerPort(session),
                                                                           int64_t(tor->infoDict.size()))));
    sendAndWait(ltep(QL_LTEP_HANDSHAKE, "d1:md6:ut_pexi1eee"));
    sendAndWait(ltep(QL_LTEP_UT_PEX, "d5:added6:" + compactPeer("10.0.0.2", 6881) + "e"));
    EXPECT_EQ(knownAddresses(), 0);
    EXPECT_EQ(nextMessage(), ourBitfield());
    EXPECT_FALSE(somethingArrives(300));
}

}  // namespace
