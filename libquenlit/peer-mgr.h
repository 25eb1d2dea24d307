// The swarm of every torrent of a session: the peer addresses it knows, the connections it is
// setting up and the peers it is connected to, what their messages mean for the torrent, the
// request refill, the rechoke and the bandwidth pass.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libquenlit/containers.h"
#include "libquenlit/rate.h"

struct ql_diskResult;
struct ql_peerIo;
struct ql_peerMgr;
struct ql_peerMsgs;
struct ql_session;
struct ql_torrent;
struct ql_webseed;

// Where an address was first learned.
constexpr uint8_t QL_PEER_FROM_INCOMING = 0;
constexpr uint8_t QL_PEER_FROM_TRACKER = 1;
constexpr uint8_t QL_PEER_FROM_CACHE = 2;  // the resume file
constexpr uint8_t QL_PEER_FROM_PEX = 3;
constexpr uint8_t QL_PEER_FROM_DHT = 4;  // a lookup in the distributed hash table
constexpr int QL_PEER_FROM__MAX = 5;

// Flags of a peer-exchange record.
constexpr uint8_t QL_PEX_F_ENCRYPTION = 1;  // prefers encryption
constexpr uint8_t QL_PEX_F_SEED = 2;        // has every piece

// Known addresses kept per torrent. Beyond it a new address takes the place of one that
// failed, or is not kept; peers we are connected to are always known.
constexpr int QL_MAX_KNOWN_ADDRESSES = 2000;

// Corrupt pieces that get a connection's address banned.
constexpr int QL_STRIKES_TO_BAN = 3;
// Limits of the reconnect pulse: new outgoing connections per torrent and pulse, and for the
// whole process per second.
constexpr int QL_NEW_OUTGOING_PER_PULSE = 2;
constexpr int QL_NEW_OUTGOING_PER_SECOND = 4;

// One known peer as peer exchange, the tracker and the resume file carry it: 8 bytes, address
// and port in network byte order.
struct ql_pex {
    in_addr addr;
    uint16_t port;
    uint8_t flags;  // QL_PEX_F_*
    uint8_t pad;
};
static_assert(sizeof(ql_pex) == 8, "peer-exchange records are 8 bytes on disk");

// One connected peer, shared by the peer manager and the peer's message layer. Guarded by the
// session lock.
struct ql_peer {
    bool peerIsChoked;             // we choke the peer
    bool peerIsInterested;         // the peer wants our data
    bool clientIsChoked;           // the peer chokes us
    bool clientIsInterested;       // we want its data
    bool doPurge;                  // dropped at the next reconnect pulse
    uint8_t strikes;               // corrupt pieces it contributed to on this connection
    uint8_t encryptionPreference;  // 0 unknown, 1 prefers encryption, 2 refuses it
    uint16_t port;                 // where it listens for peers, network byte order
    uint16_t dhtPort;              // its DHT node's, from its "port" message; 0 until then
    in_addr addr;
    ql_peerIo* io;
    ql_bitfield* blame;             // pieces it sent blocks of; null until it sends one
    ql_bitfield* have;              // its pieces
    float progress;                 // its share of the torrent, 0..1
    std::string client;             // its client's name, empty when unknown
    int64_t chokeChangedAt;         // seconds since 1970
    int64_t pieceDataActivityDate;  // last piece data in either direction, 0 = never
    ql_peerMsgs* msgs;              // its message layer: a peer with one is connected
    ql_publisherTag msgsTag;
    // By QL_UP / QL_DOWN.
    ql_rateMeter pieceSpeed[2];
    ql_rateMeter rawSpeed[2];
};

// One connected peer in the status of a torrent.
struct ql_peerStat {
    char addr[16];  // dotted quad
    char client[80];
    uint16_t port;  // host byte order
    uint8_t from;   // QL_PEER_FROM_*
    float progress;
    float rateToPeer;    // KiB/s, piece data
    float rateToClient;  // KiB/s, piece data
    bool isEncrypted;
    bool isDownloadingFrom;
    bool isUploadingTo;
    bool peerIsChoked;
    bool peerIsInterested;
    bool clientIsChoked;
    bool clientIsInterested;
    bool isIncoming;
    char flagStr[32];  // the letters of the peer list: "O", "D"/"d", "U"/"u", "K", "?", "E", "X", "I"
};

// What ql_peerMgrTorrentStats counts.
struct ql_peerMgrCounts {
    int peersKnown;
    int peersConnected;
    int seedsConnected;
    int webseedsSendingToUs;
    int peersSendingToUs;
    int peersGettingFromUs;
    int peersFrom[QL_PEER_FROM__MAX];  // connected peers by the source of their address
};

// ---------------------------------------------------------------------------------------------
// The manager. Every function below takes the session lock for its whole run, unless noted.

// The session's manager, with its 250 ms bandwidth timer. Session start-up, once the
// session's event thread runs (the timer is posted to it); free it with ql_peerMgrFree.
ql_peerMgr* ql_peerMgrNew(ql_session* session) noexcept;
// Aborts the incoming handshakes and frees what is left (the session has removed its torrents
// by then). Null is ignored. Event thread.
void ql_peerMgrFree(ql_peerMgr* mgr) noexcept;

// The manager's record of a torrent: made when the torrent is created, freed when it goes.
// Remove stops the torrent first. Event thread or front-end thread.
void ql_peerMgrAddTorrent(ql_peerMgr* mgr, ql_torrent* tor) noexcept;
void ql_peerMgrRemoveTorrent(ql_peerMgr* mgr, const uint8_t* hash) noexcept;

// Starts connecting, rechoking and refilling for the torrent, or stops: every peer is dropped
// and every outgoing handshake aborted; the known addresses, their bans and failure counts
// stay. Event thread.
void ql_peerMgrStartTorrent(ql_peerMgr* mgr, const uint8_t* hash) noexcept;
void ql_peerMgrStopTorrent(ql_peerMgr* mgr, const uint8_t* hash) noexcept;

// Takes over a socket accepted from addr:port (network byte order): closes it when the address
// is blocked or already handshaking with us, else starts the handshake that finds its
// torrent. Event thread.
// What the session's disk worker did (disk.h): a failed write stops the torrent naming the
// file, as a failed transfer on the event thread does; a piece that passed its check is held
// and announced to the peers, one that failed is asked for again and its peers blamed; once
// the disk has caught up, the requests held back meanwhile are sent.
// `session` is the ql_session; the torrent is one of its own. Event thread.
void ql_peerMgrDiskDone(void* session, const ql_diskResult& result) noexcept;

void ql_peerMgrAddIncoming(ql_peerMgr* mgr, const in_addr* addr, uint16_t port, int socket) noexcept;

// The torrent, which had no metainfo, has it now and has checked its local data: every
// connected peer's message layer learns it (ql_peerMsgsMetainfoArrived). Event thread,
// session lock held.
void ql_peerMgrMetainfoArrived(ql_peerMgr* mgr, const uint8_t* hash) noexcept;

// Bans the addresses for the torrent and drops their connections at the next reconnect
// pulse: peers that sent data we must not trust (metadata that fails its hash). Event
// thread, session lock held.
void ql_peerMgrBanAddresses(ql_peerMgr* mgr, const uint8_t* hash,
                            const std::vector<in_addr>& addresses) noexcept;

// Learns one address for the torrent (ignored when blocked, when the torrent is unknown, when
// the address is known already or when no room can be made for it). `from` is a QL_PEER_FROM_ value. Any
// thread.
void ql_peerMgrAddPex(ql_peerMgr* mgr, const uint8_t* hash, uint8_t from, const ql_pex* pex) noexcept;

// Learns every whole 8-byte pex record of `records` (a resume file's "peers") as an address
// from the cache. Returns the number of records. Any thread.
int ql_peerMgrAddCachedPeers(ql_peerMgr* mgr, const uint8_t* hash, const uint8_t* records,
                             size_t len) noexcept;

// Compact peer records (6 bytes each, address then port) as pex records; flags come from
// addedF when it holds exactly one byte per record, else they are 0. A trailing partial
// record is ignored. Any thread; takes no lock.
std::vector<ql_pex> ql_peerMgrParseCompact(const uint8_t* compact, size_t compactLen, const uint8_t* addedF,
                                           size_t addedFLen) noexcept;

// The torrent's connected peers as pex records, sorted by ql_peerMgrCompare; empty for an
// unknown torrent. Any thread.
std::vector<ql_pex> ql_peerMgrGetPeers(ql_peerMgr* mgr, const uint8_t* hash) noexcept;
// Orders pex records by address bytes, then port. Any thread.
int ql_peerMgrCompare(const ql_pex* a, const ql_pex* b) noexcept;

// Whether the address is known as a seed of the torrent. The caller holds the session lock
// (the handshake asks from its read callback).
bool ql_peerMgrPeerIsSeed(ql_peerMgr* mgr, const uint8_t* hash, const in_addr* addr) noexcept;

// The union of the connected peers' pieces, one bit per piece; null for an unknown torrent.
// The caller frees it with ql_bitfieldFree. Any thread.
ql_bitfield* ql_peerMgrGetAvailable(ql_peerMgr* mgr, const uint8_t* hash) noexcept;

// The torrent's peer counts (all zero for an unknown torrent). Any thread.
ql_peerMgrCounts ql_peerMgrTorrentStats(ql_peerMgr* mgr, const uint8_t* hash) noexcept;
// One record per connected peer of the torrent, in address order. Any thread.
std::vector<ql_peerStat> ql_peerMgrPeerStats(ql_peerMgr* mgr, const uint8_t* hash) noexcept;

// The allowed-fast set of the fast extension (k = 10) for a peer at `addr`: pieceCount bits.
// The caller frees it with ql_bitfieldFree. Any thread; takes no lock.
ql_bitfield* ql_peerMgrAllowedFastSet(uint32_t pieceCount, const uint8_t* infoHash,
                                      const in_addr* addr) noexcept;

// A peer that never moved piece data and is not interested in ours is dropped after this long
// when the torrent's connections are full and other addresses wait to be tried.
constexpr int QL_USELESS_PEER_SECS = 60;

// What the idle rule looks at for one connected peer. Times are seconds since 1970.
struct ql_peerIdleFacts {
    int64_t lastPieceData;  // last piece data in either direction, 0 = never
    int64_t connectedAt;
    bool peerIsInterested;
    int peerCount;        // the torrent's connected peers
    int peerLimit;        // the torrent's peer limit
    bool isFull;          // its connections, handshakes included, reach the limit
    bool candidatesWait;  // known addresses wait to be dialled
};

// Whether the reconnect pulse drops a peer for idleness at `now`: a peer without piece data
// for 3 minutes with few peers, up to 10 minutes from 90% of the peer limit (a peer that never
// moved any counts from its connection), or a useless one (see QL_USELESS_PEER_SECS). Any thread.
bool ql_peerMgrIsIdleTooLong(const ql_peerIdleFacts* facts, int64_t now) noexcept;

// ---------------------------------------------------------------------------------------------
// The refill's block walk, open to tests.

// Offers one block to a peer; returns a QL_REQUEST_ value.
using ql_requestOfferFunc = int (*)(ql_peer* peer, uint32_t piece, uint32_t offset, uint32_t length,
                                    void* user);

// Offers the missing blocks of the torrent's wanted pieces, in request order, to `askable`
// (the peers that may send to us, in the order to ask them) through offer(), and those that
// no peer takes to the idle ones of `webseeds`; the refill passes an offer() that calls
// ql_peerMsgsAddRequest. A peer that answers full or choked, and a busy web seed, are asked
// nothing more. `connected` (every connected peer) tells how rare each piece is. Every placed
// block counts in pendingRequestCount, one counter per piece, made on first use. Returns the
// number of blocks placed. The caller holds the session lock.
int ql_peerMgrRefillBlocks(ql_torrent* tor, std::vector<ql_peer*> askable,
                           const std::vector<ql_peer*>& connected, std::vector<ql_webseed*> webseeds,
                           std::vector<int32_t>& pendingRequestCount, ql_requestOfferFunc offer,
                           void* user) noexcept;
