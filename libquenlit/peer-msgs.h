// The BitTorrent message layer of one connected peer: parses what the peer sends, answers its
// block requests, sends our requests, HAVEs, interest and choke changes in batches, and tells
// the peer manager what happened through events.
#pragma once

#include <cstdint>

#include "libquenlit/containers.h"

struct ql_peer;
struct ql_torrent;

// The message layer of one peer. Everything about it runs on the event thread with the
// session lock held.
struct ql_peerMsgs;

// Message ids.
constexpr uint8_t QL_BT_CHOKE = 0;
constexpr uint8_t QL_BT_UNCHOKE = 1;
constexpr uint8_t QL_BT_INTERESTED = 2;
constexpr uint8_t QL_BT_NOT_INTERESTED = 3;
constexpr uint8_t QL_BT_HAVE = 4;
constexpr uint8_t QL_BT_BITFIELD = 5;
constexpr uint8_t QL_BT_REQUEST = 6;
constexpr uint8_t QL_BT_PIECE = 7;
constexpr uint8_t QL_BT_CANCEL = 8;
constexpr uint8_t QL_BT_PORT = 9;
constexpr uint8_t QL_BT_SUGGEST = 13;
constexpr uint8_t QL_BT_HAVE_ALL = 14;
constexpr uint8_t QL_BT_HAVE_NONE = 15;
constexpr uint8_t QL_BT_REJECT = 16;
constexpr uint8_t QL_BT_ALLOWED_FAST = 17;
constexpr uint8_t QL_BT_LTEP = 20;

// States of the incoming parser.
constexpr uint8_t QL_AWAITING_BT_LENGTH = 0;
constexpr uint8_t QL_AWAITING_BT_ID = 1;
constexpr uint8_t QL_AWAITING_BT_MESSAGE = 2;
constexpr uint8_t QL_AWAITING_BT_PIECE = 3;

// How long a batch of outgoing messages may wait, by its most urgent message.
constexpr int QL_IMMEDIATE_PRIORITY_INTERVAL_SECS = 0;
constexpr int QL_HIGH_PRIORITY_INTERVAL_SECS = 2;
constexpr int QL_LOW_PRIORITY_INTERVAL_SECS = 20;

constexpr int QL_KEEPALIVE_INTERVAL_SECS = 100;
// A peer's choke state changes at most once in this many seconds.
constexpr int QL_MIN_CHOKE_PERIOD_SECS = 10;
// Our requests are withdrawn when not sent within the first, or not answered within the second.
constexpr int QL_QUEUED_REQUEST_TTL_SECS = 20;
constexpr int QL_SENT_REQUEST_TTL_SECS = 240;
// Block bytes handed to the connection beyond its upload allowance.
constexpr size_t QL_OUTBLOCK_SLACK = 4096;
// Most bytes of blocks waiting in a connection to be sent: enough to keep a fast link busy
// between two writes, and a bound on what a peer's requests make us hold.
constexpr size_t QL_UPLOAD_QUEUE_BYTES = 256 * 1024;
// Fewest requests kept outstanding, and most: a peer drops requests beyond what it queues
// (250 unless its extension handshake says otherwise), and those would wait for their expiry.
constexpr int QL_MIN_ACTIVE_REQUESTS = 4;
constexpr int QL_MAX_ACTIVE_REQUESTS = 250;
// Most requests outstanding to any peer, whatever it says it queues, so that the request
// lists stay short to search.
constexpr int QL_REQUEST_PIPELINE_LIMIT = 2048;
// The pipeline is topped up once this share of it (at least one request) has been answered.
constexpr int QL_REQUEST_REFILL_FRACTION = 8;
// Longest extended message accepted: larger ones are bad packets rather than buffered.
constexpr uint32_t QL_MAX_LTEP_MESSAGE_LENGTH = 1024 * 1024;

// Events published to the subscribers, with the peer (`ql_peer*`) as source and a
// `ql_peerEvent*` as event.
constexpr int QL_PEER_CLIENT_GOT_BLOCK = 0;  // pieceIndex, offset, length: written to disk
constexpr int QL_PEER_CLIENT_GOT_DATA = 1;   // length, wasPieceData: bytes received
constexpr int QL_PEER_PEER_GOT_DATA = 2;     // length, wasPieceData: bytes sent
constexpr int QL_PEER_PEER_PROGRESS = 3;     // progress
constexpr int QL_PEER_ERROR = 4;             // err
constexpr int QL_PEER_CANCEL = 5;            // pieceIndex, offset, length: a request withdrawn
constexpr int QL_PEER_NEED_REQ = 6;          // more requests may be added
constexpr int QL_PEER_INTERESTED = 7;        // the peer wants our data now

struct ql_peerEvent {
    int eventType;
    uint32_t pieceIndex;
    uint32_t offset;
    uint32_t length;
    float progress;
    int err;  // 0, or an errno value
    bool wasPieceData;
};

// Results of ql_peerMsgsAddRequest.
constexpr int QL_REQUEST_OK = 0;
constexpr int QL_REQUEST_FULL = 1;
constexpr int QL_REQUEST_DUPLICATE = 2;
constexpr int QL_REQUEST_MISSING = 3;
constexpr int QL_REQUEST_CLIENT_CHOKED = 4;

// Creates the message layer of `peer`, whose `io` has just finished its handshake for `tor`:
// resets the peer's choke and interest flags and its piece set, subscribes callback(peer,
// event, user) to the events (its tag goes to *tag), queues our bitfield and takes over the
// connection's callbacks; buffered input is parsed at once. Free it with ql_peerMsgsFree.
ql_peerMsgs* ql_peerMsgsNew(ql_torrent* tor, ql_peer* peer, ql_delivery callback, void* user,
                            ql_publisherTag* tag) noexcept;
// Frees the layer and its subscriptions; the connection keeps its callbacks (its owner
// replaces them). Null is ignored.
void ql_peerMsgsFree(ql_peerMsgs* msgs) noexcept;
void ql_peerMsgsUnsubscribe(ql_peerMsgs* msgs, ql_publisherTag tag) noexcept;

// Chokes or unchokes the peer, unless its choke state changed less than
// QL_MIN_CHOKE_PERIOD_SECS ago. Choking forgets the peer's pending requests.
void ql_peerMsgsSetChoke(ql_peerMsgs* msgs, bool choke) noexcept;
// Announces a piece we completed and re-evaluates our interest in the peer.
void ql_peerMsgsHave(ql_peerMsgs* msgs, uint32_t piece) noexcept;
// Queues a request for a block; returns a QL_REQUEST_ value.
int ql_peerMsgsAddRequest(ql_peerMsgs* msgs, uint32_t piece, uint32_t offset, uint32_t length) noexcept;
// Withdraws one of our requests, sending a cancel when it had gone out.
void ql_peerMsgsCancel(ql_peerMsgs* msgs, uint32_t piece, uint32_t offset, uint32_t length) noexcept;
// Sends the queued requests that fit in the pipeline at once. Call it after adding requests.
void ql_peerMsgsPumpRequests(ql_peerMsgs* msgs) noexcept;
// Reads and asks again after the session's disk worker had fallen behind: a connection
// stops reading when a block it delivers finds the disk busy. Event thread.
void ql_peerMsgsDiskReady(ql_peerMsgs* msgs) noexcept;
// The periodic work: pipeline size, request pump and expiry, block upload, batch flush and
// keep-alive. The bandwidth pass calls it for every peer.
void ql_peerMsgsPulse(ql_peerMsgs* msgs) noexcept;

// The torrent, which had no metainfo when the peer connected, has it now (and has checked
// its local data): what the peer said it has until then becomes its piece set (a peer whose
// pieces do not fit the torrent gets an ERANGE error), the metadata fetch ends for it, and
// interest and requests follow. Nothing for a layer that knew the pieces already. Session
// lock held.
void ql_peerMsgsMetainfoArrived(ql_peerMsgs* msgs) noexcept;

// The number of our requests sent to the peer and not answered yet, and of those queued to
// be sent.
int ql_peerMsgsSentRequestCount(const ql_peerMsgs* msgs) noexcept;
int ql_peerMsgsQueuedRequestCount(const ql_peerMsgs* msgs) noexcept;
// The most requests the peer said it keeps ("reqq" of its extension handshake), or 0 while it
// has not said. The pipeline never holds more sent requests than that.
uint32_t ql_peerMsgsGetPeerRequestQueue(const ql_peerMsgs* msgs) noexcept;
