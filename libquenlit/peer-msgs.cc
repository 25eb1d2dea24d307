#include "libquenlit/peer-msgs.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libquenlit/block-io.h"
#include "libquenlit/completion.h"
#include "libquenlit/crypto.h"
#include "libquenlit/dht-session.h"
#include "libquenlit/disk.h"
#include "libquenlit/metadata.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/pex.h"
#include "libquenlit/port-forwarding.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/rate.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

// Longest block a piece message may carry.
constexpr uint32_t MAX_BLOCK_LENGTH = 16384;
// Requests a list can hold: its count is 16 bits and it grows by 8 records.
constexpr size_t REQUEST_LIST_MAX = 65528;
// Idle timeout of a connected peer's connection.
constexpr int PEER_IO_TIMEOUT_SECS = 150;

// Index, offset and length identify the block. The time plays no part in look-ups and is read only
// to expire our own requests.
struct ql_peerRequest {
    uint32_t index;
    uint32_t offset;
    uint32_t length;
    int64_t time;  // when it was added to our queue
};

// A request list in arrival order, with an index of the blocks it holds: every block that
// arrives is cancelled on every other peer, so most look-ups miss and must be cheap, and an
// answered request leaves from anywhere in a list of thousands.
struct ql_requestList {
    std::list<ql_peerRequest> items;

    bool contains(uint32_t index, uint32_t offset, uint32_t length) const {
        return keys.count(key(index, offset, length)) > 0;
    }
    // False, changing nothing, when the list is full.
    bool append(const ql_peerRequest& req) {
        if (items.size() >= REQUEST_LIST_MAX) return false;
        items.push_back(req);
        keys.emplace(key(req.index, req.offset, req.length), std::prev(items.end()));
        return true;
    }
    // Removes one of the matching requests (a peer may ask twice for the same block).
    bool remove(uint32_t index, uint32_t offset, uint32_t length) {
        auto found = keys.find(key(index, offset, length));
        if (found == keys.end()) return false;
        items.erase(found->second);
        keys.erase(found);
        return true;
    }
    ql_peerRequest pop() {
        const ql_peerRequest req = items.front();
        auto [first, last] = keys.equal_range(key(req.index, req.offset, req.length));
        for (auto it = first; it != last; ++it)
            if (it->second == items.begin()) {
                keys.erase(it);
                break;
            }
        items.pop_front();
        return req;
    }
    // Empties the list and returns what it held.
    std::vector<ql_peerRequest> take() {
        keys.clear();
        std::vector<ql_peerRequest> out(items.begin(), items.end());
        items.clear();
        return out;
    }
    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }

  private:
    struct Key {
        uint32_t index, offset, length;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            // Index fills the upper 32 bits and offset the lower 32, with the length mixed in 17
            // bits up. Index 1, offset 16384 and length 16384 give 4294967296 + 16384 + 2147483648
            // = 6442467328. Different blocks may share a hash; the comparison in Key tells them
            // apart.
            return std::hash<uint64_t>()((uint64_t(k.index) << 32 | k.offset) ^ (uint64_t(k.length) << 17));
        }
    };
    static Key key(uint32_t index, uint32_t offset, uint32_t length) { return {index, offset, length}; }
    std::unordered_multimap<Key, std::list<ql_peerRequest>::iterator, KeyHash> keys;
};

int64_t now() {
    return int64_t(time(nullptr));
}

// The rows of the extension table (kLtepExtensions): the extended messages we speak besides
// the handshake.
enum LtepRow : size_t { LTEP_ROW_UT_PEX, LTEP_ROW_UT_METADATA, LTEP_ROW_COUNT };

// What the peer said about one of our extended messages.
struct LtepPeerState {
    bool isSpoken = false;  // its last handshake named it with an id, or it sent us one
    uint8_t id = 0;         // the extended id of ours to it, 0 while it has given none
};

}  // namespace

struct ql_peerMsgs {
    bool peerSentBitfield = false;
    bool clientSentLtepHandshake = false;
    bool peerSentLtepHandshake = false;
    bool badPacket = false;        // a message failed its length check
    bool isPausedForDisk = false;  // reading waits for the disk worker to catch up
    uint8_t state = QL_AWAITING_BT_LENGTH;
    uint16_t maxActiveRequests = QL_MIN_ACTIVE_REQUESTS;
    uint32_t peerRequestQueue = 0;  // the most requests the peer keeps, 0 while it has not said
    int outMessagesBatchPeriod = QL_LOW_PRIORITY_INTERVAL_SECS;
    ql_peer* info = nullptr;
    ql_session* session = nullptr;
    ql_torrent* torrent = nullptr;
    ql_peerIo* io = nullptr;
    ql_publisher publisher{};
    evbuffer* outBlock = nullptr;  // the piece message being built, empty between blocks
    evbuffer* outMessages = nullptr;
    ql_requestList peerAskedFor;
    ql_requestList clientAskedFor;
    ql_requestList clientWillAskFor;
    ql_timer* pexTimer = nullptr;
    int64_t clientSentAnythingAt = 0;
    int64_t outMessagesBatchedAt = 0;
    struct {
        uint8_t id = 0;
        // As received: it counts the id byte but not the four bytes of the length itself, so the
        // body is length - 1 bytes long.
        uint32_t length = 0;
        uint32_t blockIndex = 0;
        uint32_t blockOffset = 0;
        uint32_t blockLength = 0;  // 0 until the piece message's header is read
        std::vector<uint8_t> block;
    } incoming;
    std::vector<ql_pex> pex;  // the peers the peer knows from us, sorted
    LtepPeerState ltep[LTEP_ROW_COUNT];

    // While the torrent has no metainfo: whether the peer serves the info dictionary we
    // fetch (its handshake gave the size we work with), and the piece of it asked of the
    // peer (-1 for none).
    bool servesMetadata = false;
    int64_t metadataSize = 0;  // as its handshake gave it
    int64_t metadataPiece = -1;
    // Whether the layer knows the torrent's pieces. Until then (the torrent had no metainfo
    // when the peer connected) what the peer says it has waits in `early`, checked and
    // applied by ql_peerMsgsMetainfoArrived.
    bool knowsPieces = false;
    struct {
        std::vector<uint8_t> bitfield;
        std::vector<uint32_t> haves;
        bool hasAll = false;
    } early;
};

namespace {

// "addr:port - torrent [client]:", the prefix of this layer's debug traces.
std::string traceName(const ql_peerMsgs* msgs) {
    return ql_strdupPrintf("%s - %s [%s]:", ql_peerIoGetAddrStr(msgs->io), msgs->torrent->info.name.c_str(),
                           msgs->info->client.c_str());
}

// The do/while makes the macro a single statement, so it can follow an if without braces. Its
// arguments and the prefix are evaluated only while tracing is active, so they must have no side
// effects that the code relies on.
#define msgsTrace(msgs, ...)                                                                        \
    do {                                                                                            \
        if (ql_traceIsActive()) ql_trace(__FILE__, __LINE__, traceName(msgs).c_str(), __VA_ARGS__); \
    } while (0)

uint32_t pieceCount(const ql_peerMsgs* msgs) {
    return uint32_t(msgs->torrent->info.pieces.size());
}

// The most pieces a torrent whose info dictionary we would fetch can have: a bitfield or a
// have beyond it names no piece of any torrent we could hold.
constexpr uint32_t MAX_EARLY_PIECES = uint32_t(QL_METADATA_MAX_SIZE / 20);

// ---------------------------------------------------------------------------------------------
// Events

void publish(ql_peerMsgs* msgs, ql_peerEvent event) {
    ql_publisherPublish(&msgs->publisher, msgs->info, &event);
}

// Only reports the error to the subscribers. It does not stop the parser or clear any list; a
// caller that wants reading to end also has to return QL_READ_ERR.
void publishError(ql_peerMsgs* msgs, int err) {
    ql_peerEvent e{};
    e.eventType = QL_PEER_ERROR;
    e.err = err;
    publish(msgs, e);
}

// Used for blocks we received and for requests we gave up, so that whoever placed a request hears
// how it ended.
void publishBlockEvent(ql_peerMsgs* msgs, int type, uint32_t index, uint32_t offset, uint32_t length) {
    ql_peerEvent e{};
    e.eventType = type;
    e.pieceIndex = index;
    e.offset = offset;
    e.length = length;
    publish(msgs, e);
}

// Serves both directions, with the type telling them apart. wasPieceData separates block contents
// from the count of raw bytes.
void publishDataEvent(ql_peerMsgs* msgs, int type, uint32_t length, bool wasPieceData) {
    ql_peerEvent e{};
    e.eventType = type;
    e.length = length;
    e.wasPieceData = wasPieceData;
    publish(msgs, e);
}

// An event that carries nothing but its type.
void publishSignal(ql_peerMsgs* msgs, int type) {
    ql_peerEvent e{};
    e.eventType = type;
    publish(msgs, e);
}

// ---------------------------------------------------------------------------------------------
// Outgoing protocol messages

void lowerBatchPeriod(ql_peerMsgs* msgs, int period) {
    // The period only ever goes down within a batch. If it stands at 10 and a message asks for 2,
    // the whole batch waits 2; a later message asking for 10 changes nothing.
    if (msgs->outMessagesBatchPeriod > period) {
        msgs->outMessagesBatchPeriod = period;
        msgsTrace(msgs, "lowering batch interval to %d seconds", period);
    }
}

int outMessagesLength(const ql_peerMsgs* msgs) {
    return int(evbuffer_get_length(msgs->outMessages));
}

// The length counts the id byte and whatever the caller writes after it, so callers pass 1 plus
// the size of the body. They must then write exactly that many bytes, or the peer loses its place
// in the stream.
void queueHeader(ql_peerMsgs* msgs, uint32_t length, uint8_t id) {
    ql_peerIoWriteUint32(msgs->io, msgs->outMessages, length);
    ql_peerIoWriteUint8(msgs->io, msgs->outMessages, id);
}

// request, cancel: the id and a block.
void queueBlockMessage(ql_peerMsgs* msgs, uint8_t id, uint32_t index, uint32_t offset, uint32_t length) {
    // 13 is the id byte plus three 4-byte numbers.
    queueHeader(msgs, 13, id);
    ql_peerIoWriteUint32(msgs->io, msgs->outMessages, index);
    ql_peerIoWriteUint32(msgs->io, msgs->outMessages, offset);
    ql_peerIoWriteUint32(msgs->io, msgs->outMessages, length);
}

void queueRequest(ql_peerMsgs* msgs, const ql_peerRequest& req) {
    queueBlockMessage(msgs, QL_BT_REQUEST, req.index, req.offset, req.length);
    msgsTrace(msgs, "requesting %u:%u->%u... outMessage size is now %d", req.index, req.offset, req.length,
              outMessagesLength(msgs));
    lowerBatchPeriod(msgs, QL_HIGH_PRIORITY_INTERVAL_SECS);
}

// More urgent than a request: the sooner the cancel leaves, the less likely the peer is to send a
// block we no longer want.
void queueCancel(ql_peerMsgs* msgs, const ql_peerRequest& req) {
    queueBlockMessage(msgs, QL_BT_CANCEL, req.index, req.offset, req.length);
    msgsTrace(msgs, "cancelling %u:%u->%u... outMessage size is now %d", req.index, req.offset, req.length,
              outMessagesLength(msgs));
    lowerBatchPeriod(msgs, QL_IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

void queueHave(ql_peerMsgs* msgs, uint32_t piece) {
    // 5 is the id byte plus a 4-byte piece number.
    queueHeader(msgs, 5, QL_BT_HAVE);
    ql_peerIoWriteUint32(msgs->io, msgs->outMessages, piece);
    msgsTrace(msgs, "sending Have %u.. outMessage size is now %d", piece, outMessagesLength(msgs));
    lowerBatchPeriod(msgs, QL_LOW_PRIORITY_INTERVAL_SECS);
}

void queueChoke(ql_peerMsgs* msgs, bool choke) {
    queueHeader(msgs, 1, choke ? QL_BT_CHOKE : QL_BT_UNCHOKE);
    msgsTrace(msgs, "sending %s... outMessage size is now %d", choke ? "Choke" : "Unchoke",
              outMessagesLength(msgs));
    lowerBatchPeriod(msgs, QL_IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

void queueInterest(ql_peerMsgs* msgs, bool interested) {
    queueHeader(msgs, 1, interested ? QL_BT_INTERESTED : QL_BT_NOT_INTERESTED);
    msgsTrace(msgs, "Sending %s", interested ? "Interested" : "Not Interested");
    msgsTrace(msgs, "outMessage size is now %d", outMessagesLength(msgs));
    lowerBatchPeriod(msgs, QL_HIGH_PRIORITY_INTERVAL_SECS);
}

void queueKeepalive(ql_peerMsgs* msgs) {
    // A keepalive is a bare length of zero without an id, so queueHeader cannot be used for it.
    ql_peerIoWriteUint32(msgs->io, msgs->outMessages, 0);
    msgsTrace(msgs, "sending a keepalive message");
    lowerBatchPeriod(msgs, QL_IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

void queueBitfield(ql_peerMsgs* msgs) {
    // Without metainfo we have no pieces and know not how many there are: nothing to send.
    if (!msgs->knowsPieces) return;
    const ql_bitfield* pieces = ql_completionPieceBitfield(msgs->torrent->completion);
    queueHeader(msgs, uint32_t(1 + pieces->byteCount), QL_BT_BITFIELD);
    ql_peerIoWriteBytes(msgs->io, msgs->outMessages, pieces->bits, pieces->byteCount);
    msgsTrace(msgs, "sending bitfield... outMessage size is now %d", outMessagesLength(msgs));
    lowerBatchPeriod(msgs, QL_IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

// Our DHT node's port, to a peer whose handshake said it runs a node too; nothing when we run
// none or the torrent is private.
void queuePort(ql_peerMsgs* msgs) {
    if (!ql_peerIoSupportsDHT(msgs->io) || !ql_dhtSessionIsAllowed(msgs->torrent)) return;
    queueHeader(msgs, 3, QL_BT_PORT);
    ql_peerIoWriteUint16(msgs->io, msgs->outMessages, uint16_t(ql_dhtSessionGetPort(msgs->session)));
    msgsTrace(msgs, "sending our DHT port");
    lowerBatchPeriod(msgs, QL_IMMEDIATE_PRIORITY_INTERVAL_SECS);
}

// Hands the whole batch to the connection.
void flushOutMessages(ql_peerMsgs* msgs, int64_t when) {
    msgsTrace(msgs, "flushing outMessages... (length is %zu)", evbuffer_get_length(msgs->outMessages));
    ql_peerIoWriteBuf(msgs->io, msgs->outMessages, false);
    msgs->clientSentAnythingAt = when;
    // Zero lets the next pulse that finds messages start timing a new batch, and the period goes
    // back to its slowest value so that one urgent message does not hurry the batches after it.
    msgs->outMessagesBatchedAt = 0;
    msgs->outMessagesBatchPeriod = QL_LOW_PRIORITY_INTERVAL_SECS;
}

// Sends the batch at once when it holds more than low-priority messages: a request, an
// interest or a choke that waits for a later pulse stalls the peer for as long.
void flushUrgent(ql_peerMsgs* msgs) {
    if (msgs->outMessagesBatchPeriod < QL_LOW_PRIORITY_INTERVAL_SECS &&
        evbuffer_get_length(msgs->outMessages) > 0)
        flushOutMessages(msgs, now());
}

// ---------------------------------------------------------------------------------------------
// Interest and progress

bool isPeerInteresting(const ql_peerMsgs* msgs) {
    // Nothing is wanted from the peer while the torrent is being verified or may not download.
    // Otherwise a single piece that is wanted, incomplete here and present at the peer is enough.
    const ql_torrent* tor = msgs->torrent;
    if (tor->verifyState != QL_VERIFY_NONE) return false;
    if (!ql_torrentIsPieceTransferAllowed(tor, QL_DOWN)) return false;
    const ql_bitfield* have = msgs->info->have;
    // Without a bitfield nothing is known about the peer's pieces, so it gets the benefit of the
    // doubt.
    if (have == nullptr) return true;
    for (uint32_t i = 0, n = pieceCount(msgs); i < n; ++i)
        if (!tor->info.pieces[i].dnd && !ql_completionPieceIsComplete(tor->completion, i) &&
            ql_bitfieldHas(have, i))
            return true;
    return false;
}

void updateInterest(ql_peerMsgs* msgs) {
    const bool interesting = isPeerInteresting(msgs);
    if (interesting != msgs->info->clientIsInterested) {
        msgs->info->clientIsInterested = interesting;
        queueInterest(msgs, interesting);
    }
    if (interesting) publishSignal(msgs, QL_PEER_NEED_REQ);
}

void updatePeerProgress(ql_peerMsgs* msgs) {
    ql_peer* peer = msgs->info;
    const uint32_t pieces = pieceCount(msgs);
    // A torrent without pieces would divide by zero. A peer with 3 of 4 pieces gets 0.75.
    peer->progress = pieces == 0 ? 0.0f : float(ql_bitfieldCount(peer->have)) / float(pieces);
    msgsTrace(msgs, "peer progress is %f", double(peer->progress));
    // What the peer has just changed, so our interest is worked out anew before the progress event
    // goes out.
    updateInterest(msgs);
    ql_peerEvent e{};
    e.eventType = QL_PEER_PEER_PROGRESS;
    e.progress = peer->progress;
    publish(msgs, e);
}

// ---------------------------------------------------------------------------------------------
// Our requests

void cancelRequest(ql_peerMsgs* msgs, const ql_peerRequest& req) {
    // The peer has not heard of a request that is still queued, so dropping it and publishing the
    // event is enough.
    if (msgs->clientWillAskFor.remove(req.index, req.offset, req.length))
        publishBlockEvent(msgs, QL_PEER_CANCEL, req.index, req.offset, req.length);
    // This one was sent, so the peer needs a cancel message as well. A request found in neither
    // list does nothing at all.
    if (msgs->clientAskedFor.remove(req.index, req.offset, req.length)) {
        queueCancel(msgs, req);
        publishBlockEvent(msgs, QL_PEER_CANCEL, req.index, req.offset, req.length);
    }
}

// The peer choked us: it will answer none of our requests.
void withdrawAllRequests(ql_peerMsgs* msgs) {
    // Both lists are emptied before the first event is published, so a subscriber that reacts to
    // it already sees no outstanding requests.
    const std::vector<ql_peerRequest> queued = msgs->clientWillAskFor.take();
    const std::vector<ql_peerRequest> sent = msgs->clientAskedFor.take();
    for (const ql_peerRequest& req : queued)
        publishBlockEvent(msgs, QL_PEER_CANCEL, req.index, req.offset, req.length);
    for (const ql_peerRequest& req : sent) {
        queueCancel(msgs, req);
        publishBlockEvent(msgs, QL_PEER_CANCEL, req.index, req.offset, req.length);
    }
}

// Runs every pulse for every peer: only the expired requests are copied out, as cancelling
// changes the list.
void expireList(ql_peerMsgs* msgs, const ql_requestList& list, int64_t cutoff) {
    // The copies are needed because cancelRequest erases from the list being walked here, which
    // would invalidate the loop. A request exactly as old as the limit stays: with a cutoff of
    // 100, time 99 expires and time 100 does not.
    std::vector<ql_peerRequest> expired;
    for (const ql_peerRequest& req : list.items)
        if (req.time < cutoff) expired.push_back(req);
    for (const ql_peerRequest& req : expired)
        cancelRequest(msgs, req);
}

void expireRequests(ql_peerMsgs* msgs, int64_t when) {
    // Both limits count from the moment the request was queued, since moving it to clientAskedFor
    // keeps its time. Waiting in the queue therefore uses up part of the time allowed after
    // sending.
    expireList(msgs, msgs->clientWillAskFor, when - QL_QUEUED_REQUEST_TTL_SECS);
    expireList(msgs, msgs->clientAskedFor, when - QL_SENT_REQUEST_TTL_SECS);
}

// Sizes the pipeline to about 30 seconds of the peer's current download speed.
void ratePulse(ql_peerMsgs* msgs) {
    // The factor 1024 turns the rate into bytes per second. A rate of 100 with blocks of 16384
    // bytes gives 100 * 30 * 1024 / 16384 = 187.5 blocks, added to the minimum below and then cut
    // to the limit.
    const double rate = ql_rateGet(&msgs->info->pieceSpeed[QL_DOWN]);
    const double estimated = rate * 30.0 * 1024.0 / double(msgs->torrent->blockSize);
    // Requests beyond what the peer said it keeps would be dropped by it.
    const double limit = msgs->peerRequestQueue > 0
                             ? std::min(double(msgs->peerRequestQueue), double(QL_REQUEST_PIPELINE_LIMIT))
                             : double(QL_MAX_ACTIVE_REQUESTS);
    // The limit has the last word, so a peer that says it keeps 5 requests gets at most 5, even if
    // the usual minimum is higher.
    msgs->maxActiveRequests = uint16_t(std::min(QL_MIN_ACTIVE_REQUESTS + estimated, limit));
}

// Whether the block is held, or its piece has all its blocks and waits for its check.
bool isBlockTaken(const ql_torrent* tor, uint32_t piece, uint64_t block) {
    return ql_completionBlockIsComplete(tor->completion, block) || ql_bitfieldHas(tor->checkingPieces, piece);
}

// Sends queued requests while fewer than the pipeline's size are outstanding, and asks the
// peer manager for more blocks when the queue cannot fill the pipeline.
void pumpRequests(ql_peerMsgs* msgs) {
    if (msgs->info->clientIsChoked) return;
    if (!ql_torrentIsPieceTransferAllowed(msgs->torrent, QL_DOWN)) return;
    // Received blocks wait in memory for the disk: ask for more once it has caught up
    // (ql_peerMsgsDiskReady).
    if (ql_diskIsBusy(msgs->session->disk)) return;

    int sent = 0;
    while (msgs->clientAskedFor.size() < msgs->maxActiveRequests && !msgs->clientWillAskFor.empty()) {
        const ql_peerRequest req = msgs->clientWillAskFor.pop();
        const uint64_t block = ql_torrentBlockIndex(msgs->torrent, req.index, req.offset);
        if (isBlockTaken(msgs->torrent, req.index, block)) continue;
        queueRequest(msgs, req);
        msgs->clientAskedFor.append(req);
        ++sent;
    }
    if (sent > 0) {
        msgsTrace(msgs, "pump sent %d requests, now have %d active and %d queued", sent,
                  int(msgs->clientAskedFor.size()), int(msgs->clientWillAskFor.size()));
        flushUrgent(msgs);
    }
    if (msgs->clientAskedFor.size() < msgs->maxActiveRequests) publishSignal(msgs, QL_PEER_NEED_REQ);
}

// Reads again after a pause for the disk worker (a no-op without one).
void resumeReading(ql_peerMsgs* msgs) {
    msgs->isPausedForDisk = false;
    ql_peerIoSetReadingPaused(msgs->io, false);
}

// Tops the pipeline up after a block arrived, once a few blocks are missing from it: requests
// then go out several to a write instead of one per block.
void refillPipeline(ql_peerMsgs* msgs) {
    ratePulse(msgs);
    const size_t batch = std::max<size_t>(1, msgs->maxActiveRequests / QL_REQUEST_REFILL_FRACTION);
    if (msgs->clientAskedFor.size() + batch <= msgs->maxActiveRequests) pumpRequests(msgs);
}

// ---------------------------------------------------------------------------------------------
// The peer's requests and our blocks

// Bytes the connection may still be given: up to QL_UPLOAD_QUEUE_BYTES wait to be sent, and,
// under a limit, no more than the upload allowance lets go plus one block's slack.
size_t uploadRoom(const ql_peerMsgs* msgs) {
    size_t cap = QL_UPLOAD_QUEUE_BYTES;
    if (!ql_peerIoIsBandwidthUnlimited(msgs->io, QL_UP))
        cap = std::min(cap, ql_peerIoGetBandwidthLeft(msgs->io, QL_UP) + QL_OUTBLOCK_SLACK);
    const size_t queued = ql_peerIoGetWriteBufferLength(msgs->io);
    return cap > queued ? cap - queued : 0;
}

// Hands the piece message of one request to the connection, its block read straight into
// the message. Returns false (after publishing the error) when reading the block failed.
bool sendBlock(ql_peerMsgs* msgs, const ql_peerRequest& req) {
    evbuffer* out = msgs->outBlock;
    evbuffer_iovec vec;
    if (evbuffer_reserve_space(out, ev_ssize_t(req.length), &vec, 1) != 1) {
        publishError(msgs, ENOMEM);
        return false;
    }
    if (int err = ql_blockRead(msgs->torrent, req.index, req.offset, req.length, vec.iov_base); err != 0) {
        publishError(msgs, err);
        return false;
    }
    // The batch goes first: its bytes were enciphered before the block's.
    if (evbuffer_get_length(msgs->outMessages) > 0) flushOutMessages(msgs, now());
    uint8_t header[13];
    const uint32_t fields[] = {htonl(9 + req.length), htonl(req.index), htonl(req.offset)};
    memcpy(header, &fields[0], 4);
    header[4] = QL_BT_PIECE;
    memcpy(header + 5, &fields[1], 4);
    memcpy(header + 9, &fields[2], 4);
    if (ql_peerIoIsEncrypted(msgs->io)) {
        ql_cryptoEncryptInPlace(ql_peerIoGetCrypto(msgs->io), sizeof header, header);
        ql_cryptoEncryptInPlace(ql_peerIoGetCrypto(msgs->io), req.length, vec.iov_base);
    }
    vec.iov_len = req.length;
    evbuffer_commit_space(out, &vec, 1);
    evbuffer_prepend(out, header, sizeof header);
    msgsTrace(msgs, "sending block %u:%u->%u", req.index, req.offset, req.length);
    ql_peerIoWriteBuf(msgs->io, out, true);
    return true;
}

// Serves the peer's requests while the connection has room for another block. Runs when a
// request arrives, when bytes have left and when the allowance changes, so that the
// connection never waits for a pulse while the socket could take more.
void fillUpload(ql_peerMsgs* msgs) {
    while (!msgs->peerAskedFor.empty() && uploadRoom(msgs) > 0) {
        const ql_peerRequest req = msgs->peerAskedFor.pop();
        if (!ql_torrentIsRequestValid(msgs->torrent, req.index, req.offset, req.length) ||
            !ql_completionPieceIsComplete(msgs->torrent->completion, req.index))
            continue;
        if (!sendBlock(msgs, req)) return;
        msgs->clientSentAnythingAt = now();
    }
}

void handlePeerRequest(ql_peerMsgs* msgs, const ql_peerRequest& req) {
    if (!ql_torrentIsRequestValid(msgs->torrent, req.index, req.offset, req.length)) {
        msgsTrace(msgs, "rejecting an invalid request.");
    } else if (!ql_completionPieceIsComplete(msgs->torrent->completion, req.index)) {
        msgsTrace(msgs, "rejecting request for a piece we don't have.");
    } else if (!msgs->info->peerIsChoked) {
        // A peer that floods us with more requests than a list holds loses the excess.
        msgs->peerAskedFor.append(req);
        fillUpload(msgs);
    } else {
        ql_peerMsgsSetChoke(msgs, true);
    }
}

// Returns 0 or the errno value that ends the connection.
int handleBlock(ql_peerMsgs* msgs) {
    ql_torrent* tor = msgs->torrent;
    const uint32_t index = msgs->incoming.blockIndex;
    const uint32_t offset = msgs->incoming.blockOffset;
    const uint32_t length = msgs->incoming.blockLength;
    const bool isInside =
        index < pieceCount(msgs) && uint64_t(offset) + length <= ql_torrentPieceSize(tor, index);

    if (isInside) {
        const uint64_t block = ql_torrentBlockIndex(tor, index, offset);
        const uint32_t expected = block + 1 == tor->blockCount ? tor->lastBlockSize : tor->blockSize;
        if (length != expected) {
            msgsTrace(msgs, "wrong block size -- expected %u, got %d", expected, int(length));
            return EMSGSIZE;
        }
    }
    msgsTrace(msgs, "got block %u:%u->%u", index, offset, length);
    if (!isInside || !msgs->clientAskedFor.remove(index, offset, length)) {
        msgsTrace(msgs, "we didn't ask for this message...");
        tor->downloadedCur = ql_saturatingSub(tor->downloadedCur, length);
        return 0;
    }
    msgsTrace(msgs, "peer has %d more blocks we've asked for", int(msgs->clientAskedFor.size()));
    if (isBlockTaken(tor, index, ql_torrentBlockIndex(tor, index, offset))) {
        msgsTrace(msgs, "we have this block already...");
        tor->downloadedCur = ql_saturatingSub(tor->downloadedCur, length);
        return 0;
    }
    msgs->info->pieceDataActivityDate = now();
    // The disk worker writes the block; a failure there stops the torrent as one here would.
    if (int err = ql_diskWrite(msgs->session->disk, tor, index, offset, msgs->incoming.block); err != 0)
        return err;
    if (msgs->info->blame == nullptr) msgs->info->blame = ql_bitfieldNew(pieceCount(msgs));
    ql_bitfieldAdd(msgs->info->blame, index);
    publishBlockEvent(msgs, QL_PEER_CLIENT_GOT_BLOCK, index, offset, length);
    // While the disk is behind, the peer's blocks wait in the kernel rather than in memory.
    if (ql_diskIsBusy(msgs->session->disk)) {
        msgs->isPausedForDisk = true;
        ql_peerIoSetReadingPaused(msgs->io, true);
    }
    refillPipeline(msgs);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Extension protocol and peer exchange

void queueLtep(ql_peerMsgs* msgs, uint8_t extendedId, const std::string& body) {
    // 2 covers the message id and the extended id, which together precede the body.
    queueHeader(msgs, uint32_t(2 + body.size()), QL_BT_LTEP);
    ql_peerIoWriteUint8(msgs->io, msgs->outMessages, extendedId);
    ql_peerIoWriteBytes(msgs->io, msgs->outMessages, body.data(), body.size());
    lowerBatchPeriod(msgs, QL_IMMEDIATE_PRIORITY_INTERVAL_SECS);
    msgsTrace(msgs, "outMessage size is now %d", outMessagesLength(msgs));
}

// Tells the peer which peers joined and left the torrent since the last time. Without an id
// of the peer's for peer exchange nothing is sent: extended id 0 is the handshake.
void sendPex(ql_peerMsgs* msgs) {
    const LtepPeerState& pex = msgs->ltep[LTEP_ROW_UT_PEX];
    if (!pex.isSpoken || pex.id == 0 || !ql_pexIsAllowed(msgs->torrent)) return;
    const std::vector<ql_pex> current = ql_peerMgrGetPeers(msgs->session->peerMgr, msgs->torrent->info.hash);
    ql_pexDiff diff = ql_pexDiffPeers(msgs->pex, current);
    msgsTrace(msgs, "pex: old peer count %d, new peer count %d, added %d, removed %d", int(msgs->pex.size()),
              int(current.size()), int(diff.added.size()), int(diff.dropped.size()));
    msgs->pex = std::move(diff.known);
    queueLtep(msgs, pex.id, ql_pexBuildMessage(diff.added, diff.dropped));
}

int pexPulse(void* user) {
    auto* msgs = static_cast<ql_peerMsgs*>(user);
    // Held for the whole send, because sendPex replaces the list of known peers and adds to
    // outMessages.
    ql_lockGuard guard(msgs->session->lock);
    sendPex(msgs);
    return 1;
}

bool isPexOffered(const ql_peerMsgs* msgs) {
    return ql_pexIsAllowed(msgs->torrent);
}

// The peers a peer tells us about become known addresses of the torrent, unless the torrent
// keeps to the peers its trackers give.
void parseUtPex(ql_peerMsgs* msgs, const std::vector<uint8_t>& body) {
    msgsTrace(msgs, "got ut pex");
    if (!ql_pexIsAllowed(msgs->torrent)) return;
    for (const ql_pex& pex : ql_pexParseMessage(body.data(), body.size()))
        ql_peerMgrAddPex(msgs->session->peerMgr, msgs->torrent->info.hash, QL_PEER_FROM_PEX, &pex);
}

bool isMetadataOffered(const ql_peerMsgs*) {
    return true;
}

void queueMetadataMessage(ql_peerMsgs* msgs, const std::string& body) {
    const LtepPeerState& metadata = msgs->ltep[LTEP_ROW_UT_METADATA];
    if (metadata.id != 0) queueLtep(msgs, metadata.id, body);
}

// Asks the peer for the next missing piece of the info dictionary, one piece at a time.
void pumpMetadata(ql_peerMsgs* msgs) {
    ql_torrent* tor = msgs->torrent;
    if (ql_torrentHasMetainfo(tor) || !msgs->servesMetadata || msgs->metadataPiece >= 0) return;
    // A fetch that threw a corrupt whole away starts over with the size of whoever asks next.
    if (!ql_metadataFetchSetSize(tor->metadata, msgs->metadataSize)) {
        msgs->servesMetadata = false;
        return;
    }
    msgs->metadataPiece = ql_metadataFetchNextPiece(tor->metadata, now());
    if (msgs->metadataPiece < 0) return;
    msgsTrace(msgs, "asking for metadata piece %d", int(msgs->metadataPiece));
    queueMetadataMessage(msgs, ql_metadataRequestMessage(uint32_t(msgs->metadataPiece)));
}

// The piece asked of the peer is no longer expected from it: it may be asked of another.
void forgetMetadataPiece(ql_peerMsgs* msgs) {
    if (msgs->metadataPiece >= 0 && !ql_torrentHasMetainfo(msgs->torrent))
        ql_metadataFetchForget(msgs->torrent->metadata, uint32_t(msgs->metadataPiece));
    msgs->metadataPiece = -1;
}

// A piece of the info dictionary from the peer. Pieces we did not ask it for are dropped; a
// piece that cannot be one, or a whole that does not hash to the torrent, ends the peer.
void takeMetadataPiece(ql_peerMsgs* msgs, const ql_metadataMessage& m) {
    ql_torrent* tor = msgs->torrent;
    if (ql_torrentHasMetainfo(tor) || int64_t(m.piece) != msgs->metadataPiece) {
        msgsTrace(msgs, "dropping metadata piece %u: not asked for", m.piece);
        return;
    }
    msgs->metadataPiece = -1;
    std::vector<uint8_t> dictionary;
    std::vector<in_addr> culprits;
    switch (ql_metadataFetchAddPiece(tor->metadata, m.piece, m.data, m.dataLen, msgs->info->addr, &dictionary,
                                     &culprits)) {
        case QL_METADATA_PIECE_BAD:
            msgsTrace(msgs, "metadata piece %u has the wrong length (%zu)", m.piece, m.dataLen);
            ql_metadataFetchForget(tor->metadata, m.piece);
            msgs->servesMetadata = false;
            publishError(msgs, ERANGE);
            return;
        case QL_METADATA_CORRUPT:
            ql_err(tor->info.name.c_str(),
                   "The metadata from peers does not match the info hash; fetching it again");
            ql_peerMgrBanAddresses(msgs->session->peerMgr, tor->info.hash, culprits);
            return;
        case QL_METADATA_COMPLETE:
            ql_torrentSetMetainfo(tor, dictionary);
            return;
        default:
            pumpMetadata(msgs);
            return;
    }
}

// A ut_metadata message: requests are answered from our info dictionary (a reject when we
// have none or the piece is outside it), data and rejects feed the fetch.
void handleUtMetadata(ql_peerMsgs* msgs, const std::vector<uint8_t>& body) {
    ql_metadataMessage m{};
    if (!ql_metadataParseMessage(body.data(), body.size(), &m)) {
        msgsTrace(msgs, "ignoring a ut_metadata message that does not parse");
        return;
    }
    const std::string& dictionary = msgs->torrent->infoDict;
    switch (m.type) {
        case QL_METADATA_MSG_REQUEST:
            if (m.piece < ql_metadataPieceCount(int64_t(dictionary.size()))) {
                const size_t start = size_t(m.piece) * QL_METADATA_PIECE_SIZE;
                queueMetadataMessage(msgs,
                                     ql_metadataDataMessage(
                                         m.piece, int64_t(dictionary.size()),
                                         std::string_view(dictionary).substr(start, QL_METADATA_PIECE_SIZE)));
            } else {
                queueMetadataMessage(msgs, ql_metadataRejectMessage(m.piece));
            }
            return;
        case QL_METADATA_MSG_DATA:
            takeMetadataPiece(msgs, m);
            return;
        default:
            // The peer has not the dictionary (any more): ask others.
            if (int64_t(m.piece) == msgs->metadataPiece) forgetMetadataPiece(msgs);
            msgs->servesMetadata = false;
            return;
    }
}

// The extended messages we speak besides the handshake, one row each, in the order of
// LtepRow. Our handshake names a row's message with `ourId` when `isOffered` says so for the
// connection (and, once the peer's handshake came, when the peer speaks it too); a peer's
// extended message with `ourId` goes to `handle` with its deciphered body.
struct LtepExtension {
    const char* name;  // the key in the handshakes' "m"
    uint8_t ourId;
    bool (*isOffered)(const ql_peerMsgs* msgs);
    void (*handle)(ql_peerMsgs* msgs, const std::vector<uint8_t>& body);
};

constexpr LtepExtension kLtepExtensions[] = {
    {QL_LTEP_UT_PEX_NAME, QL_LTEP_UT_PEX, isPexOffered, parseUtPex},
    {QL_LTEP_UT_METADATA_NAME, QL_LTEP_UT_METADATA, isMetadataOffered, handleUtMetadata},
};
static_assert(std::size(kLtepExtensions) == LTEP_ROW_COUNT, "one row of kLtepExtensions per LtepRow");

void sendLtepHandshake(ql_peerMsgs* msgs) {
    if (msgs->clientSentLtepHandshake) return;
    msgsTrace(msgs, "sending an ltep handshake");
    msgs->clientSentLtepHandshake = true;
    std::vector<ql_ltepMessage> offered;
    for (size_t row = 0; row < LTEP_ROW_COUNT; ++row) {
        const LtepExtension& extension = kLtepExtensions[row];
        if (extension.isOffered(msgs) && (!msgs->peerSentLtepHandshake || msgs->ltep[row].isSpoken))
            offered.push_back({extension.name, extension.ourId});
    }
    const bool prefersEncryption = ql_sessionGetEncryption(msgs->session) != QL_ENCRYPTION_TOLERATED;
    const ql_portForwarding* shared = msgs->session->shared;
    const int port = shared != nullptr ? ql_portForwardingGetPort(shared) : 0;
    queueLtep(
        msgs, QL_LTEP_HANDSHAKE,
        ql_ltepBuildHandshake(prefersEncryption, offered, port, int64_t(msgs->torrent->infoDict.size())));
}

// The deciphered body of an extended message.
std::vector<uint8_t> readLtepBody(ql_peerMsgs* msgs, evbuffer* inbuf, size_t len) {
    // Consumes all len bytes whatever they contain, so the parser finds the next message where it
    // expects it, even if the caller then ignores the body.
    std::vector<uint8_t> body(len);
    ql_peerIoReadBytes(msgs->io, inbuf, body.data(), len);
    return body;
}

// Each handshake of the peer says anew which of our extended messages it speaks: one it no
// longer names, or names with id 0, is off.
void parseLtepHandshake(ql_peerMsgs* msgs, evbuffer* inbuf, size_t len) {
    const std::vector<uint8_t> body = readLtepBody(msgs, inbuf, len);
    msgs->peerSentLtepHandshake = true;
    ql_ltepHandshake handshake{};
    if (!ql_ltepParseHandshake(body.data(), body.size(), &handshake)) {
        msgsTrace(msgs, "GET  extended-handshake, couldn't get dictionary");
        return;
    }
    msgsTrace(msgs, "here is the ltep handshake we got [%*.*s]", int(len), int(len),
              reinterpret_cast<const char*>(body.data()));
    ql_peer* peer = msgs->info;
    if (handshake.hasEncryption) peer->encryptionPreference = handshake.prefersEncryption ? 1 : 2;
    for (size_t row = 0; row < LTEP_ROW_COUNT; ++row) {
        const uint8_t id = ql_ltepMessageId(&handshake, kLtepExtensions[row].name);
        LtepPeerState& state = msgs->ltep[row];
        state.isSpoken = id != 0;
        if (id != 0) {
            state.id = id;
            msgsTrace(msgs, "msgs->%s is %d", kLtepExtensions[row].name, int(id));
        }
    }
    if (handshake.hasPort) {
        peer->port = handshake.port;
        msgsTrace(msgs, "msgs->port is now %hu", ntohs(peer->port));
    }
    if (handshake.hasRequestQueue) msgs->peerRequestQueue = handshake.requestQueue;
    if (!ql_torrentHasMetainfo(msgs->torrent)) {
        forgetMetadataPiece(msgs);
        msgs->metadataSize = handshake.hasMetadataSize ? handshake.metadataSize : 0;
        msgs->servesMetadata = msgs->ltep[LTEP_ROW_UT_METADATA].isSpoken &&
                               ql_metadataFetchSetSize(msgs->torrent->metadata, msgs->metadataSize);
        if (handshake.hasMetadataSize && !msgs->servesMetadata)
            msgsTrace(msgs, "not fetching metadata of %lld bytes from the peer",
                      (long long)handshake.metadataSize);
        pumpMetadata(msgs);
    }
}

// One extended message of `len` bytes, its extended id included. A peer that sends one of
// our extended messages speaks it.
void parseLtep(ql_peerMsgs* msgs, evbuffer* inbuf, uint32_t len) {
    uint8_t extendedId = 0;
    ql_peerIoReadBytes(msgs->io, inbuf, &extendedId, 1);
    const size_t bodyLen = len - 1;
    if (extendedId == QL_LTEP_HANDSHAKE) {
        msgsTrace(msgs, "got ltep handshake");
        parseLtepHandshake(msgs, inbuf, bodyLen);
        if (ql_peerIoSupportsLTEP(msgs->io)) {
            sendLtepHandshake(msgs);
            sendPex(msgs);
        }
        return;
    }
    for (size_t row = 0; row < LTEP_ROW_COUNT; ++row) {
        if (kLtepExtensions[row].ourId != extendedId) continue;
        msgs->ltep[row].isSpoken = true;
        kLtepExtensions[row].handle(msgs, readLtepBody(msgs, inbuf, bodyLen));
        return;
    }
    msgsTrace(msgs, "skipping unknown ltep message (%d)", int(extendedId));
    ql_peerIoDrain(msgs->io, inbuf, bodyLen);
}

// ---------------------------------------------------------------------------------------------
// Incoming parser

// Whether a message with this id may have this length (id byte included).
bool isLengthValid(const ql_peerMsgs* msgs, uint8_t id, uint32_t length) {
    switch (id) {
        case QL_BT_CHOKE:
        case QL_BT_UNCHOKE:
        case QL_BT_INTERESTED:
        case QL_BT_NOT_INTERESTED:
        case QL_BT_HAVE_ALL:
        case QL_BT_HAVE_NONE:
            return length == 1;
        case QL_BT_HAVE:
        case QL_BT_SUGGEST:
        case QL_BT_ALLOWED_FAST:
            return length == 5;
        case QL_BT_BITFIELD:
            if (!msgs->knowsPieces) return length >= 2 && length <= 1 + (MAX_EARLY_PIECES + 7) / 8;
            return length == msgs->info->have->byteCount + 1;
        case QL_BT_REQUEST:
        case QL_BT_CANCEL:
        case QL_BT_REJECT:
            return length == 13;
        case QL_BT_PIECE:
            return length >= 10 && length <= 9 + MAX_BLOCK_LENGTH;
        case QL_BT_PORT:
            return length == 3;
        case QL_BT_LTEP:
            return length >= 2 && length <= 1 + QL_MAX_LTEP_MESSAGE_LENGTH;
        default:
            return false;
    }
}

// The bits of a bitfield message past the last piece name no piece; a peer that sets them
// must not count as having more than the whole torrent.
void clearSpareBits(ql_bitfield* have) {
    // The first piece is the highest bit of the first byte. With 10 pieces the last byte has 2
    // bits in use, so the mask is 0xFF << 6, cut to 0xC0, and the six low bits are cleared.
    if (const size_t used = have->bitCount % 8; used != 0)
        have->bits[have->byteCount - 1] &= uint8_t(0xFF << (8 - used));
}

int badPacket(ql_peerMsgs* msgs) {
    msgsTrace(msgs, "bad packet - BT message #%d with a length of %d", int(msgs->incoming.id),
              int(msgs->incoming.length - 1));
    // Every later read ends here again, until the peer manager drops the peer.
    msgs->badPacket = true;
    // This state leads to readBtMessage, which tests badPacket before it touches the buffer.
    msgs->state = QL_AWAITING_BT_MESSAGE;
    publishError(msgs, EMSGSIZE);
    return QL_READ_ERR;
}

int readBtLength(ql_peerMsgs* msgs, evbuffer* inbuf) {
    // canRead calls this only with at least 4 bytes waiting. A zero length has no id or body, so
    // the state stays as it is and another length is read next.
    uint32_t len = 0;
    ql_peerIoReadUint32(msgs->io, inbuf, &len);
    if (len == 0) {
        msgsTrace(msgs, "got KeepAlive");
    } else {
        msgs->incoming.length = len;
        msgs->state = QL_AWAITING_BT_ID;
    }
    return QL_READ_NOW;
}

int readBtMessage(ql_peerMsgs* msgs, evbuffer* inbuf, size_t inlen);

// The length is checked as soon as the id is known, so that a peer cannot make us buffer a
// message that will be refused anyway.
int readBtId(ql_peerMsgs* msgs, evbuffer* inbuf, size_t inlen) {
    if (inlen == 0) return QL_READ_MORE;
    uint8_t id = 0;
    ql_peerIoReadBytes(msgs->io, inbuf, &id, 1);
    msgs->incoming.id = id;
    if (!isLengthValid(msgs, id, msgs->incoming.length)) return badPacket(msgs);
    if (id == QL_BT_PIECE) {
        msgs->state = QL_AWAITING_BT_PIECE;
        return QL_READ_NOW;
    }
    // A message without a body has to be handled right now. canRead does nothing while the buffer
    // is empty, so a lone Choke or Unchoke would otherwise sit unnoticed until the peer sent
    // something more.
    if (msgs->incoming.length == 1) return readBtMessage(msgs, inbuf, inlen - 1);
    msgs->state = QL_AWAITING_BT_MESSAGE;
    return QL_READ_NOW;
}

// Reads the 12 bytes that request, cancel and reject messages share. The time is set for all of
// them, though expiry looks only at requests of our own.
void readRequestFields(ql_peerMsgs* msgs, evbuffer* inbuf, ql_peerRequest* req) {
    ql_peerIoReadUint32(msgs->io, inbuf, &req->index);
    ql_peerIoReadUint32(msgs->io, inbuf, &req->offset);
    ql_peerIoReadUint32(msgs->io, inbuf, &req->length);
    req->time = now();
}

int readBtMessage(ql_peerMsgs* msgs, evbuffer* inbuf, size_t inlen) {
    const uint8_t id = msgs->incoming.id;
    const uint32_t msglen = msgs->incoming.length - 1;
    if (msgs->badPacket) return badPacket(msgs);
    if (inlen < msglen) return QL_READ_MORE;
    msgsTrace(msgs, "got BT id %d, len %d, buffer size is %d", int(id), int(msglen), int(inlen));

    ql_peer* peer = msgs->info;
    switch (id) {
        case QL_BT_CHOKE:
            msgsTrace(msgs, "got Choke");
            peer->clientIsChoked = true;
            withdrawAllRequests(msgs);
            msgs->peerAskedFor.take();
            break;
        case QL_BT_UNCHOKE:
            msgsTrace(msgs, "got Unchoke");
            peer->clientIsChoked = false;
            publishSignal(msgs, QL_PEER_NEED_REQ);
            break;
        case QL_BT_INTERESTED:
            msgsTrace(msgs, "got Interested");
            peer->peerIsInterested = true;
            publishSignal(msgs, QL_PEER_INTERESTED);
            break;
        case QL_BT_NOT_INTERESTED:
            msgsTrace(msgs, "got Not Interested");
            peer->peerIsInterested = false;
            break;
        case QL_BT_HAVE: {
            uint32_t piece = 0;
            ql_peerIoReadUint32(msgs->io, inbuf, &piece);
            msgsTrace(msgs, "got Have: %u", piece);
            if (!msgs->knowsPieces) {
                if (piece >= MAX_EARLY_PIECES)
                    publishError(msgs, ERANGE);
                else if (msgs->early.haves.size() < MAX_EARLY_PIECES)
                    msgs->early.haves.push_back(piece);
                break;
            }
            if (ql_bitfieldAdd(peer->have, piece) != 0) publishError(msgs, ERANGE);
            updatePeerProgress(msgs);
            ql_rateAdd(&msgs->torrent->swarmSpeed, msgs->torrent->info.pieceSize);
            break;
        }
        case QL_BT_BITFIELD:
            msgsTrace(msgs, "got a bitfield");
            msgs->peerSentBitfield = true;
            if (!msgs->knowsPieces) {
                msgs->early.bitfield.resize(msglen);
                ql_peerIoReadBytes(msgs->io, inbuf, msgs->early.bitfield.data(), msglen);
                break;
            }
            ql_peerIoReadBytes(msgs->io, inbuf, peer->have->bits, msglen);
            clearSpareBits(peer->have);
            updatePeerProgress(msgs);
            publishSignal(msgs, QL_PEER_NEED_REQ);
            break;
        case QL_BT_REQUEST: {
            ql_peerRequest req{};
            readRequestFields(msgs, inbuf, &req);
            msgsTrace(msgs, "got Request: %u:%u->%u", req.index, req.offset, req.length);
            handlePeerRequest(msgs, req);
            break;
        }
        case QL_BT_CANCEL: {
            ql_peerRequest req{};
            readRequestFields(msgs, inbuf, &req);
            msgsTrace(msgs, "got a Cancel %u:%u->%u", req.index, req.offset, req.length);
            msgs->peerAskedFor.remove(req.index, req.offset, req.length);
            break;
        }
        case QL_BT_PORT: {
            // The port of the peer's DHT node, not where it takes peer connections: the peer's
            // own port stays what peer exchange and the resume file pass on.
            uint16_t port = 0;
            ql_peerIoReadUint16(msgs->io, inbuf, &port);
            msgsTrace(msgs, "Got a BT_PORT");
            if (htons(port) != peer->dhtPort) {
                peer->dhtPort = htons(port);
                ql_dhtSessionAddNode(msgs->torrent, peer->addr, peer->dhtPort);
            }
            break;
        }
        case QL_BT_SUGGEST:
            msgsTrace(msgs, "Got a BT_SUGGEST");
            ql_peerIoDrain(msgs->io, inbuf, msglen);
            break;
        case QL_BT_HAVE_ALL:
            msgsTrace(msgs, "Got a BT_HAVE_ALL");
            msgs->early.hasAll = true;
            ql_bitfieldAddRange(peer->have, 0, peer->have->bitCount);
            updatePeerProgress(msgs);
            break;
        case QL_BT_HAVE_NONE:
            msgsTrace(msgs, "Got a BT_HAVE_NONE");
            msgs->early = {};
            memset(peer->have->bits, 0, peer->have->byteCount);
            updatePeerProgress(msgs);
            break;
        case QL_BT_REJECT: {
            ql_peerRequest req{};
            readRequestFields(msgs, inbuf, &req);
            msgsTrace(msgs, "Got a BT_REJECT");
            msgs->clientAskedFor.remove(req.index, req.offset, req.length);
            break;
        }
        case QL_BT_ALLOWED_FAST:
            msgsTrace(msgs, "Got a BT_ALLOWED_FAST");
            ql_peerIoDrain(msgs->io, inbuf, msglen);
            break;
        case QL_BT_LTEP:
            msgsTrace(msgs, "Got a BT_LTEP");
            parseLtep(msgs, inbuf, msglen);
            break;
        default:
            break;
    }
    msgs->state = QL_AWAITING_BT_LENGTH;
    return QL_READ_NOW;
}

int readBtPiece(ql_peerMsgs* msgs, evbuffer* inbuf, size_t inlen) {
    msgsTrace(msgs, "In readBtPiece");
    auto& in = msgs->incoming;
    if (in.blockLength == 0) {
        if (inlen < 8) return QL_READ_MORE;
        ql_peerIoReadUint32(msgs->io, inbuf, &in.blockIndex);
        ql_peerIoReadUint32(msgs->io, inbuf, &in.blockOffset);
        in.blockLength = in.length - 9;
        // The block goes to the disk worker whole: one allocation of its size, not growth.
        in.block.reserve(std::min(in.blockLength, msgs->torrent->blockSize));
        msgsTrace(msgs, "got incoming block header %u:%u->%u", in.blockIndex, in.blockOffset, in.blockLength);
        return QL_READ_NOW;
    }

    const size_t have = in.block.size();
    const size_t n = std::min(size_t(in.blockLength) - have, inlen);
    in.block.resize(have + n);
    ql_peerIoReadBytes(msgs->io, inbuf, in.block.data() + have, n);
    publishDataEvent(msgs, QL_PEER_CLIENT_GOT_DATA, uint32_t(n), true);
    msgsTrace(msgs, "got %d bytes for block %u:%u->%u ... %d remain", int(n), in.blockIndex, in.blockOffset,
              in.blockLength, int(in.blockLength - in.block.size()));
    if (in.block.size() < in.blockLength) return QL_READ_MORE;

    const int err = handleBlock(msgs);
    in.block.clear();
    in.blockLength = 0;
    msgs->state = QL_AWAITING_BT_LENGTH;
    if (err != 0) {
        publishError(msgs, err);
        return QL_READ_ERR;
    }
    return QL_READ_NOW;
}

int canRead(ql_peerIo* io, void* user) {
    auto* msgs = static_cast<ql_peerMsgs*>(user);
    evbuffer* inbuf = ql_peerIoGetReadBuffer(io);
    const size_t inlen = evbuffer_get_length(inbuf);
    if (inlen == 0) return QL_READ_MORE;

    int ret;
    switch (msgs->state) {
        case QL_AWAITING_BT_LENGTH:
            ret = inlen < 4 ? QL_READ_MORE : readBtLength(msgs, inbuf);
            break;
        case QL_AWAITING_BT_ID:
            ret = readBtId(msgs, inbuf, inlen);
            break;
        case QL_AWAITING_BT_MESSAGE:
            ret = readBtMessage(msgs, inbuf, inlen);
            break;
        default:
            ret = readBtPiece(msgs, inbuf, inlen);
            break;
    }
    const size_t consumed = inlen - evbuffer_get_length(inbuf);
    if (consumed > 0) publishDataEvent(msgs, QL_PEER_CLIENT_GOT_DATA, uint32_t(consumed), false);
    if (ret != QL_READ_ERR) flushUrgent(msgs);
    return ret;
}

void didWrite(ql_peerIo* /*io*/, size_t bytesWritten, bool wasPieceData, void* user) {
    auto* msgs = static_cast<ql_peerMsgs*>(user);
    publishDataEvent(msgs, QL_PEER_PEER_GOT_DATA, uint32_t(bytesWritten), wasPieceData);
    if (wasPieceData) {
        ql_lockGuard guard(msgs->session->lock);
        fillUpload(msgs);
    }
}

void gotError(ql_peerIo* /*io*/, short what, void* user) {
    auto* msgs = static_cast<ql_peerMsgs*>(user);
    if (what & BEV_EVENT_TIMEOUT) {
        msgsTrace(msgs, "libevent got a timeout, what=%hd, secs=%d", what, PEER_IO_TIMEOUT_SECS);
    } else {
        // Saved at once, because the tracing calls may change errno.
        const int err = errno;
        msgsTrace(msgs, "libevent got an error! what=%hd, errno=%d (%s)", what, err, ql_strerror(err));
    }
    // Subscribers see the same ENOTCONN for a timeout and for any other failure; the details
    // appear only in the trace.
    publishError(msgs, ENOTCONN);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ql_peerMsgs* ql_peerMsgsNew(ql_torrent* tor, ql_peer* peer, ql_delivery callback, void* user,
                            ql_publisherTag* tag) noexcept {
    QL_ASSERT_EVENT_THREAD(tor->session);
    QL_ASSERT_SESSION_LOCKED(tor->session);
    auto* msgs = new ql_peerMsgs;
    msgs->info = peer;
    msgs->session = tor->session;
    msgs->torrent = tor;
    msgs->io = peer->io;
    msgs->outMessages = evbuffer_new();
    msgs->outBlock = evbuffer_new();

    peer->clientIsChoked = true;
    peer->peerIsChoked = true;
    peer->clientIsInterested = false;
    peer->peerIsInterested = false;
    ql_bitfieldFree(peer->have);
    peer->have = ql_bitfieldNew(tor->info.pieces.size());
    msgs->knowsPieces = ql_torrentHasMetainfo(tor);

    *tag = ql_publisherSubscribe(&msgs->publisher, callback, user);
    msgs->pexTimer = ql_timerNew(msgs->session, pexPulse, msgs, QL_PEX_INTERVAL_SECS * 1000);

    // Our extension handshake goes before the bitfield.
    if (ql_peerIoSupportsLTEP(msgs->io)) sendLtepHandshake(msgs);
    queueBitfield(msgs);
    queuePort(msgs);
    ql_peerIoSetTimeoutSecs(msgs->io, PEER_IO_TIMEOUT_SECS);
    ql_peerIoSetCallbacks(msgs->io, canRead, didWrite, gotError, msgs);
    ratePulse(msgs);
    flushUrgent(msgs);
    return msgs;
}

void ql_peerMsgsFree(ql_peerMsgs* msgs) noexcept {
    if (msgs == nullptr) return;
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    forgetMetadataPiece(msgs);
    ql_timerFree(&msgs->pexTimer);
    ql_publisherFree(&msgs->publisher);
    evbuffer_free(msgs->outMessages);
    evbuffer_free(msgs->outBlock);
    delete msgs;
}

void ql_peerMsgsUnsubscribe(ql_peerMsgs* msgs, ql_publisherTag tag) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    ql_publisherUnsubscribe(&msgs->publisher, tag);
}

void ql_peerMsgsSetChoke(ql_peerMsgs* msgs, bool choke) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    const int64_t when = now();
    ql_peer* peer = msgs->info;
    if (peer->chokeChangedAt > when - QL_MIN_CHOKE_PERIOD_SECS) {
        msgsTrace(msgs, "Not changing choke to %d to avoid fibrillation", int(choke));
        return;
    }
    if (peer->peerIsChoked == choke) return;
    peer->peerIsChoked = choke;
    if (choke) msgs->peerAskedFor.take();
    queueChoke(msgs, choke);
    peer->chokeChangedAt = when;
    flushUrgent(msgs);
    if (!choke) fillUpload(msgs);
}

void ql_peerMsgsHave(ql_peerMsgs* msgs, uint32_t piece) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    queueHave(msgs, piece);
    updateInterest(msgs);
    flushUrgent(msgs);
}

int ql_peerMsgsAddRequest(ql_peerMsgs* msgs, uint32_t piece, uint32_t offset, uint32_t length) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    if (msgs->info->clientIsChoked) {
        msgsTrace(msgs, "declining request because they're choking us");
        return QL_REQUEST_CLIENT_CHOKED;
    }
    if (!ql_bitfieldHas(msgs->info->have, piece)) return QL_REQUEST_MISSING;
    // A full queue still takes the rest of the piece it ends in, so that a piece comes from
    // one peer, in order, and is hashed as it arrives; split between peers, its blocks would
    // come far apart and the piece be read back from the disk. The pump still sends no more
    // than the pipeline holds.
    const bool isSamePiece =
        !msgs->clientWillAskFor.empty() && msgs->clientWillAskFor.items.back().index == piece;
    if (msgs->clientWillAskFor.size() >= msgs->maxActiveRequests && !isSamePiece) {
        msgsTrace(msgs, "declining request because we're full");
        return QL_REQUEST_FULL;
    }
    if (msgs->clientAskedFor.contains(piece, offset, length) ||
        msgs->clientWillAskFor.contains(piece, offset, length)) {
        msgsTrace(msgs, "declining because it's a duplicate");
        return QL_REQUEST_DUPLICATE;
    }
    msgsTrace(msgs, "added req for piece %lu", (unsigned long)piece);
    msgs->clientWillAskFor.append(ql_peerRequest{piece, offset, length, now()});
    return QL_REQUEST_OK;
}

void ql_peerMsgsCancel(ql_peerMsgs* msgs, uint32_t piece, uint32_t offset, uint32_t length) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    cancelRequest(msgs, ql_peerRequest{piece, offset, length, 0});
    flushUrgent(msgs);
}

void ql_peerMsgsDiskReady(ql_peerMsgs* msgs) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    resumeReading(msgs);
    pumpRequests(msgs);
}

void ql_peerMsgsPumpRequests(ql_peerMsgs* msgs) noexcept {
    pumpRequests(msgs);
}

void ql_peerMsgsPulse(ql_peerMsgs* msgs) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    const int64_t when = now();
    // The disk worker's word that it caught up resumes reading; this pulse does too, so that
    // a connection never waits longer than a pass for it.
    if (msgs->isPausedForDisk && !ql_diskIsBusy(msgs->session->disk)) resumeReading(msgs);
    pumpMetadata(msgs);
    ratePulse(msgs);
    pumpRequests(msgs);
    expireRequests(msgs, when);
    fillUpload(msgs);

    if (evbuffer_get_length(msgs->outMessages) > 0) {
        if (msgs->outMessagesBatchedAt == 0) {
            msgsTrace(msgs, "started an outMessages batch (length is %zu)",
                      evbuffer_get_length(msgs->outMessages));
            msgs->outMessagesBatchedAt = when;
        } else if (when - msgs->outMessagesBatchedAt > msgs->outMessagesBatchPeriod) {
            flushOutMessages(msgs, when);
        }
    } else if (when - msgs->clientSentAnythingAt > QL_KEEPALIVE_INTERVAL_SECS) {
        queueKeepalive(msgs);
    }
    flushUrgent(msgs);
}

int ql_peerMsgsSentRequestCount(const ql_peerMsgs* msgs) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    return int(msgs->clientAskedFor.size());
}

int ql_peerMsgsQueuedRequestCount(const ql_peerMsgs* msgs) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    return int(msgs->clientWillAskFor.size());
}

uint32_t ql_peerMsgsGetPeerRequestQueue(const ql_peerMsgs* msgs) noexcept {
    QL_ASSERT_EVENT_THREAD(msgs->session);
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    return msgs->peerRequestQueue;
}

void ql_peerMsgsMetainfoArrived(ql_peerMsgs* msgs) noexcept {
    QL_ASSERT_SESSION_LOCKED(msgs->session);
    if (msgs->knowsPieces) return;
    msgs->knowsPieces = true;
    msgs->metadataPiece = -1;
    msgs->servesMetadata = false;
    ql_peer* peer = msgs->info;
    ql_bitfieldFree(peer->have);
    peer->have = ql_bitfieldNew(pieceCount(msgs));
    const auto early = std::exchange(msgs->early, {});
    if (early.hasAll) {
        ql_bitfieldAddRange(peer->have, 0, peer->have->bitCount);
    } else if (!early.bitfield.empty()) {
        if (early.bitfield.size() != peer->have->byteCount) {
            msgsTrace(msgs, "its bitfield of %zu bytes does not fit the torrent", early.bitfield.size());
            publishError(msgs, ERANGE);
            return;
        }
        std::copy(early.bitfield.begin(), early.bitfield.end(), peer->have->bits);
        clearSpareBits(peer->have);
    }
    for (const uint32_t piece : early.haves)
        if (ql_bitfieldAdd(peer->have, piece) != 0) {
            publishError(msgs, ERANGE);
            return;
        }
    updatePeerProgress(msgs);
    publishSignal(msgs, QL_PEER_NEED_REQ);
}
