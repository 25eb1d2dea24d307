#include "libquenlit/peer-io.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

#include "libquenlit/crypto.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/net.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/utils.h"

namespace {

const char* const LOG_NAME = "peer-io";

// Most bytes moved by one read or one write of the socket: libevent's default of 16 KiB
// makes a system call per block, the larger size lets one call move a burst of blocks.
constexpr ev_ssize_t MAX_SINGLE_TRANSFER = 256 * 1024;

// With the write low watermark this high, libevent calls the write callback after every
// write, which is where sent bytes are counted.
constexpr size_t WRITE_LOW_WATERMARK = 2147483647;

struct Bandwidth {
    bool isUnlimited = true;
    size_t bytesUsed = 0;
    size_t bytesLeft = 0;
};

// One write of the owner, for the part of it not yet sent.
struct OutputRecord {
    bool isPieceData;
    size_t length;
};

}  // namespace

struct ql_peerIo {
    bool isIncoming = false;
    bool peerIdIsSet = false;
    bool extendedProtocolSupported = false;
    bool dhtSupported = false;
    bool isReadingStopped = false;
    bool isReadingPaused = false;  // until the owner resumes it: see ql_peerIoSetReadingPaused
    int encryptionMode = 0;
    int timeout = 8;
    uint16_t port = 0;
    int socket = -1;
    uint8_t peerId[20] = {};
    time_t timeCreated = 0;
    ql_session* session = nullptr;
    in_addr addr{};
    bufferevent* bufev = nullptr;
    // Bytes written by the owner that the upload allowance holds back.
    evbuffer* output = nullptr;
    std::deque<OutputRecord> outputDataTypes;
    ql_canReadCB canRead = nullptr;
    ql_didWriteCB didWrite = nullptr;
    ql_gotErrorCB gotError = nullptr;
    void* userData = nullptr;
    // Length of the bufferevent's output after the last adjustment, and of its input after
    // the owner last read: what libevent did in between is the difference.
    size_t outputBufferSize = 0;
    size_t inputBufferSize = 0;
    Bandwidth bandwidth[2];
    ql_crypto* crypto = nullptr;
};

static size_t countBytes(size_t bytes) noexcept {
    return size_t(double(bytes) * (1.0 / QL_IO_OVERHEAD_FACTOR));
}

static void consume(Bandwidth& band, size_t counted) noexcept {
    band.bytesUsed += counted;
    band.bytesLeft -= std::min(band.bytesLeft, counted);
}

// Keeps at most the upload allowance in the bufferevent's output; the rest waits in
// io->output, in the order written.
static void adjustOutputBuffer(ql_peerIo* io) noexcept {
    evbuffer* live = bufferevent_get_output(io->bufev);
    const Bandwidth& up = io->bandwidth[QL_UP];
    if (up.isUnlimited) {
        evbuffer_add_buffer(live, io->output);
    } else {
        const size_t left = up.bytesLeft;
        const size_t cur = evbuffer_get_length(live);
        if (cur < left) {
            evbuffer_remove_buffer(io->output, live, std::min(left - cur, evbuffer_get_length(io->output)));
        } else if (left < cur) {
            // The bufferevent keeps the front of its output frozen while it owns it.
            evbuffer_unfreeze(live, 1);
            evbuffer* head = evbuffer_new();
            evbuffer_remove_buffer(live, head, left);
            evbuffer_prepend_buffer(io->output, live);
            evbuffer_add_buffer(live, head);
            evbuffer_free(head);
            evbuffer_freeze(live, 1);
        }
    }
    if (evbuffer_get_length(live) > 0) bufferevent_enable(io->bufev, EV_WRITE);
    io->outputBufferSize = evbuffer_get_length(live);
    ql_dbgTrace(LOG_NAME, "after adjusting the output buffer, its size is now %zu", io->outputBufferSize);
}

// Lets the bufferevent read at most the download allowance beyond what is buffered, and
// stops reading when the allowance is spent: a buffer left full with reading enabled would
// make libevent call the read callback again and again.
static void adjustInputBuffer(ql_peerIo* io) noexcept {
    const Bandwidth& down = io->bandwidth[QL_DOWN];
    if (io->isReadingStopped || io->isReadingPaused) {
        bufferevent_disable(io->bufev, EV_READ);
    } else if (down.isUnlimited) {
        ql_dbgTrace(LOG_NAME, "unlimited reading...");
        bufferevent_setwatermark(io->bufev, EV_READ, 0, 0);
        bufferevent_enable(io->bufev, EV_READ);
    } else if (down.bytesLeft > 0) {
        ql_dbgTrace(LOG_NAME, "enabling reading of %zu more bytes", down.bytesLeft);
        const size_t buffered = evbuffer_get_length(bufferevent_get_input(io->bufev));
        bufferevent_setwatermark(io->bufev, EV_READ, 0, buffered + down.bytesLeft);
        bufferevent_enable(io->bufev, EV_READ);
    } else {
        ql_dbgTrace(LOG_NAME, "disabling reads because we've hit our limit");
        bufferevent_disable(io->bufev, EV_READ);
    }
}

// libevent 2.1 reads at most 4 KiB per readiness event, a dozen system calls per block: a
// connection without a download limit takes whatever else the socket holds at once, up to
// MAX_SINGLE_TRANSFER. Errors and the end of the stream are left to libevent's next read,
// which reports them.
static void readMore(ql_peerIo* io, evbuffer* input) noexcept {
    if (io->isReadingStopped || io->isReadingPaused || !io->bandwidth[QL_DOWN].isUnlimited) return;
    // The bufferevent keeps the end of its input frozen while it owns it.
    evbuffer_unfreeze(input, 0);
    evbuffer_iovec vec[2];
    const int n = evbuffer_reserve_space(input, MAX_SINGLE_TRANSFER, vec, 2);
    if (n > 0) {
        iovec iov[2];
        for (int i = 0; i < n; ++i)
            iov[i] = {vec[i].iov_base, vec[i].iov_len};
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = size_t(n);
        // Never waits, whatever mode the socket was made in.
        const ssize_t got = recvmsg(io->socket, &message, MSG_DONTWAIT);
        size_t left = got > 0 ? size_t(got) : 0;
        for (int i = 0; i < n; ++i) {
            vec[i].iov_len = std::min(vec[i].iov_len, left);
            left -= vec[i].iov_len;
        }
        if (got > 0) evbuffer_commit_space(input, vec, n);
    }
    evbuffer_freeze(input, 0);
}

static void canReadWrapper(bufferevent* bev, void* vio) noexcept {
    auto* io = static_cast<ql_peerIo*>(vio);
    evbuffer* input = bufferevent_get_input(bev);
    readMore(io, input);
    const size_t len = evbuffer_get_length(input);
    ql_dbgTrace(LOG_NAME, "canRead");

    if (io->inputBufferSize < len) {
        Bandwidth& down = io->bandwidth[QL_DOWN];
        consume(down, countBytes(len - io->inputBufferSize));
        ql_dbgTrace(LOG_NAME, "%zu new input bytes. bytesUsed is %zu, bytesLeft is %zu",
                    len - io->inputBufferSize, down.bytesUsed, down.bytesLeft);
        adjustInputBuffer(io);
    }
    // Counted now, so that a new owner given the input from inside canRead does not count it again.
    io->inputBufferSize = len;

    if (io->canRead != nullptr) {
        ql_session* session = io->session;
        bool isGone = false;
        ql_sessionLock(session);
        while (io->canRead != nullptr) {
            const int ret = io->canRead(io, io->userData);
            if (ret == QL_READ_ERR) {
                isGone = true;
                break;
            }
            // A connection that failed while its input was read takes nothing more of it.
            if (ret == QL_READ_MORE || io->isReadingStopped || evbuffer_get_length(input) == 0) break;
        }
        ql_sessionUnlock(session);
        if (isGone) return;
    }

    io->inputBufferSize = evbuffer_get_length(input);
    if (!io->bandwidth[QL_DOWN].isUnlimited) adjustInputBuffer(io);
}

static void didWriteWrapper(bufferevent* bev, void* vio) noexcept {
    auto* io = static_cast<ql_peerIo*>(vio);
    const size_t len = evbuffer_get_length(bufferevent_get_output(bev));
    ql_dbgTrace(LOG_NAME, "didWrite... io->outputBufferSize was %zu, is now %zu", io->outputBufferSize, len);

    if (len < io->outputBufferSize) {
        size_t written = io->outputBufferSize - len;
        while (written > 0 && !io->outputDataTypes.empty()) {
            OutputRecord& record = io->outputDataTypes.front();
            const size_t chunk = std::min(record.length, written);
            const size_t counted = countBytes(chunk);
            if (record.isPieceData) consume(io->bandwidth[QL_UP], counted);
            const bool wasPieceData = record.isPieceData;
            record.length -= chunk;
            written -= chunk;
            if (record.length == 0) io->outputDataTypes.pop_front();
            if (io->didWrite != nullptr) io->didWrite(io, counted, wasPieceData, io->userData);
        }
    }
    adjustOutputBuffer(io);
}

static void gotErrorWrapper(bufferevent* /*bev*/, short what, void* vio) noexcept {
    auto* io = static_cast<ql_peerIo*>(vio);
    if (io->gotError != nullptr) io->gotError(io, what, io->userData);
}

static event_base* eventBase(ql_session* session) noexcept {
    return session->events.load()->base;
}

static void createBufferevent(ql_peerIo* io) noexcept {
    io->bufev = bufferevent_socket_new(eventBase(io->session), io->socket, 0);
    bufferevent_setcb(io->bufev, canReadWrapper, didWriteWrapper, gotErrorWrapper, io);
    bufferevent_setwatermark(io->bufev, EV_WRITE, WRITE_LOW_WATERMARK, 0);
    bufferevent_set_max_single_read(io->bufev, MAX_SINGLE_TRANSFER);
    bufferevent_set_max_single_write(io->bufev, MAX_SINGLE_TRANSFER);
    const timeval tv{io->timeout, 0};
    bufferevent_set_timeouts(io->bufev, &tv, &tv);
    bufferevent_enable(io->bufev, EV_READ | EV_WRITE);
}

static ql_peerIo* peerIoNew(ql_session* session, const in_addr* addr, uint16_t port,
                            const uint8_t* torrentHash, bool isIncoming, int socket) noexcept {
    ql_netIgnoreSigpipe();
    ql_crypto* crypto = ql_cryptoNew(torrentHash, isIncoming);
    if (crypto == nullptr) {
        ql_fdSocketClose(session->fdCache, socket);
        return nullptr;
    }
    auto* io = new ql_peerIo;
    io->crypto = crypto;
    io->isIncoming = isIncoming;
    io->session = session;
    io->addr = *addr;
    io->port = port;
    io->socket = socket;
    io->timeCreated = time(nullptr);
    io->output = evbuffer_new();
    createBufferevent(io);
    return io;
}

ql_peerIo* ql_peerIoNewOutgoing(ql_session* session, const in_addr* addr, uint16_t port,
                                const uint8_t* torrentHash, int socket) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    return peerIoNew(session, addr, port, torrentHash, false, socket);
}

ql_peerIo* ql_peerIoNewIncoming(ql_session* session, const in_addr* addr, uint16_t port,
                                int socket) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    return peerIoNew(session, addr, port, nullptr, true, socket);
}

static void destroy(evutil_socket_t /*fd*/, short /*what*/, void* vio) noexcept {
    auto* io = static_cast<ql_peerIo*>(vio);
    evbuffer_free(io->output);
    bufferevent_free(io->bufev);
    ql_fdSocketClose(io->session->fdCache, io->socket);
    ql_cryptoFree(io->crypto);
    delete io;
}

// Runs on the event thread; the destruction itself waits for the next turn of the loop, so
// that no callback of this connection is still running when it happens.
static void scheduleDestroy(void* vio) noexcept {
    auto* io = static_cast<ql_peerIo*>(vio);
    const timeval now{0, 0};
    if (event_base_once(eventBase(io->session), -1, EV_TIMEOUT, destroy, io, &now) != 0) destroy(-1, 0, io);
}

void ql_peerIoFree(ql_peerIo* io) noexcept {
    if (io == nullptr) return;
    io->canRead = nullptr;
    io->didWrite = nullptr;
    io->gotError = nullptr;
    if (ql_runInEventThread(io->session, scheduleDestroy, io) != 0) {
        // The event loop has already ended: nothing else can be using the connection.
        destroy(-1, 0, io);
    }
}

int ql_peerIoReconnect(ql_peerIo* io) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    bufferevent_disable(io->bufev, EV_READ | EV_WRITE);
    if (io->socket >= 0) ql_fdSocketClose(io->session->fdCache, io->socket);
    io->socket = ql_netOpenTCP(io->session->fdCache, &io->addr, io->port);
    if (io->socket < 0) return -1;

    // What the old connection had not sent is gone with it, and so are the records for it.
    size_t dropped = io->outputBufferSize;
    while (dropped > 0 && !io->outputDataTypes.empty()) {
        OutputRecord& record = io->outputDataTypes.front();
        const size_t chunk = std::min(record.length, dropped);
        record.length -= chunk;
        dropped -= chunk;
        if (record.length == 0) io->outputDataTypes.pop_front();
    }
    bufferevent_free(io->bufev);
    io->outputBufferSize = 0;
    io->inputBufferSize = 0;
    createBufferevent(io);
    adjustOutputBuffer(io);
    adjustInputBuffer(io);
    return 0;
}

void ql_peerIoSetCallbacks(ql_peerIo* io, ql_canReadCB canRead, ql_didWriteCB didWrite,
                           ql_gotErrorCB gotError, void* userData) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    io->canRead = canRead;
    io->didWrite = didWrite;
    io->gotError = gotError;
    io->userData = userData;
    if (canRead != nullptr && evbuffer_get_length(bufferevent_get_input(io->bufev)) > 0) {
        canReadWrapper(io->bufev, io);
    }
}

void ql_peerIoReceive(ql_peerIo* io, const void* bytes, size_t len) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    // The bufferevent keeps the end of its input frozen: only its own reads add there.
    evbuffer* input = bufferevent_get_input(io->bufev);
    evbuffer_unfreeze(input, 0);
    evbuffer_add(input, bytes, len);
    evbuffer_freeze(input, 0);
    canReadWrapper(io->bufev, io);
}

void ql_peerIoStopReading(ql_peerIo* io) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    io->isReadingStopped = true;
    adjustInputBuffer(io);
}

void ql_peerIoSetReadingPaused(ql_peerIo* io, bool paused) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    if (io->isReadingPaused == paused) return;
    io->isReadingPaused = paused;
    adjustInputBuffer(io);
}

evbuffer* ql_peerIoGetReadBuffer(ql_peerIo* io) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    return bufferevent_get_input(io->bufev);
}

void ql_peerIoSetTimeoutSecs(ql_peerIo* io, int secs) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    io->timeout = secs;
    const timeval tv{secs, 0};
    bufferevent_set_timeouts(io->bufev, &tv, &tv);
    bufferevent_enable(io->bufev, EV_WRITE);
    adjustInputBuffer(io);
}

void ql_peerIoSetEncryption(ql_peerIo* io, int mode) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    io->encryptionMode = mode;
}
int ql_peerIoGetEncryption(const ql_peerIo* io) noexcept {
    QL_ASSERT_EVENT_THREAD_OR_SESSION_LOCKED(io->session);
    return io->encryptionMode;
}
bool ql_peerIoIsEncrypted(const ql_peerIo* io) noexcept {
    QL_ASSERT_EVENT_THREAD_OR_SESSION_LOCKED(io->session);
    return io->encryptionMode == QL_PEER_ENCRYPTION_RC4;
}
ql_crypto* ql_peerIoGetCrypto(ql_peerIo* io) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    return io->crypto;
}

ql_session* ql_peerIoGetSession(ql_peerIo* io) noexcept {
    return io->session;
}

const in_addr* ql_peerIoGetAddress(const ql_peerIo* io, uint16_t* port) noexcept {
    if (port != nullptr) *port = io->port;
    return &io->addr;
}

bool ql_peerIoIsIncoming(const ql_peerIo* io) noexcept {
    return io->isIncoming;
}
int ql_peerIoGetAge(const ql_peerIo* io) noexcept {
    return int(time(nullptr) - io->timeCreated);
}

const char* ql_peerIoAddrStr(const in_addr* addr, uint16_t port) noexcept {
    thread_local char buf[512];
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, addr, dotted, sizeof(dotted));
    ql_snprintf(buf, sizeof(buf), "%s:%u", dotted, unsigned(ntohs(port)));
    return buf;
}

const char* ql_peerIoGetAddrStr(const ql_peerIo* io) noexcept {
    return ql_peerIoAddrStr(&io->addr, io->port);
}

const uint8_t* ql_peerIoGetTorrentHash(ql_peerIo* io) noexcept {
    return ql_cryptoGetTorrentHash(io->crypto);
}
void ql_peerIoSetTorrentHash(ql_peerIo* io, const uint8_t* hash) noexcept {
    ql_cryptoSetTorrentHash(io->crypto, hash);
}
bool ql_peerIoHasTorrentHash(const ql_peerIo* io) noexcept {
    return ql_cryptoHasTorrentHash(io->crypto);
}

void ql_peerIoSetPeersId(ql_peerIo* io, const uint8_t* peerId) noexcept {
    io->peerIdIsSet = peerId != nullptr;
    if (peerId != nullptr) {
        memcpy(io->peerId, peerId, sizeof(io->peerId));
    } else {
        memset(io->peerId, 0, sizeof(io->peerId));
    }
}

const uint8_t* ql_peerIoGetPeersId(const ql_peerIo* io) noexcept {
    return io->peerIdIsSet ? io->peerId : nullptr;
}

void ql_peerIoEnableLTEP(ql_peerIo* io) noexcept {
    io->extendedProtocolSupported = true;
}
bool ql_peerIoSupportsLTEP(const ql_peerIo* io) noexcept {
    return io->extendedProtocolSupported;
}

void ql_peerIoEnableDHT(ql_peerIo* io) noexcept {
    io->dhtSupported = true;
}
bool ql_peerIoSupportsDHT(const ql_peerIo* io) noexcept {
    return io->dhtSupported;
}

static void adjustBothSides(ql_peerIo* io) noexcept {
    adjustOutputBuffer(io);
    adjustInputBuffer(io);
}

void ql_peerIoSetBandwidth(ql_peerIo* io, int dir, size_t bytesLeft) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    io->bandwidth[dir] = Bandwidth{false, 0, bytesLeft};
    adjustBothSides(io);
}

void ql_peerIoSetBandwidthUnlimited(ql_peerIo* io, int dir) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    io->bandwidth[dir] = Bandwidth{true, 0, 0};
    adjustBothSides(io);
}

size_t ql_peerIoGetBandwidthUsed(const ql_peerIo* io, int dir) noexcept {
    return io->bandwidth[dir].bytesUsed;
}

bool ql_peerIoIsBandwidthUnlimited(const ql_peerIo* io, int dir) noexcept {
    return io->bandwidth[dir].isUnlimited;
}

size_t ql_peerIoGetBandwidthLeft(const ql_peerIo* io, int dir) noexcept {
    return io->bandwidth[dir].bytesLeft;
}

size_t ql_peerIoGetWriteBufferLength(const ql_peerIo* io) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    return evbuffer_get_length(io->output) + evbuffer_get_length(bufferevent_get_output(io->bufev));
}

// Unlimited bytes go straight to the bufferevent, limited ones wait in io->output; either
// way the output adjustment then sends what the allowance lets through.
static evbuffer* queueFor(ql_peerIo* io, size_t len, bool isPieceData) noexcept {
    ql_dbgTrace(LOG_NAME, "adding %zu bytes into io->output", len);
    io->outputDataTypes.push_back(OutputRecord{isPieceData, len});
    return io->bandwidth[QL_UP].isUnlimited ? bufferevent_get_output(io->bufev) : io->output;
}

void ql_peerIoWrite(ql_peerIo* io, const void* bytes, size_t len, bool isPieceData) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    evbuffer_add(queueFor(io, len, isPieceData), bytes, len);
    adjustOutputBuffer(io);
}

void ql_peerIoWriteBuf(ql_peerIo* io, evbuffer* buf, bool isPieceData) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    evbuffer_add_buffer(queueFor(io, evbuffer_get_length(buf), isPieceData), buf);
    adjustOutputBuffer(io);
}

void ql_peerIoWriteBytes(ql_peerIo* io, evbuffer* outbuf, const void* bytes, size_t len) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    if (io->encryptionMode != QL_PEER_ENCRYPTION_RC4) {
        evbuffer_add(outbuf, bytes, len);
        return;
    }
    evbuffer_iovec vec;
    if (len == 0 || evbuffer_reserve_space(outbuf, ev_ssize_t(len), &vec, 1) != 1) return;
    ql_cryptoEncrypt(io->crypto, len, bytes, vec.iov_base);
    vec.iov_len = len;
    evbuffer_commit_space(outbuf, &vec, 1);
}

void ql_peerIoWriteUint8(ql_peerIo* io, evbuffer* outbuf, uint8_t value) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    ql_peerIoWriteBytes(io, outbuf, &value, sizeof(value));
}

void ql_peerIoWriteUint16(ql_peerIo* io, evbuffer* outbuf, uint16_t value) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    const uint16_t wire = htons(value);
    ql_peerIoWriteBytes(io, outbuf, &wire, sizeof(wire));
}

void ql_peerIoWriteUint32(ql_peerIo* io, evbuffer* outbuf, uint32_t value) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    const uint32_t wire = htonl(value);
    ql_peerIoWriteBytes(io, outbuf, &wire, sizeof(wire));
}

void ql_peerIoReadBytes(ql_peerIo* io, evbuffer* inbuf, void* bytes, size_t len) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    evbuffer_remove(inbuf, bytes, len);
    if (io->encryptionMode == QL_PEER_ENCRYPTION_RC4) ql_cryptoDecryptInPlace(io->crypto, len, bytes);
}

void ql_peerIoReadUint16(ql_peerIo* io, evbuffer* inbuf, uint16_t* value) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    uint16_t wire = 0;
    ql_peerIoReadBytes(io, inbuf, &wire, sizeof(wire));
    *value = ntohs(wire);
}

void ql_peerIoReadUint32(ql_peerIo* io, evbuffer* inbuf, uint32_t* value) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    uint32_t wire = 0;
    ql_peerIoReadBytes(io, inbuf, &wire, sizeof(wire));
    *value = ntohl(wire);
}

void ql_peerIoDrain(ql_peerIo* io, evbuffer* inbuf, size_t len) noexcept {
    QL_ASSERT_EVENT_THREAD(io->session);
    if (io->encryptionMode != QL_PEER_ENCRYPTION_RC4) {
        evbuffer_drain(inbuf, len);
        return;
    }
    uint8_t scratch[4096];
    while (len > 0) {
        const size_t chunk = std::min(len, sizeof(scratch));
        ql_peerIoReadBytes(io, inbuf, scratch, chunk);
        len -= chunk;
    }
}
