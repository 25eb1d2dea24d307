#include "libquenlit/peer-io.h"

#include <event2/buffer.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/crypto.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/net.h"
#include "libquenlit/session.h"
#include "support/event-session.h"

using namespace quenlit_test;

namespace {

const uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

size_t counted(size_t bytes) {
    return size_t(double(bytes) / QL_IO_OVERHEAD_FACTOR);
}

std::vector<uint8_t> pattern(size_t n, size_t offset = 0) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t((i + offset) % 251);
    return bytes;
}

// What the connection's callbacks saw, filled on the event thread and read by the test.
struct Recorder {
    std::mutex mutex;
    std::vector<uint8_t> received;
    std::vector<std::pair<size_t, bool>> writes;  // bytesWritten, wasPieceData
    std::vector<short> errors;
    int readCalls = 0;
    // The owner consumes input only once this many bytes are buffered (0: whatever is there).
    size_t messageSize = 0;

    size_t receivedSize() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    size_t writeCount() {
        std::lock_guard lock(mutex);
        return writes.size();
    }
    size_t errorCount() {
        std::lock_guard lock(mutex);
        return errors.size();
    }
    size_t writtenTotal() {
        std::lock_guard lock(mutex);
        return std::accumulate(writes.begin(), writes.end(), size_t(0),
                               [](size_t sum, const auto& w) { return sum + w.first; });
    }

    static int canRead(ql_peerIo* io, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mutex);
        ++r->readCalls;
        evbuffer* in = ql_peerIoGetReadBuffer(io);
        const size_t len = evbuffer_get_length(in);
        if (len < std::max<size_t>(r->messageSize, 1)) return QL_READ_MORE;
        const size_t take = r->messageSize > 0 ? r->messageSize : len;
        const size_t old = r->received.size();
        r->received.resize(old + take);
        ql_peerIoReadBytes(io, in, r->received.data() + old, take);
        return QL_READ_NOW;
    }
    static void didWrite(ql_peerIo*, size_t bytesWritten, bool wasPieceData, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mutex);
        r->writes.emplace_back(bytesWritten, wasPieceData);
    }
    static void gotError(ql_peerIo*, short what, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard lock(r->mutex);
        r->errors.push_back(what);
    }
};

// Whether any byte arrives at the peer within a short while.
bool somethingArrives(TestPeer& peer) {
    pollfd p{peer.fd(), POLLIN, 0};
    return poll(&p, 1, 300) == 1;
}

class PeerIo : public EventSessionTest {
  protected:
    void TearDown() override {
        // On the event thread, as the peer manager does: no callback may be reading the
        // connection's callbacks while they are cleared.
        if (io != nullptr) runInEventThread([&] { ql_peerIoFree(io); });
        peer.reset();
        EventSessionTest::TearDown();
    }

    // An outgoing connection to the test's listener, with the recorder as its owner.
    void connectOutgoing(bool withCallbacks = true) {
        runInEventThread([&] {
            const in_addr addr = listener.addr();
            const int s = ql_netOpenTCP(session->fdCache, &addr, listener.port());
            io = ql_peerIoNewOutgoing(session, &addr, listener.port(), kHash, s);
            ql_peerIoSetEncryption(io, QL_PEER_ENCRYPTION_NONE);
            if (withCallbacks)
                ql_peerIoSetCallbacks(io, Recorder::canRead, Recorder::didWrite, Recorder::gotError,
                                      &recorder);
        });
        ASSERT_NE(io, nullptr);
        peer = std::make_unique<TestPeer>(listener.accept());
        ASSERT_GE(peer->fd(), 0);
    }

    void write(const std::vector<uint8_t>& bytes, bool isPieceData) {
        runInEventThread([&] { ql_peerIoWrite(io, bytes.data(), bytes.size(), isPieceData); });
    }
    void setBandwidth(int dir, size_t bytesLeft) {
        runInEventThread([&] { ql_peerIoSetBandwidth(io, dir, bytesLeft); });
    }
    size_t bandwidthUsed(int dir) {
        size_t used = 0;
        runInEventThread([&] { used = ql_peerIoGetBandwidthUsed(io, dir); });
        return used;
    }

    TestListener listener;
    Recorder recorder;
    ql_peerIo* io = nullptr;
    std::unique_ptr<TestPeer> peer;
};

TEST_F(PeerIo, PieceDataSentInPartsIsCountedPartByPart) {
    connectOutgoing();
    const auto bytes = pattern(400000);
    write(bytes, true);
    ASSERT_EQ(peer->recv(bytes.size()), bytes);
    ASSERT_TRUE(
        waitFor([&] { return recorder.writtenTotal() + recorder.writeCount() >= counted(bytes.size()); }));

    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.writes.size(), 2u);
    size_t total = 0;
    for (const auto& [written, wasPieceData] : recorder.writes) {
        EXPECT_TRUE(wasPieceData);
        total += written;
    }
    // Each part is rounded down on its own.
    EXPECT_LE(total, counted(bytes.size()));
    EXPECT_GE(total + recorder.writes.size(), counted(bytes.size()));
}

TEST_F(PeerIo, ProtocolBytesDoNotUseTheUploadAllowance) {
    connectOutgoing();
    setBandwidth(QL_UP, 5000);
    write(pattern(500), false);
    ASSERT_EQ(peer->recv(500).size(), 500u);
    ASSERT_TRUE(waitFor([&] { return recorder.writtenTotal() == counted(500); }));
    EXPECT_EQ(bandwidthUsed(QL_UP), 0u);
    EXPECT_FALSE(recorder.writes.front().second);

    write(pattern(1000), true);
    ASSERT_EQ(peer->recv(1000).size(), 1000u);
    ASSERT_TRUE(waitFor([&] { return recorder.writtenTotal() == counted(500) + counted(1000); }));
    EXPECT_EQ(bandwidthUsed(QL_UP), counted(1000));
}

TEST_F(PeerIo, TheUploadAllowanceHoldsBytesBackInOrder) {
    connectOutgoing();
    setBandwidth(QL_UP, 100);
    const auto bytes = pattern(1000);
    write(bytes, true);

    auto got = peer->recv(100);
    ASSERT_EQ(got.size(), 100u);
    ASSERT_TRUE(waitFor([&] { return bandwidthUsed(QL_UP) == counted(100); }));
    EXPECT_FALSE(somethingArrives(*peer));

    setBandwidth(QL_UP, 2000);
    const auto rest = peer->recv(900);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, bytes);
}

TEST_F(PeerIo, LoweringTheAllowanceTakesQueuedBytesBackWithoutReordering) {
    connectOutgoing();
    // More than the kernel buffers hold (it grows a send buffer up to 4 MiB by default)
    // while the peer does not read: most of it waits in the connection's output buffer.
    const auto bytes = pattern(12000000);
    write(bytes, true);
    setBandwidth(QL_UP, 1000);

    std::vector<uint8_t> got;
    while (somethingArrives(*peer)) {
        uint8_t chunk[65536];
        const ssize_t n = recv(peer->fd(), chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    ASSERT_LT(got.size(), bytes.size());

    runInEventThread([&] { ql_peerIoSetBandwidthUnlimited(io, QL_UP); });
    const auto rest = peer->recv(bytes.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, bytes);
}

TEST_F(PeerIo, ADownloadAllowanceOfZeroStopsReadingUntilANewOne) {
    connectOutgoing();
    setBandwidth(QL_DOWN, 0);
    peer->send(pattern(100));
    EXPECT_FALSE(waitFor([&] { return recorder.receivedSize() > 0; }, std::chrono::milliseconds(300)));

    setBandwidth(QL_DOWN, 50);
    ASSERT_TRUE(waitFor([&] { return recorder.receivedSize() >= 50; }));
    // 50 bytes count as 53: the allowance is spent and reading stops again.
    EXPECT_FALSE(waitFor([&] { return recorder.receivedSize() > 50; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(bandwidthUsed(QL_DOWN), counted(50));

    setBandwidth(QL_DOWN, 1000);
    ASSERT_TRUE(waitFor([&] { return recorder.receivedSize() == 100; }));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.received, pattern(100));
}

TEST_F(PeerIo, PausedReadingHoldsWhatArrivesUntilResumedWhateverTheAllowance) {
    struct Case {
        const char* what;
        bool unlimited;
    };
    for (const Case c : {Case{"unlimited", true}, Case{"a new allowance meanwhile", false}}) {
        SCOPED_TRACE(c.what);
        connectOutgoing();
        runInEventThread([&] {
            if (c.unlimited) ql_peerIoSetBandwidthUnlimited(io, QL_DOWN);
            ql_peerIoSetReadingPaused(io, true);
        });
        peer->send(pattern(100));
        if (!c.unlimited) setBandwidth(QL_DOWN, 1000);
        EXPECT_FALSE(waitFor([&] { return recorder.receivedSize() > 0; }, std::chrono::milliseconds(300)));

        runInEventThread([&] { ql_peerIoSetReadingPaused(io, false); });
        ASSERT_TRUE(waitFor([&] { return recorder.receivedSize() == 100; }));
        {
            std::lock_guard lock(recorder.mutex);
            EXPECT_EQ(recorder.received, pattern(100));
            recorder.received.clear();
        }
        runInEventThread([&] { ql_peerIoFree(io); });
        io = nullptr;
    }
}

TEST_F(PeerIo, AMessageLargerThanTheAllowanceIsReadAcrossPeriodsWithoutSpinning) {
    recorder.messageSize = 1200;
    connectOutgoing();
    setBandwidth(QL_DOWN, 500);
    peer->send(pattern(1200));
    for (int period = 0; period < 100 && recorder.receivedSize() < 1200; ++period) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        setBandwidth(QL_DOWN, 500);
    }
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.received, pattern(1200));
    // A buffer left full with reading enabled would have called the owner without end.
    EXPECT_LT(recorder.readCalls, 50);
}

TEST_F(PeerIo, NewCallbacksGetTheInputAlreadyBuffered) {
    connectOutgoing(false);
    peer->send(pattern(10));
    ASSERT_TRUE(waitFor([&] { return bandwidthUsed(QL_DOWN) == counted(10); }));

    runInEventThread([&] {
        ql_peerIoSetCallbacks(io, Recorder::canRead, Recorder::didWrite, Recorder::gotError, &recorder);
    });
    EXPECT_EQ(recorder.receivedSize(), 10u);
    EXPECT_EQ(bandwidthUsed(QL_DOWN), counted(10));
}

TEST_F(PeerIo, TheEncipheringHelpersSpeakToThePeersStreams) {
    connectOutgoing();
    ql_crypto* theirs = ql_cryptoNew(kHash, true);
    ASSERT_NE(theirs, nullptr);
    int len = 0;
    const uint8_t* theirPublic = ql_cryptoGetMyPublicKey(theirs, &len);
    runInEventThread([&] {
        ql_crypto* ours = ql_peerIoGetCrypto(io);
        ASSERT_NE(ql_cryptoComputeSecret(ours, theirPublic), nullptr);
        ql_cryptoEncryptInit(ours);
        ql_cryptoDecryptInit(ours);
        ql_peerIoSetEncryption(io, QL_PEER_ENCRYPTION_RC4);
        evbuffer* out = evbuffer_new();
        ql_peerIoWriteUint32(io, out, 0x01020304);
        ql_peerIoWriteUint16(io, out, 0x0506);
        ql_peerIoWriteUint8(io, out, 7);
        ql_peerIoWriteBytes(io, out, "hello", 5);
        ql_peerIoWriteBuf(io, out, false);
        EXPECT_EQ(evbuffer_get_length(out), 0u);
        evbuffer_free(out);
    });
    int ourLen = 0;
    const uint8_t* ourPublic = nullptr;
    runInEventThread([&] { ourPublic = ql_cryptoGetMyPublicKey(ql_peerIoGetCrypto(io), &ourLen); });
    ASSERT_NE(ql_cryptoComputeSecret(theirs, ourPublic), nullptr);
    ql_cryptoDecryptInit(theirs);
    ql_cryptoEncryptInit(theirs);

    auto wire = peer->recv(12);
    ASSERT_EQ(wire.size(), 12u);
    ql_cryptoDecryptInPlace(theirs, wire.size(), wire.data());
    EXPECT_EQ(wire, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 'h', 'e', 'l', 'l', 'o'}));

    // Their bytes, deciphered by the owner's reads: two numbers, a drained pad, text.
    std::vector<uint8_t> reply = {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0, 0, 0, 'o', 'k'};
    ql_cryptoEncryptInPlace(theirs, reply.size(), reply.data());
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    char text[3] = {};
    struct Reader {
        uint32_t* u32;
        uint16_t* u16;
        char* text;
        std::atomic<bool> done{false};
    } reader{&u32, &u16, text};
    runInEventThread([&] {
        ql_peerIoSetCallbacks(
            io,
            [](ql_peerIo* io, void* user) {
                auto* r = static_cast<Reader*>(user);
                evbuffer* in = ql_peerIoGetReadBuffer(io);
                if (evbuffer_get_length(in) < 11) return QL_READ_MORE;
                ql_peerIoReadUint32(io, in, r->u32);
                ql_peerIoReadUint16(io, in, r->u16);
                ql_peerIoDrain(io, in, 3);
                ql_peerIoReadBytes(io, in, r->text, 2);
                r->done = true;
                return QL_READ_MORE;
            },
            nullptr, nullptr, &reader);
    });
    peer->send(reply);
    ASSERT_TRUE(waitFor([&] { return reader.done.load(); }));
    EXPECT_EQ(u32, 0xA1A2A3A4u);
    EXPECT_EQ(u16, 0xB1B2u);
    EXPECT_STREQ(text, "ok");
    ql_cryptoFree(theirs);
}

TEST_F(PeerIo, ReconnectOpensANewConnectionToTheSamePeer) {
    connectOutgoing();
    int result = -1;
    runInEventThread([&] { result = ql_peerIoReconnect(io); });
    ASSERT_EQ(result, 0);
    TestPeer second(listener.accept());
    ASSERT_GE(second.fd(), 0);
    EXPECT_TRUE(peer->waitForClose());

    write(pattern(20), false);
    EXPECT_EQ(second.recv(20), pattern(20));
    second.send(pattern(5));
    EXPECT_TRUE(waitFor([&] { return recorder.receivedSize() == 5; }));
}

TEST_F(PeerIo, ReconnectWithoutASocketLeftReturnsMinusOne) {
    connectOutgoing();
    const uint16_t limit = ql_fdGetPeerLimit(session->fdCache);
    int result = 0;
    runInEventThread([&] {
        // No room even for the socket that the old one gives back.
        ql_fdSetPeerLimit(session->fdCache, 0);
        result = ql_peerIoReconnect(io);
        ql_fdSetPeerLimit(session->fdCache, limit);
    });
    ASSERT_EQ(result, -1);
    EXPECT_TRUE(peer->waitForClose());
}

TEST_F(PeerIo, AnIdleConnectionTimesOut) {
    connectOutgoing();
    runInEventThread([&] { ql_peerIoSetTimeoutSecs(io, 1); });
    ASSERT_TRUE(waitFor([&] { return recorder.errorCount() > 0; }, std::chrono::milliseconds(3000)));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.errors.front(), 0x41);  // reading, timeout
}

TEST_F(PeerIo, WritingToAPeerThatHasGoneReportsAnErrorInsteadOfKillingTheProcess) {
    signal(SIGPIPE, SIG_DFL);
    connectOutgoing();
    peer->close();
    for (int i = 0; i < 50 && recorder.errorCount() == 0; ++i) {
        write(pattern(65536), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(recorder.errorCount(), 0u);
    signal(SIGPIPE, SIG_IGN);
}

TEST_F(PeerIo, AnOwnerMayFreeTheConnectionFromItsReadCallback) {
    struct Owner {
        std::atomic<bool> freed{false};
    } owner;
    connectOutgoing();
    runInEventThread([&] {
        ql_peerIoSetCallbacks(
            io,
            [](ql_peerIo* io, void* user) {
                ql_peerIoFree(io);
                static_cast<Owner*>(user)->freed = true;
                return QL_READ_ERR;
            },
            nullptr, nullptr, &owner);
    });
    peer->send(pattern(10));
    ASSERT_TRUE(waitFor([&] { return owner.freed.load(); }));
    io = nullptr;
    EXPECT_TRUE(peer->waitForClose());
}

// Without a socket, what the test hands over is read as if it had come from the peer: whole
// or in parts, deciphered, and counted against the download allowance.
TEST_F(PeerIo, BytesHandedToAConnectionWithoutASocketAreReadAsReceived) {
    ql_crypto* remote = nullptr;
    runInEventThread([&] {
        in_addr addr{};
        addr.s_addr = htonl(0x7F000002);
        io = ql_peerIoNewIncoming(session, &addr, htons(6881), -1);
        ASSERT_NE(io, nullptr);
        ql_peerIoSetTorrentHash(io, kHash);
        remote = ql_cryptoNew(kHash, false);
        int len = 0;
        const uint8_t* publicKey = ql_cryptoGetMyPublicKey(remote, &len);
        ASSERT_NE(ql_cryptoComputeSecret(ql_peerIoGetCrypto(io), publicKey), nullptr);
        ASSERT_NE(ql_cryptoComputeSecret(remote, publicKey), nullptr);
        ql_cryptoDecryptInit(ql_peerIoGetCrypto(io));
        ql_cryptoEncryptInit(remote);
        ql_peerIoSetEncryption(io, QL_PEER_ENCRYPTION_RC4);
        ql_peerIoSetBandwidth(io, QL_DOWN, 1000);
        recorder.messageSize = 30;
        ql_peerIoSetCallbacks(io, Recorder::canRead, Recorder::didWrite, Recorder::gotError, &recorder);
    });
    std::vector<uint8_t> sent = pattern(50);
    runInEventThread([&] {
        ql_cryptoEncryptInPlace(remote, sent.size(), sent.data());
        ql_peerIoReceive(io, sent.data(), 20);
        EXPECT_EQ(recorder.receivedSize(), 0u);  // the owner waits for 30 bytes
        ql_peerIoReceive(io, sent.data() + 20, 30);
        EXPECT_EQ(ql_peerIoGetBandwidthUsed(io, QL_DOWN), counted(20) + counted(30));
    });
    EXPECT_EQ(recorder.received, pattern(30));
    // The other 20 wait in the read buffer for the owner's next 10.
    runInEventThread([&] {
        EXPECT_EQ(evbuffer_get_length(ql_peerIoGetReadBuffer(io)), 20u);
        ql_cryptoFree(remote);
    });
    EXPECT_EQ(recorder.errorCount(), 0u);
}

TEST_F(PeerIo, AddressesAreWrittenWithThePortInHostOrder) {
    in_addr addr{};
    addr.s_addr = htonl(0x7F000001);
    EXPECT_STREQ(ql_peerIoAddrStr(&addr, htons(51413)), "127.0.0.1:51413");
}

}  // namespace
