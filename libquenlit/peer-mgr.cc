#include "libquenlit/peer-mgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include "libquenlit/bandwidth.h"
#include "libquenlit/block-io.h"
#include "libquenlit/choke.h"
#include "libquenlit/client-name.h"
#include "libquenlit/completion.h"
#include "libquenlit/crypto.h"
#include "libquenlit/dht-session.h"
#include "libquenlit/disk.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/handshake.h"
#include "libquenlit/net.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/peer-msgs.h"
#include "libquenlit/pex.h"
#include "libquenlit/piece-order.h"
#include "libquenlit/platform.h"
#include "libquenlit/port-forwarding.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/session.h"
#include "libquenlit/stats.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "libquenlit/webseed.h"

namespace {

constexpr const char* LOG_NAME = "peer-mgr";

constexpr int BANDWIDTH_PERIOD_MSEC = 250;
constexpr int RECONNECT_PERIOD_MSEC = 2000;
constexpr int RECHOKE_PERIOD_MSEC = 10000;
constexpr int REFILL_PERIOD_MSEC = 333;
// Delay between two rounds of new outgoing connections while more addresses wait.
constexpr int RECONNECT_SOON_MSEC = 10;

// The manager's own marks on an address.
constexpr uint8_t QL_ATOM_BANNED = 1;

// How long two seeds stay connected for peer exchange's sake.
constexpr int SEEDS_PEX_GRACE_SECS = 30;

int64_t now() {
    return int64_t(time(nullptr));
}

// Addresses are ordered as 32-bit values, as they are stored.
bool addrLess(const in_addr& a, const in_addr& b) {
    return a.s_addr < b.s_addr;
}

const char* addrStr(const in_addr& addr, uint16_t port) {
    return ql_peerIoAddrStr(&addr, port);
}

// The process's weak pseudo-random numbers, for tie-breaks and rotations. Under the session lock.
int weakRandom(int upperBound) {
    static std::minstd_rand generator{uint32_t(ql_date())};
    return upperBound < 1 ? 0 : int(generator() % uint32_t(upperBound));
}

}  // namespace

// A known address of a torrent's swarm.
struct ql_peerAtom {
    uint8_t from;
    uint8_t flags;    // QL_PEX_F_*
    uint8_t myflags;  // QL_ATOM_*
    uint16_t port;
    uint16_t numFails;
    in_addr addr;
    int64_t time;      // last connection attempt, accepted handshake or removal
    int64_t dataTime;  // last bytes exchanged, 0 = never
};

// The manager's record of one torrent.
struct ql_swarm {
    bool isRunning = false;
    uint8_t hash[QL_SHA1_DIGEST_LEN];
    std::vector<int32_t> pendingRequestCount;  // empty until the first refill hands out a block
    std::vector<ql_handshake*> outgoingHandshakes;
    std::vector<std::unique_ptr<ql_peerAtom>> pool;  // by address
    std::vector<ql_peer*> peers;                     // by address
    std::vector<ql_webseed*> webseeds;               // in the metainfo's order
    ql_timer* reconnectTimer = nullptr;
    ql_timer* rechokeTimer = nullptr;
    ql_timer* refillTimer = nullptr;
    ql_timer* purgeTimer = nullptr;          // set while failed peers wait to be dropped
    ql_timer* rechokeSoonTimer = nullptr;    // an interested peer may take a free slot
    ql_timer* reconnectSoonTimer = nullptr;  // new addresses need not wait for the pulse
    // Set when the known addresses are at their cap and none may go for a new one; cleared by
    // the next reconnect pulse.
    bool isPoolFull = false;
    ql_torrent* tor = nullptr;
    ql_peer* optimistic = nullptr;
    ql_peerMgr* manager = nullptr;
};

struct ql_peerMgr {
    ql_session* session = nullptr;
    std::vector<ql_swarm*> torrents;  // by info hash
    std::vector<ql_handshake*> incomingHandshakes;
    ql_timer* bandwidthTimer = nullptr;
    ql_rateMeter globalPoolRawSpeed[2] = {};
    ql_handshakeMediator mediator{};
};

namespace {

// ---------------------------------------------------------------------------------------------
// Look-ups

ql_swarm* findSwarm(const ql_peerMgr* mgr, const uint8_t* hash) {
    auto it = std::lower_bound(
        mgr->torrents.begin(), mgr->torrents.end(), hash,
        [](const ql_swarm* s, const uint8_t* h) { return memcmp(s->hash, h, QL_SHA1_DIGEST_LEN) < 0; });
    return it != mgr->torrents.end() && memcmp((*it)->hash, hash, QL_SHA1_DIGEST_LEN) == 0 ? *it : nullptr;
}

std::vector<std::unique_ptr<ql_peerAtom>>::const_iterator atomPosition(const ql_swarm* s,
                                                                       const in_addr& addr) {
    return std::lower_bound(
        s->pool.begin(), s->pool.end(), addr,
        [](const std::unique_ptr<ql_peerAtom>& a, const in_addr& key) { return addrLess(a->addr, key); });
}

ql_peerAtom* findAtom(const ql_swarm* s, const in_addr& addr) {
    auto it = atomPosition(s, addr);
    return it != s->pool.end() && (*it)->addr.s_addr == addr.s_addr ? it->get() : nullptr;
}

std::vector<ql_peer*>::const_iterator peerPosition(const ql_swarm* s, const in_addr& addr) {
    return std::lower_bound(s->peers.begin(), s->peers.end(), addr,
                            [](const ql_peer* p, const in_addr& key) { return addrLess(p->addr, key); });
}

ql_peer* findPeer(const ql_swarm* s, const in_addr& addr) {
    auto it = peerPosition(s, addr);
    return it != s->peers.end() && (*it)->addr.s_addr == addr.s_addr ? *it : nullptr;
}

const in_addr& handshakeAddr(const ql_handshake* hs) {
    return *ql_handshakeGetAddr(hs, nullptr);
}

// Handshake lists are kept sorted by address.
bool hasHandshakeWith(const std::vector<ql_handshake*>& list, const in_addr& addr) {
    auto it = std::lower_bound(
        list.begin(), list.end(), addr,
        [](const ql_handshake* hs, const in_addr& key) { return addrLess(handshakeAddr(hs), key); });
    return it != list.end() && handshakeAddr(*it).s_addr == addr.s_addr;
}

void insertHandshake(std::vector<ql_handshake*>& list, ql_handshake* hs) {
    auto it =
        std::upper_bound(list.begin(), list.end(), hs, [](const ql_handshake* a, const ql_handshake* b) {
            return addrLess(handshakeAddr(a), handshakeAddr(b));
        });
    list.insert(it, hs);
}

void removeHandshake(std::vector<ql_handshake*>& list, ql_handshake* hs) {
    list.erase(std::remove(list.begin(), list.end(), hs), list.end());
}

std::vector<ql_peer*> connectedPeers(const ql_swarm* s) {
    std::vector<ql_peer*> out;
    for (ql_peer* peer : s->peers)
        if (peer->msgs != nullptr) out.push_back(peer);
    return out;
}

bool isTorrentDone(const ql_torrent* tor) {
    return ql_completionGetStatus(tor->completion) != QL_COMPLETENESS_INCOMPLETE;
}

bool isSeed(const ql_peerAtom* atom) {
    return atom != nullptr && (atom->flags & QL_PEX_F_SEED) != 0;
}

int peerLimit(const ql_swarm* s) {
    return s->tor->maxConnectedPeers;
}

int connectionCount(const ql_swarm* s) {
    return int(s->peers.size() + s->outgoingHandshakes.size());
}

// ---------------------------------------------------------------------------------------------
// Atoms and peers

ql_peerAtom* ensureAtom(ql_swarm* s, const in_addr& addr, uint16_t port, uint8_t flags, uint8_t from) {
    if (ql_peerAtom* atom = findAtom(s, addr)) return atom;
    auto atom = std::make_unique<ql_peerAtom>(ql_peerAtom{from, flags, 0, port, 0, addr, 0, 0});
    ql_dbg(s->tor->info.name.c_str(), "got a new atom: %s", addrStr(addr, port));
    return s->pool.insert(atomPosition(s, addr), std::move(atom))->get();
}

void peerEventCallback(void* source, void* vevent, void* vswarm);

ql_peer* peerNew(ql_swarm* s, ql_peerIo* io, const uint8_t* peerId) {
    auto* peer = new ql_peer{};
    peer->addr = *ql_peerIoGetAddress(io, &peer->port);
    peer->io = io;
    if (peerId != nullptr) {
        char name[128];
        peer->client = ql_clientName(name, sizeof name, peerId);
    }
    s->peers.insert(peerPosition(s, peer->addr), peer);
    peer->msgs = ql_peerMsgsNew(s->tor, peer, peerEventCallback, s, &peer->msgsTag);
    return peer;
}

void peerFree(ql_peer* peer) {
    if (peer->msgs != nullptr) {
        ql_peerMsgsUnsubscribe(peer->msgs, peer->msgsTag);
        ql_peerMsgsFree(peer->msgs);
    }
    ql_peerIoFree(peer->io);
    ql_bitfieldFree(peer->have);
    ql_bitfieldFree(peer->blame);
    delete peer;
}

void removePeer(ql_swarm* s, ql_peer* peer) {
    if (ql_peerAtom* atom = findAtom(s, peer->addr)) atom->time = now();
    s->peers.erase(std::remove(s->peers.begin(), s->peers.end(), peer), s->peers.end());
    if (s->optimistic == peer) s->optimistic = nullptr;
    peerFree(peer);
}

void removeAllPeers(ql_swarm* s) {
    while (!s->peers.empty())
        removePeer(s, s->peers.back());
}

// ---------------------------------------------------------------------------------------------
// Handshakes

bool handshakeDone(ql_handshake* hs, ql_peerIo* io, bool isConnected, const uint8_t* peerId, void* vmgr) {
    auto* mgr = static_cast<ql_peerMgr*>(vmgr);
    ql_lockGuard guard(mgr->session->lock);
    const bool isIncoming = ql_peerIoIsIncoming(io);
    ql_swarm* s = ql_peerIoHasTorrentHash(io) ? findSwarm(mgr, ql_peerIoGetTorrentHash(io)) : nullptr;
    if (isIncoming)
        removeHandshake(mgr->incomingHandshakes, hs);
    else if (s != nullptr)
        removeHandshake(s->outgoingHandshakes, hs);

    uint16_t port = 0;
    const in_addr addr = *ql_peerIoGetAddress(io, &port);
    if (!isConnected || s == nullptr || !s->isRunning) {
        if (s != nullptr)
            if (ql_peerAtom* atom = findAtom(s, addr)) ++atom->numFails;
        ql_peerIoFree(io);
        return false;
    }

    ql_peerAtom* atom = ensureAtom(s, addr, port, 0, QL_PEER_FROM_INCOMING);
    atom->time = now();
    if (atom->myflags & QL_ATOM_BANNED) {
        ql_dbg(s->tor->info.name.c_str(), "banned peer %s tried to reconnect", addrStr(addr, port));
    } else if (isIncoming && connectionCount(s) >= peerLimit(s)) {
        // The torrent is full.
    } else if (findPeer(s, addr) != nullptr) {
        // Already connected to that address.
    } else {
        peerNew(s, io, peerId);
        return true;
    }
    ql_peerIoFree(io);
    return false;
}

bool mediatorHasTorrent(void* vmgr, const uint8_t* infoHash) {
    return ql_torrentFindFromHash(static_cast<ql_peerMgr*>(vmgr)->session, infoHash) != nullptr;
}

bool mediatorFindObfuscated(void* vmgr, const uint8_t* obfuscatedHash, uint8_t* setmeInfoHash,
                            const char** setmeName) {
    ql_torrent* tor =
        ql_torrentFindFromObfuscatedHash(static_cast<ql_peerMgr*>(vmgr)->session, obfuscatedHash);
    if (tor == nullptr) return false;
    memcpy(setmeInfoHash, tor->info.hash, QL_SHA1_DIGEST_LEN);
    *setmeName = tor->info.name.c_str();
    return true;
}

bool mediatorIsRefusedSeed(void* vmgr, const uint8_t* infoHash, const in_addr* addr) {
    auto* mgr = static_cast<ql_peerMgr*>(vmgr);
    ql_torrent* tor = ql_torrentFindFromHash(mgr->session, infoHash);
    return tor != nullptr && !ql_pexIsAllowed(tor) && ql_peerMgrPeerIsSeed(mgr, infoHash, addr);
}

// Our handshake is built also where the lock is not held: when an outgoing connection opens,
// and when one is retried in plaintext.
bool mediatorIsDhtOffered(void* vmgr, const uint8_t* infoHash) {
    ql_session* session = static_cast<ql_peerMgr*>(vmgr)->session;
    ql_lockGuard guard(session->lock);
    const ql_torrent* tor = ql_torrentFindFromHash(session, infoHash);
    return tor != nullptr && ql_dhtSessionIsAllowed(tor);
}

// ---------------------------------------------------------------------------------------------
// Peer events

// A failure of ours (a disk error, say) stops the torrent, once the event that reported it
// has been handled: stopping frees the peers, among them the one whose message is being read.
struct DeferredStop {
    ql_session* session;
    int32_t torrentId;
};

int stopTorrentLater(void* vstop) {
    std::unique_ptr<DeferredStop> stop(static_cast<DeferredStop*>(vstop));
    ql_lockGuard guard(stop->session->lock);
    for (ql_torrent* tor = stop->session->torrentList; tor != nullptr; tor = tor->next)
        if (tor->uniqueId == stop->torrentId) ql_torrentStop(tor);
    return 0;
}

// Drops the peer and counts a failure against its address unless it ever moved piece data.
void removeBadPeer(ql_swarm* s, ql_peer* peer) {
    if (ql_peerAtom* atom = findAtom(s, peer->addr)) {
        if (peer->pieceDataActivityDate != 0)
            atom->numFails = 0;
        else
            ++atom->numFails;
    }
    ql_dbg(s->tor->info.name.c_str(), "removing bad peer %s", addrStr(peer->addr, peer->port));
    removePeer(s, peer);
}

int purgePulse(void* vswarm) {
    auto* s = static_cast<ql_swarm*>(vswarm);
    ql_lockGuard guard(s->manager->session->lock);
    s->purgeTimer = nullptr;
    std::vector<ql_peer*> failed;
    for (ql_peer* peer : s->peers)
        if (peer->doPurge) failed.push_back(peer);
    for (ql_peer* peer : failed)
        removeBadPeer(s, peer);
    return 0;
}

// A peer that has failed its connection reads nothing more and is dropped as soon as the
// event that reported the failure has been handled (that event may come from inside the
// peer's own read callback), not at the next reconnect pulse: a peer must not get to push
// data into us meanwhile.
void dropPeerSoon(ql_swarm* s, ql_peer* peer) {
    peer->doPurge = true;
    ql_peerIoStopReading(peer->io);
    if (s->purgeTimer == nullptr) s->purgeTimer = ql_timerNew(s->tor->session, purgePulse, s, 0);
}

// The pieces the peer sent blocks of that still wait for their check are not taken in:
// their results are ignored and they are asked for again, from others.
void dropUncheckedPiecesOf(ql_swarm* s, const ql_peer* peer) {
    ql_torrent* tor = s->tor;
    for (uint32_t piece = 0, n = uint32_t(tor->info.pieces.size()); piece < n; ++piece) {
        if (!ql_bitfieldHas(tor->checkingPieces, piece) || !ql_bitfieldHas(peer->blame, piece)) continue;
        ql_bitfieldRemRange(tor->checkingPieces, piece, piece + 1);
        ql_torrentSetHasPiece(tor, piece, false);
    }
}

void addStrike(ql_swarm* s, ql_peer* peer) {
    ql_dbg(s->tor->info.name.c_str(), "increasing peer %s strike count to %d",
           addrStr(peer->addr, peer->port), peer->strikes + 1);
    if (++peer->strikes >= QL_STRIKES_TO_BAN) {
        if (ql_peerAtom* atom = findAtom(s, peer->addr)) atom->myflags |= QL_ATOM_BANNED;
        dropUncheckedPiecesOf(s, peer);
        dropPeerSoon(s, peer);
        ql_dbg(s->tor->info.name.c_str(), "banning peer %s", addrStr(peer->addr, peer->port));
    }
}

void handleBadPiece(ql_swarm* s, uint32_t piece) {
    for (ql_peer* peer : s->peers) {
        if (!ql_bitfieldHas(peer->blame, piece)) continue;
        ql_dbg(s->tor->info.name.c_str(), "peer %s contributed to corrupt piece (%d); now has %d strikes",
               addrStr(peer->addr, peer->port), int(piece), peer->strikes + 1);
        addStrike(s, peer);
    }
}

void decrementPending(ql_swarm* s, uint32_t piece) {
    if (piece < s->pendingRequestCount.size()) --s->pendingRequestCount[piece];
}

void gotBlock(ql_swarm* s, const ql_peerEvent& e) {
    ql_torrent* tor = s->tor;
    const uint64_t block = ql_torrentBlockIndex(tor, e.pieceIndex, e.offset);
    decrementPending(s, e.pieceIndex);
    for (ql_peer* peer : connectedPeers(s))
        ql_peerMsgsCancel(peer->msgs, e.pieceIndex, e.offset, e.length);
    const bool isLast = !ql_completionBlockIsComplete(tor->completion, block) &&
                        ql_completionMissingBlocksInPiece(tor->completion, e.pieceIndex) == 1;
    if (!isLast) {
        ql_completionBlockAdd(tor->completion, block);
        return;
    }
    // The piece is held once its check passes, not before: until then it is neither
    // announced nor served, and its last block is not asked for again.
    ql_bitfieldAdd(tor->checkingPieces, e.pieceIndex);
    ql_diskCheckPiece(tor->session->disk, tor, e.pieceIndex);
}

void pieceChecked(ql_swarm* s, uint32_t piece, bool ok) {
    ql_torrent* tor = s->tor;
    // A verification started meanwhile decides about the piece instead.
    if (!ql_bitfieldHas(tor->checkingPieces, piece)) return;
    ql_bitfieldRemRange(tor->checkingPieces, piece, piece + 1);
    if (!ok)
        ql_err(tor->info.name.c_str(), "Piece %lu, which was just downloaded, failed its checksum test",
               (unsigned long)piece);
    ql_torrentSetHasPiece(tor, piece, ok);
    ql_torrentSetPieceChecked(tor, piece);
    if (ok) {
        for (ql_peer* peer : connectedPeers(s))
            ql_peerMsgsHave(peer->msgs, piece);
    } else {
        handleBadPiece(s, piece);
        const uint32_t size = ql_torrentPieceSize(tor, piece);
        tor->corruptCur += size;
        tor->downloadedCur = ql_saturatingSub(tor->downloadedCur, size);
    }
    ql_torrentUpdateCompleteness(tor);
}

// Bytes moved in one direction, with the peer that moved them (null for a web seed).
void countTransfer(ql_swarm* s, ql_peer* peer, int dir, uint32_t length, bool wasPieceData) {
    ql_torrent* tor = s->tor;
    ql_session* session = tor->session;
    const int64_t when = now();
    tor->activityDate = when;
    if (peer != nullptr) ql_rateAdd(&peer->rawSpeed[dir], length);
    ql_rateAdd(&tor->rawSpeed[dir], length);
    ql_rateAdd(&session->rawSpeed[dir], length);
    if (wasPieceData) {
        if (peer != nullptr) {
            ql_rateAdd(&peer->pieceSpeed[dir], length);
            // Sending piece data keeps a connection as alive as receiving it.
            if (dir == QL_UP) peer->pieceDataActivityDate = when;
        }
        ql_rateAdd(&tor->pieceSpeed[dir], length);
        ql_rateAdd(&session->pieceSpeed[dir], length);
        if (dir == QL_DOWN) {
            if (peer != nullptr) tor->downloadedCur += length;
            ql_statsAddDownloaded(session, length);
        } else {
            tor->uploadedCur += length;
            ql_statsAddUploaded(session, length);
        }
    }
    if (peer != nullptr)
        if (ql_peerAtom* atom = findAtom(s, peer->addr)) atom->dataTime = when;
}

// A failed read or write of the torrent's data (`named` says of which file, or is ""): the
// first one stops the torrent, with the file and the reason, said once. Blocks still in
// flight may fail the same way.
void dataFailed(ql_torrent* tor, int err, const char* named) {
    if (tor->error > 0) return;
    const char* text = *named != '\0' ? named : ql_strerror(err);
    tor->error = err;
    ql_strlcpy(tor->errorString, text, sizeof tor->errorString);
    ql_err(tor->info.name.c_str(), "%s", text);
    auto stop = std::make_unique<DeferredStop>(DeferredStop{tor->session, tor->uniqueId});
    if (ql_timerNew(tor->session, stopTorrentLater, stop.get(), 0) != nullptr)
        stop.release();
    else
        ql_err(tor->info.name.c_str(), "Couldn't stop the torrent after error %d", err);
}

void gotError(ql_swarm* s, ql_peer* peer, int err) {
    switch (err) {
        case EINVAL:
            if (peer != nullptr) {
                addStrike(s, peer);
                dropPeerSoon(s, peer);
            }
            return;
        case ERANGE:
        case EMSGSIZE:
        case ENOTCONN:
            if (peer != nullptr) dropPeerSoon(s, peer);
            return;
        default:
            dataFailed(s->tor, err, ql_blockLastError(err));
            return;
    }
}

int refillPulse(void* vswarm);
int rechokeSoonPulse(void* vswarm);
void holdUntilNextPass(const ql_swarm* s, ql_peer* peer, int dir);
int reconnectSoonPulse(void* vswarm);

void peerEventCallback(void* source, void* vevent, void* vswarm) {
    auto* s = static_cast<ql_swarm*>(vswarm);
    auto* peer = static_cast<ql_peer*>(source);
    const ql_peerEvent& e = *static_cast<const ql_peerEvent*>(vevent);
    ql_lockGuard guard(s->manager->session->lock);
    switch (e.eventType) {
        case QL_PEER_CLIENT_GOT_BLOCK:
            gotBlock(s, e);
            break;
        case QL_PEER_CLIENT_GOT_DATA:
            countTransfer(s, peer, QL_DOWN, e.length, e.wasPieceData);
            break;
        case QL_PEER_PEER_GOT_DATA:
            countTransfer(s, peer, QL_UP, e.length, e.wasPieceData);
            break;
        case QL_PEER_PEER_PROGRESS:
            if (peer != nullptr)
                if (ql_peerAtom* atom = findAtom(s, peer->addr)) {
                    const bool seed = e.progress >= 1.0f;
                    if (seed != isSeed(atom))
                        ql_dbg(s->tor->info.name.c_str(),
                               seed ? "marking peer %s as a seed" : "marking peer %s as a non-seed",
                               addrStr(peer->addr, peer->port));
                    atom->flags = seed ? (atom->flags | QL_PEX_F_SEED) : (atom->flags & ~QL_PEX_F_SEED);
                }
            break;
        case QL_PEER_ERROR:
            gotError(s, peer, e.err);
            break;
        case QL_PEER_CANCEL:
            decrementPending(s, e.pieceIndex);
            break;
        case QL_PEER_NEED_REQ:
            if (peer != nullptr) holdUntilNextPass(s, peer, QL_DOWN);
            // At the next turn of the loop: the peers that asked meanwhile share one refill.
            if (s->refillTimer == nullptr) s->refillTimer = ql_timerNew(s->tor->session, refillPulse, s, 0);
            break;
        case QL_PEER_INTERESTED:
            if (peer != nullptr) holdUntilNextPass(s, peer, QL_UP);
            // A free upload slot goes to the peer now rather than at the next rechoke.
            if (peer != nullptr && peer->peerIsChoked && s->rechokeSoonTimer == nullptr)
                s->rechokeSoonTimer = ql_timerNew(s->tor->session, rechokeSoonPulse, s, 0);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Request refill

int offerToPeer(ql_peer* peer, uint32_t piece, uint32_t offset, uint32_t length, void* /*user*/) {
    return ql_peerMsgsAddRequest(peer->msgs, piece, offset, length);
}

int refillPulse(void* vswarm) {
    auto* s = static_cast<ql_swarm*>(vswarm);
    ql_lockGuard guard(s->manager->session->lock);
    s->refillTimer = nullptr;
    if (!s->isRunning || isTorrentDone(s->tor)) {
        // Nothing asks web seeds for work: they keep looking, in case blocks are wanted again.
        if (!s->webseeds.empty())
            s->refillTimer = ql_timerNew(s->tor->session, refillPulse, s, REFILL_PERIOD_MSEC);
        return 0;
    }

    ql_dbgTrace(LOG_NAME, "Refilling Request Buffers...");
    const std::vector<ql_peer*> connected = connectedPeers(s);
    std::vector<ql_peer*> askable;
    for (ql_peer* peer : connected)
        if (peer->clientIsInterested && !peer->clientIsChoked) askable.push_back(peer);
    std::rotate(askable.begin(), askable.begin() + weakRandom(int(askable.size())), askable.end());
    ql_peerMgrRefillBlocks(s->tor, askable, connected, s->webseeds, s->pendingRequestCount, offerToPeer,
                           nullptr);
    for (ql_peer* peer : askable)
        ql_peerMsgsPumpRequests(peer->msgs);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Rechoke

void rechoke(ql_swarm* s) {
    const bool uploadAllowed = ql_torrentIsPieceTransferAllowed(s->tor, QL_UP);
    std::vector<ql_chokeCandidate> candidates;
    for (ql_peer* peer : connectedPeers(s)) {
        const double rate = ql_rateGet(&peer->pieceSpeed[QL_UP]) + ql_rateGet(&peer->pieceSpeed[QL_DOWN]);
        candidates.push_back(ql_chokeCandidate{
            uploadAllowed && peer->progress < 1.0f, int(rate), peer->peerIsInterested, peer->peerIsChoked,
            ql_chokeOptimisticWeight(ql_peerIoGetAge(peer->io), peer->client.c_str()), false, peer});
    }
    const int optimistic = ql_chokeDecide(candidates, weakRandom);
    if (optimistic >= 0) s->optimistic = static_cast<ql_peer*>(candidates[size_t(optimistic)].peer);
    for (const ql_chokeCandidate& c : candidates) {
        auto* peer = static_cast<ql_peer*>(c.peer);
        ql_peerMsgsSetChoke(peer->msgs, !c.doUnchoke);
        holdUntilNextPass(s, peer, QL_UP);
    }
}

int rechokePulse(void* vswarm) {
    auto* s = static_cast<ql_swarm*>(vswarm);
    ql_lockGuard guard(s->manager->session->lock);
    rechoke(s);
    return 1;
}

// The one-shot timer of work asked for before its pulse: it runs once however often it
// was asked for meanwhile.
int runSoon(ql_swarm* s, ql_timer** timer, void (*work)(ql_swarm*)) {
    ql_lockGuard guard(s->manager->session->lock);
    *timer = nullptr;
    if (s->isRunning) work(s);
    return 0;
}

int rechokeSoonPulse(void* vswarm) {
    auto* s = static_cast<ql_swarm*>(vswarm);
    return runSoon(s, &s->rechokeSoonTimer, rechoke);
}

// ---------------------------------------------------------------------------------------------
// Reconnect pulse

// Outgoing connections started in the current second, by all swarms.
int64_t outgoingSecond = 0;
int outgoingThisSecond = 0;

int reconnectInterval(const ql_peerAtom* atom, int64_t when) {
    if (when - atom->dataTime <= 10 || when - atom->time < 5) return 5;
    static const int byFails[] = {0, 5, 120, 900, 1800, 3600, 7200};
    return byFails[std::min<size_t>(atom->numFails, std::size(byFails) - 1)];
}

bool isAtomInUse(const ql_swarm* s, const ql_peerAtom* atom) {
    return findPeer(s, atom->addr) != nullptr || hasHandshakeWith(s->outgoingHandshakes, atom->addr) ||
           hasHandshakeWith(s->manager->incomingHandshakes, atom->addr);
}

// Makes room in a full list of known addresses by forgetting up to an eighth of it: those
// whose last attempts failed, most failures first, then those useful longest ago. Addresses
// in use, banned ones and those never tried stay. Returns false when none could go: until the
// next reconnect pulse, new addresses are then turned away without another look.
bool makeRoom(ql_swarm* s) {
    if (s->isPoolFull) return false;
    std::vector<ql_peerAtom*> evictable;
    for (const auto& atom : s->pool)
        if (atom->numFails > 0 && !(atom->myflags & QL_ATOM_BANNED) && !isAtomInUse(s, atom.get()))
            evictable.push_back(atom.get());
    if (evictable.empty()) {
        s->isPoolFull = true;
        return false;
    }
    const size_t count = std::min(evictable.size(), size_t(QL_MAX_KNOWN_ADDRESSES / 8));
    std::partial_sort(evictable.begin(), evictable.begin() + long(count), evictable.end(),
                      [](const ql_peerAtom* a, const ql_peerAtom* b) {
                          if (a->numFails != b->numFails) return a->numFails > b->numFails;
                          return a->dataTime < b->dataTime;
                      });
    evictable.resize(count);
    std::sort(evictable.begin(), evictable.end());
    std::erase_if(s->pool, [&](const std::unique_ptr<ql_peerAtom>& atom) {
        return std::binary_search(evictable.begin(), evictable.end(), atom.get());
    });
    ql_dbg(s->tor->info.name.c_str(), "forgot %d known addresses to make room for new ones", int(count));
    return true;
}

// Learns an address that a tracker, a peer or the resume file named, within the cap.
void learnAtom(ql_swarm* s, const in_addr& addr, uint16_t port, uint8_t flags, uint8_t from) {
    if (findAtom(s, addr) != nullptr) return;
    if (s->pool.size() >= size_t(QL_MAX_KNOWN_ADDRESSES) && !makeRoom(s)) return;
    ensureAtom(s, addr, port, flags, from);
}

// Whether the address is our own listening socket, which is bound on every address, at
// `listeningPort` (-1 for none). Trackers list us among the peers, and on this machine a
// loopback address with that port is us: connecting would cost a handshake with ourselves
// and one of the second's new connections, keeping a real peer waiting for the next pulse.
bool isOwnListener(const ql_peerAtom* atom, int listeningPort) {
    return (ntohl(atom->addr.s_addr) >> 24) == 127 && ntohs(atom->port) == listeningPort;
}

std::vector<ql_peerAtom*> connectionCandidates(ql_swarm* s, int64_t when) {
    const bool done = isTorrentDone(s->tor);
    const ql_portForwarding* shared = s->manager->session->shared;
    const int listeningPort = shared != nullptr ? ql_portForwardingGetListeningPort(shared) : -1;
    std::vector<ql_peerAtom*> out;
    for (size_t i = 0; i < s->pool.size(); ++i) {
        ql_peerAtom* atom = s->pool[i].get();
        if (atom->myflags & QL_ATOM_BANNED || isOwnListener(atom, listeningPort)) continue;
        if (isAtomInUse(s, atom)) continue;
        if (done && isSeed(atom)) continue;
        const int interval = reconnectInterval(atom, when);
        if (when - atom->time < interval) {
            ql_dbg(s->tor->info.name.c_str(), "RECONNECT peer %d (%s) is in its grace period of %d seconds..",
                   int(i), addrStr(atom->addr, atom->port), interval);
            continue;
        }
        if (ql_sessionIsAddressBlocked(s->tor->session, atom->addr.s_addr)) continue;
        out.push_back(atom);
    }
    std::sort(out.begin(), out.end(), [](const ql_peerAtom* a, const ql_peerAtom* b) {
        if (a->dataTime != b->dataTime) return a->dataTime > b->dataTime;
        if (a->numFails != b->numFails) return a->numFails < b->numFails;
        return a->time < b->time;
    });
    return out;
}

// Whether the peer has every piece the torrent holds.
bool hasEverythingWeHave(const ql_swarm* s, const ql_peer* peer, const ql_peerAtom* atom) {
    if (isSeed(atom)) return true;
    if (peer->progress < ql_completionPercentDone(s->tor->completion)) return false;
    const ql_bitfield* ours = ql_completionPieceBitfield(s->tor->completion);
    for (size_t i = 0; i < ours->bitCount; ++i)
        if (ql_bitfieldHas(ours, i) && !ql_bitfieldHas(peer->have, i)) return false;
    return true;
}

bool shouldPurge(const ql_swarm* s, const ql_peer* peer, int peerCount, bool candidatesWait, int64_t when) {
    const char* name = s->tor->info.name.c_str();
    if (peer->doPurge) {
        ql_dbg(name, "purging peer %s because its doPurge flag is set", addrStr(peer->addr, peer->port));
        return true;
    }
    if (isTorrentDone(s->tor)) {
        const ql_peerAtom* atom = findAtom(s, peer->addr);
        if (hasEverythingWeHave(s, peer, atom)) {
            const bool pexGrace =
                ql_pexIsAllowed(s->tor) && atom != nullptr && when - atom->time < SEEDS_PEX_GRACE_SECS;
            if (!pexGrace) {
                ql_dbg(name, "purging peer %s because we're both seeds", addrStr(peer->addr, peer->port));
                return true;
            }
        }
    }
    ql_peerIdleFacts facts{};
    facts.lastPieceData = peer->pieceDataActivityDate;
    facts.connectedAt = when - ql_peerIoGetAge(peer->io);
    facts.peerIsInterested = peer->peerIsInterested;
    facts.peerCount = peerCount;
    facts.peerLimit = peerLimit(s);
    facts.isFull = connectionCount(s) >= facts.peerLimit;
    facts.candidatesWait = candidatesWait;
    if (ql_peerMgrIsIdleTooLong(&facts, when)) {
        const int64_t since = facts.lastPieceData != 0 ? facts.lastPieceData : facts.connectedAt;
        ql_dbg(name, "purging peer %s because it's been %d secs since we shared anything",
               addrStr(peer->addr, peer->port), int(when - since));
        return true;
    }
    return false;
}

// Whether a failure to open a connection was this process's or this machine's shortage.
bool isLocalShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EADDRNOTAVAIL;
}

void startOutgoing(ql_swarm* s, ql_peerAtom* atom, int64_t when) {
    ql_peerMgr* mgr = s->manager;
    ql_dbg(s->tor->info.name.c_str(), "Starting an OUTGOING connection with %s",
           addrStr(atom->addr, atom->port));
    const int socket = ql_netOpenTCP(mgr->session->fdCache, &atom->addr, atom->port);
    if (socket < 0) {
        // Running out of sockets, ports or memory says nothing about the address: it stays a
        // candidate for the next pulse. A refusal of the address itself backs off like any
        // failed connection.
        if (!isLocalShortage(errno)) {
            atom->time = when;
            ++atom->numFails;
        }
        return;
    }
    ql_peerIo* io = ql_peerIoNewOutgoing(mgr->session, &atom->addr, atom->port, s->hash, socket);
    if (io == nullptr) return;  // our encryption state could not be made, which is logged
    atom->time = when;
    ql_handshake* hs = ql_handshakeNew(io, mgr->session->encryptionMode, &mgr->mediator, handshakeDone, mgr);
    ++outgoingThisSecond;
    insertHandshake(s->outgoingHandshakes, hs);
}

void reconnect(ql_swarm* s) {
    const int64_t when = now();
    if (when != outgoingSecond) {
        outgoingSecond = when;
        outgoingThisSecond = 0;
    }
    if (!s->isRunning) {
        removeAllPeers(s);
        return;
    }
    s->isPoolFull = false;

    const std::vector<ql_peerAtom*> candidates = connectionCandidates(s, when);
    std::vector<ql_peer*> bad;
    const int peerCount = int(s->peers.size());
    for (ql_peer* peer : s->peers)
        if (shouldPurge(s, peer, peerCount, !candidates.empty(), when)) bad.push_back(peer);

    if (!bad.empty() || !candidates.empty())
        ql_dbg(s->tor->info.name.c_str(),
               "reconnect pulse for [%s]: %d bad connections, %d connection candidates, %d atoms, max per "
               "pulse is %d",
               s->tor->info.name.c_str(), int(bad.size()), int(candidates.size()), int(s->pool.size()),
               QL_NEW_OUTGOING_PER_PULSE);

    for (ql_peer* peer : bad)
        removeBadPeer(s, peer);

    int started = 0;
    for (ql_peerAtom* atom : candidates) {
        if (started >= QL_NEW_OUTGOING_PER_PULSE || connectionCount(s) >= peerLimit(s) ||
            outgoingThisSecond >= QL_NEW_OUTGOING_PER_SECOND)
            break;
        startOutgoing(s, atom, when);
        ++started;
    }
    // Addresses beyond this pulse's share go out shortly, not at the next pulse.
    if (started == QL_NEW_OUTGOING_PER_PULSE && candidates.size() > size_t(started) &&
        s->reconnectSoonTimer == nullptr)
        s->reconnectSoonTimer = ql_timerNew(s->manager->session, reconnectSoonPulse, s, RECONNECT_SOON_MSEC);
}

int reconnectPulse(void* vswarm) {
    auto* s = static_cast<ql_swarm*>(vswarm);
    ql_lockGuard guard(s->manager->session->lock);
    reconnect(s);
    return 1;
}

int reconnectSoonPulse(void* vswarm) {
    auto* s = static_cast<ql_swarm*>(vswarm);
    return runSoon(s, &s->reconnectSoonTimer, reconnect);
}

// ---------------------------------------------------------------------------------------------
// Bandwidth

void pumpAllPeers(ql_peerMgr* mgr) {
    for (ql_swarm* s : mgr->torrents)
        for (ql_peer* peer : connectedPeers(s))
            ql_peerMsgsPulse(peer->msgs);
}

bool isActive(const ql_peer* peer, int dir) {
    if (peer->msgs == nullptr) return false;
    return dir == QL_DOWN ? peer->clientIsInterested && !peer->clientIsChoked
                          : peer->peerIsInterested && !peer->peerIsChoked;
}

// Whether the torrent's piece data in this direction is under a limit now.
bool isLimited(const ql_swarm* s, int dir) {
    const ql_torrent* tor = s->tor;
    if (!ql_torrentIsPieceTransferAllowed(tor, dir)) return false;
    const int mode = dir == QL_UP ? tor->uploadLimitMode : tor->downloadLimitMode;
    return mode == QL_SPEEDLIMIT_SINGLE ||
           (mode == QL_SPEEDLIMIT_GLOBAL && s->manager->session->isSpeedLimitEnabled[dir]);
}

// A connection that needed no budget at the last bandwidth pass and starts moving piece data
// now waits for its share at the next pass: until then it would move data without any limit.
void holdUntilNextPass(const ql_swarm* s, ql_peer* peer, int dir) {
    if (isActive(peer, dir) && ql_peerIoIsBandwidthUnlimited(peer->io, dir) && isLimited(s, dir))
        ql_peerIoSetBandwidth(peer->io, dir, 0);
}

// Gives the pool's connections their shares of a limit of `limit` KiB/s, steered by the
// pool's measured speed.
void givePoolLimit(const std::vector<ql_peer*>& pool, int dir, int limit, const ql_rateMeter* meter) {
    if (pool.empty()) return;
    const double allowance = ql_bandwidthAllowance(limit, ql_rateGet(meter));
    std::vector<uint64_t> used, left(pool.size());
    for (const ql_peer* peer : pool)
        used.push_back(ql_peerIoGetBandwidthUsed(peer->io, dir));
    ql_bandwidthSplit(allowance, used, left);
    for (size_t i = 0; i < pool.size(); ++i)
        ql_peerIoSetBandwidth(pool[i]->io, dir, size_t(left[i]));
}

void allocateBandwidth(ql_peerMgr* mgr, int dir) {
    ql_session* session = mgr->session;
    pumpAllPeers(mgr);

    std::vector<ql_peer*> sessionPool;
    uint64_t sessionUsed = 0;
    for (ql_swarm* s : mgr->torrents) {
        ql_torrent* tor = s->tor;
        ql_torrentUpdateCompleteness(tor);
        if (!tor->isRunning && tor->verifyState == QL_VERIFY_NONE) continue;

        uint64_t used = 0;
        for (const ql_peer* peer : s->peers)
            used += ql_peerIoGetBandwidthUsed(peer->io, dir);
        int mode = dir == QL_UP ? tor->uploadLimitMode : tor->downloadLimitMode;
        if (!ql_torrentIsPieceTransferAllowed(tor, dir)) mode = QL_SPEEDLIMIT_UNLIMITED;

        std::vector<ql_peer*> active;
        for (ql_peer* peer : s->peers) {
            // A connection that moves no piece data in this direction needs no budget, and a
            // spent one would stop it from reading the message that makes it active again.
            if (mode != QL_SPEEDLIMIT_UNLIMITED && isActive(peer, dir))
                active.push_back(peer);
            else
                ql_peerIoSetBandwidthUnlimited(peer->io, dir);
        }
        if (mode == QL_SPEEDLIMIT_SINGLE) {
            givePoolLimit(active, dir, dir == QL_UP ? tor->uploadLimit : tor->downloadLimit,
                          &tor->rawSpeed[dir]);
        } else if (mode == QL_SPEEDLIMIT_GLOBAL) {
            sessionPool.insert(sessionPool.end(), active.begin(), active.end());
            sessionUsed += used;
        }
    }

    uint64_t handshakeUsed = 0;
    for (ql_handshake* hs : mgr->incomingHandshakes) {
        ql_peerIo* io = ql_handshakeGetIo(hs);
        handshakeUsed += ql_peerIoGetBandwidthUsed(io, dir);
        ql_peerIoSetBandwidthUnlimited(io, dir);  // counted once
    }
    ql_rateAdd(&mgr->globalPoolRawSpeed[dir], handshakeUsed + sessionUsed);

    if (!session->isSpeedLimitEnabled[dir]) {
        for (ql_peer* peer : sessionPool)
            ql_peerIoSetBandwidthUnlimited(peer->io, dir);
    } else {
        givePoolLimit(sessionPool, dir, session->speedLimit[dir], &mgr->globalPoolRawSpeed[dir]);
    }

    pumpAllPeers(mgr);
}

int bandwidthPulse(void* vmgr) {
    auto* mgr = static_cast<ql_peerMgr*>(vmgr);
    ql_lockGuard guard(mgr->session->lock);
    allocateBandwidth(mgr, QL_UP);
    allocateBandwidth(mgr, QL_DOWN);
    return 1;
}

// ---------------------------------------------------------------------------------------------

void stopSwarm(ql_swarm* s) {
    s->isRunning = false;
    ql_timerFree(&s->purgeTimer);
    ql_timerFree(&s->rechokeTimer);
    ql_timerFree(&s->rechokeSoonTimer);
    ql_timerFree(&s->reconnectSoonTimer);
    ql_timerFree(&s->reconnectTimer);
    removeAllPeers(s);
    // Aborting calls back into handshakeDone, which takes the handshake out of the list.
    const std::vector<ql_handshake*> handshakes = s->outgoingHandshakes;
    for (ql_handshake* hs : handshakes)
        ql_handshakeAbort(hs);
    s->outgoingHandshakes.clear();
}

void swarmFree(ql_swarm* s) {
    stopSwarm(s);
    ql_timerFree(&s->refillTimer);
    for (ql_webseed* ws : s->webseeds)
        ql_webseedFree(ws);
    delete s;
}

// Hands the block to the first idle web seed; busy ones leave the list.
bool offerToWebseeds(std::vector<ql_webseed*>& webseeds, uint32_t piece, uint32_t offset, uint32_t length) {
    while (!webseeds.empty()) {
        ql_webseed* ws = webseeds.front();
        if (!ql_webseedIsActive(ws) && ql_webseedAddRequest(ws, piece, offset, length) == QL_REQUEST_OK)
            return true;
        webseeds.front() = webseeds.back();
        webseeds.pop_back();
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The idle rule

bool ql_peerMgrIsIdleTooLong(const ql_peerIdleFacts* facts, int64_t now) noexcept {
    // A peer that never moved piece data has been idle since it connected.
    const int64_t since = facts->lastPieceData != 0 ? facts->lastPieceData : facts->connectedAt;
    const bool isUseless = facts->lastPieceData == 0 && !facts->peerIsInterested;
    if (isUseless && facts->isFull && facts->candidatesWait && now - since > QL_USELESS_PEER_SECS)
        return true;
    const int relax = int(facts->peerLimit * 0.9 + 0.5);
    const double strictness =
        relax <= 0 || facts->peerCount >= relax ? 1.0 : double(facts->peerCount) / relax;
    const int limit = int(180 + 420 * strictness);
    return now - since > limit;
}

// ---------------------------------------------------------------------------------------------
// The refill's block walk

int ql_peerMgrRefillBlocks(ql_torrent* tor, std::vector<ql_peer*> askable,
                           const std::vector<ql_peer*>& connected, std::vector<ql_webseed*> webseeds,
                           std::vector<int32_t>& pendingRequestCount, ql_requestOfferFunc offer,
                           void* user) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    const uint32_t pieceCount = uint32_t(tor->info.pieces.size());
    std::vector<ql_pieceCandidate> pieces;
    for (uint32_t piece = 0; piece < pieceCount; ++piece) {
        if (tor->info.pieces[piece].dnd || ql_bitfieldHas(tor->checkingPieces, piece)) continue;
        const uint32_t missing = ql_completionMissingBlocksInPiece(tor->completion, piece);
        if (missing == 0) continue;
        ql_pieceCandidate c{};
        c.priority = tor->info.pieces[piece].priority;
        c.piece = piece;
        c.pendingRequests = piece < pendingRequestCount.size() ? pendingRequestCount[piece] : 0;
        c.missingBlockCount = missing;
        pieces.push_back(c);
    }
    if (pieces.size() >= 2) {
        for (ql_pieceCandidate& c : pieces) {
            c.random = weakRandom(2147483647);
            for (const ql_peer* peer : connected)
                if (peer->peerIsInterested && !peer->clientIsChoked && ql_bitfieldHas(peer->have, c.piece))
                    ++c.peerCount;
        }
        ql_pieceCandidatesSort(pieces);
    }

    int placed = 0;
    for (const ql_pieceCandidate& c : pieces) {
        const uint64_t first = uint64_t(c.piece) * tor->blocksPerPiece;
        const uint64_t end = first + ql_torrentPieceBlockCount(tor, c.piece);
        for (uint64_t block = first; block < end && !(askable.empty() && webseeds.empty()); ++block) {
            if (ql_completionBlockIsComplete(tor->completion, block)) continue;
            const uint32_t offset =
                uint32_t(block * tor->blockSize - uint64_t(c.piece) * tor->info.pieceSize);
            const uint32_t length = ql_torrentBlockLength(tor, block);
            bool isPlaced = false;
            for (size_t i = 0; i < askable.size() && !isPlaced;) {
                switch (offer(askable[i], c.piece, offset, length, user)) {
                    case QL_REQUEST_OK:
                        isPlaced = true;
                        break;
                    case QL_REQUEST_FULL:
                    case QL_REQUEST_CLIENT_CHOKED:
                        askable[i] = askable.back();
                        askable.pop_back();
                        break;
                    default:
                        ++i;
                        break;
                }
            }
            if (!isPlaced) isPlaced = offerToWebseeds(webseeds, c.piece, offset, length);
            if (!isPlaced) continue;
            if (pendingRequestCount.empty()) pendingRequestCount.assign(pieceCount, 0);
            ++pendingRequestCount[c.piece];
            ++placed;
        }
        if (askable.empty() && webseeds.empty()) break;
    }
    return placed;
}

// ---------------------------------------------------------------------------------------------
// The manager

ql_peerMgr* ql_peerMgrNew(ql_session* session) noexcept {
    auto* mgr = new ql_peerMgr;
    mgr->session = session;
    mgr->mediator.user = mgr;
    mgr->mediator.peerId = reinterpret_cast<const uint8_t*>(ql_getPeerId());
    mgr->mediator.hasTorrent = mediatorHasTorrent;
    mgr->mediator.findTorrentFromObfuscatedHash = mediatorFindObfuscated;
    mgr->mediator.isRefusedSeed = mediatorIsRefusedSeed;
    mgr->mediator.isDhtOffered = mediatorIsDhtOffered;
    mgr->bandwidthTimer = ql_timerNew(session, bandwidthPulse, mgr, BANDWIDTH_PERIOD_MSEC);
    return mgr;
}

void ql_peerMgrFree(ql_peerMgr* mgr) noexcept {
    if (mgr == nullptr) return;
    QL_ASSERT_EVENT_THREAD(mgr->session);
    ql_lockGuard guard(mgr->session->lock);
    ql_timerFree(&mgr->bandwidthTimer);
    const std::vector<ql_handshake*> incoming = mgr->incomingHandshakes;
    for (ql_handshake* hs : incoming)
        ql_handshakeAbort(hs);
    for (ql_swarm* s : mgr->torrents)
        swarmFree(s);
    delete mgr;
}

void ql_peerMgrAddTorrent(ql_peerMgr* mgr, ql_torrent* tor) noexcept {
    ql_lockGuard guard(mgr->session->lock);
    if (findSwarm(mgr, tor->info.hash) != nullptr) return;
    auto* s = new ql_swarm;
    memcpy(s->hash, tor->info.hash, QL_SHA1_DIGEST_LEN);
    s->tor = tor;
    s->manager = mgr;
    for (const std::string& url : tor->info.webseeds)
        s->webseeds.push_back(ql_webseedNew(tor, url.c_str(), peerEventCallback, s));
    auto it = std::lower_bound(mgr->torrents.begin(), mgr->torrents.end(), s,
                               [](const ql_swarm* a, const ql_swarm* b) {
                                   return memcmp(a->hash, b->hash, QL_SHA1_DIGEST_LEN) < 0;
                               });
    mgr->torrents.insert(it, s);
}

void ql_peerMgrRemoveTorrent(ql_peerMgr* mgr, const uint8_t* hash) noexcept {
    ql_lockGuard guard(mgr->session->lock);
    ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr) return;
    mgr->torrents.erase(std::find(mgr->torrents.begin(), mgr->torrents.end(), s));
    swarmFree(s);
}

void ql_peerMgrStartTorrent(ql_peerMgr* mgr, const uint8_t* hash) noexcept {
    QL_ASSERT_EVENT_THREAD(mgr->session);
    ql_lockGuard guard(mgr->session->lock);
    ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr || s->isRunning) return;
    s->isRunning = true;
    s->reconnectTimer = ql_timerNew(mgr->session, reconnectPulse, s, RECONNECT_PERIOD_MSEC);
    s->rechokeTimer = ql_timerNew(mgr->session, rechokePulse, s, RECHOKE_PERIOD_MSEC);
    reconnect(s);
    rechoke(s);
    if (!s->webseeds.empty() && s->refillTimer == nullptr)
        s->refillTimer = ql_timerNew(mgr->session, refillPulse, s, REFILL_PERIOD_MSEC);
}

void ql_peerMgrStopTorrent(ql_peerMgr* mgr, const uint8_t* hash) noexcept {
    QL_ASSERT_EVENT_THREAD(mgr->session);
    ql_lockGuard guard(mgr->session->lock);
    if (ql_swarm* s = findSwarm(mgr, hash)) stopSwarm(s);
}

void ql_peerMgrDiskDone(void* vsession, const ql_diskResult& result) noexcept {
    auto* session = static_cast<ql_session*>(vsession);
    QL_ASSERT_EVENT_THREAD(session);
    ql_lockGuard guard(session->lock);
    if (result.type == QL_DISK_READY) {
        // The reads and requests held back while the disk was behind go on now.
        if (session->peerMgr != nullptr)
            for (ql_swarm* s : session->peerMgr->torrents)
                for (ql_peer* peer : connectedPeers(s))
                    ql_peerMsgsDiskReady(peer->msgs);
        return;
    }
    ql_torrent* tor = result.tor;
    if (result.type == QL_DISK_WRITE_FAILED) {
        dataFailed(tor, result.err, result.errorText.c_str());
        return;
    }
    if (ql_swarm* s = session->peerMgr != nullptr ? findSwarm(session->peerMgr, tor->info.hash) : nullptr)
        pieceChecked(s, result.piece, result.passed);
}

void ql_peerMgrAddIncoming(ql_peerMgr* mgr, const in_addr* addr, uint16_t port, int socket) noexcept {
    QL_ASSERT_EVENT_THREAD(mgr->session);
    ql_lockGuard guard(mgr->session->lock);
    if (ql_sessionIsAddressBlocked(mgr->session, addr->s_addr)) {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, addr, dotted, sizeof dotted);
        ql_dbg(nullptr, "Banned IP address \"%s\" tried to connect to us", dotted);
        ql_fdSocketClose(mgr->session->fdCache, socket);
        return;
    }
    if (hasHandshakeWith(mgr->incomingHandshakes, *addr)) {
        ql_fdSocketClose(mgr->session->fdCache, socket);
        return;
    }
    ql_peerIo* io = ql_peerIoNewIncoming(mgr->session, addr, port, socket);
    if (io == nullptr) return;
    insertHandshake(mgr->incomingHandshakes,
                    ql_handshakeNew(io, mgr->session->encryptionMode, &mgr->mediator, handshakeDone, mgr));
}

void ql_peerMgrMetainfoArrived(ql_peerMgr* mgr, const uint8_t* hash) noexcept {
    QL_ASSERT_EVENT_THREAD(mgr->session);
    QL_ASSERT_SESSION_LOCKED(mgr->session);
    ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr) return;
    for (ql_peer* peer : std::vector<ql_peer*>(s->peers))
        if (peer->msgs != nullptr) ql_peerMsgsMetainfoArrived(peer->msgs);
}

void ql_peerMgrBanAddresses(ql_peerMgr* mgr, const uint8_t* hash,
                            const std::vector<in_addr>& addresses) noexcept {
    QL_ASSERT_EVENT_THREAD(mgr->session);
    QL_ASSERT_SESSION_LOCKED(mgr->session);
    ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr) return;
    for (const in_addr& addr : addresses) {
        if (ql_peerAtom* atom = findAtom(s, addr)) atom->myflags |= QL_ATOM_BANNED;
        for (ql_peer* peer : s->peers)
            if (peer->addr.s_addr == addr.s_addr) peer->doPurge = true;
        ql_dbg(s->tor->info.name.c_str(), "banning peer %s", addrStr(addr, 0));
    }
}

void ql_peerMgrAddPex(ql_peerMgr* mgr, const uint8_t* hash, uint8_t from, const ql_pex* pex) noexcept {
    ql_lockGuard guard(mgr->session->lock);
    ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr || ql_sessionIsAddressBlocked(mgr->session, pex->addr.s_addr)) return;
    const bool isNew = findAtom(s, pex->addr) == nullptr;
    learnAtom(s, pex->addr, pex->port, pex->flags, from);
    if (isNew && findAtom(s, pex->addr) != nullptr && s->isRunning && s->reconnectSoonTimer == nullptr)
        s->reconnectSoonTimer = ql_timerNew(mgr->session, reconnectSoonPulse, s, 0);
}

int ql_peerMgrAddCachedPeers(ql_peerMgr* mgr, const uint8_t* hash, const uint8_t* records,
                             size_t len) noexcept {
    const size_t count = len / sizeof(ql_pex);
    for (size_t i = 0; i < count; ++i) {
        ql_pex pex;
        memcpy(&pex, records + i * sizeof pex, sizeof pex);
        ql_peerMgrAddPex(mgr, hash, QL_PEER_FROM_CACHE, &pex);
    }
    return int(count);
}

std::vector<ql_pex> ql_peerMgrParseCompact(const uint8_t* compact, size_t compactLen, const uint8_t* addedF,
                                           size_t addedFLen) noexcept {
    const size_t count = compactLen / 6;
    const bool hasFlags = addedF != nullptr && addedFLen == count;
    std::vector<ql_pex> out(count);
    for (size_t i = 0; i < count; ++i) {
        memcpy(&out[i].addr, compact + 6 * i, 4);
        memcpy(&out[i].port, compact + 6 * i + 4, 2);
        out[i].flags = hasFlags ? addedF[i] : 0;
    }
    return out;
}

int ql_peerMgrCompare(const ql_pex* a, const ql_pex* b) noexcept {
    if (int c = memcmp(&a->addr, &b->addr, sizeof a->addr); c != 0) return c;
    return a->port < b->port ? -1 : a->port > b->port ? 1 : 0;
}

std::vector<ql_pex> ql_peerMgrGetPeers(ql_peerMgr* mgr, const uint8_t* hash) noexcept {
    ql_lockGuard guard(mgr->session->lock);
    std::vector<ql_pex> out;
    const ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr) return out;
    for (const ql_peer* peer : s->peers) {
        ql_pex pex{};
        pex.addr = peer->addr;
        pex.port = peer->port;
        if (peer->encryptionPreference == 1 ||
            (peer->encryptionPreference != 2 && ql_peerIoIsEncrypted(peer->io)))
            pex.flags |= QL_PEX_F_ENCRYPTION;
        if (peer->progress >= 1.0f) pex.flags |= QL_PEX_F_SEED;
        out.push_back(pex);
    }
    std::sort(out.begin(), out.end(),
              [](const ql_pex& a, const ql_pex& b) { return ql_peerMgrCompare(&a, &b) < 0; });
    return out;
}

bool ql_peerMgrPeerIsSeed(ql_peerMgr* mgr, const uint8_t* hash, const in_addr* addr) noexcept {
    QL_ASSERT_SESSION_LOCKED(mgr->session);
    ql_lockGuard guard(mgr->session->lock);
    const ql_swarm* s = findSwarm(mgr, hash);
    return s != nullptr && isSeed(findAtom(s, *addr));
}

ql_bitfield* ql_peerMgrGetAvailable(ql_peerMgr* mgr, const uint8_t* hash) noexcept {
    ql_lockGuard guard(mgr->session->lock);
    const ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr) return nullptr;
    ql_bitfield* out = ql_bitfieldNew(s->tor->info.pieces.size());
    for (const ql_peer* peer : connectedPeers(s))
        for (size_t i = 0; i < out->bitCount; ++i)
            if (ql_bitfieldHas(peer->have, i)) ql_bitfieldAdd(out, i);
    return out;
}

ql_peerMgrCounts ql_peerMgrTorrentStats(ql_peerMgr* mgr, const uint8_t* hash) noexcept {
    ql_lockGuard guard(mgr->session->lock);
    ql_peerMgrCounts counts{};
    const ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr) return counts;
    counts.peersKnown = int(s->pool.size());
    for (const ql_peer* peer : s->peers) {
        if (peer->io == nullptr) continue;
        const ql_peerAtom* atom = findAtom(s, peer->addr);
        ++counts.peersConnected;
        if (atom != nullptr && atom->from < QL_PEER_FROM__MAX) ++counts.peersFrom[atom->from];
        if (peer->clientIsInterested && !peer->clientIsChoked) ++counts.peersSendingToUs;
        if (peer->peerIsInterested && !peer->peerIsChoked) ++counts.peersGettingFromUs;
        if (isSeed(atom)) ++counts.seedsConnected;
    }
    counts.webseedsSendingToUs =
        int(std::count_if(s->webseeds.begin(), s->webseeds.end(), ql_webseedIsActive));
    return counts;
}

std::vector<ql_peerStat> ql_peerMgrPeerStats(ql_peerMgr* mgr, const uint8_t* hash) noexcept {
    ql_lockGuard guard(mgr->session->lock);
    std::vector<ql_peerStat> out;
    const ql_swarm* s = findSwarm(mgr, hash);
    if (s == nullptr) return out;
    for (const ql_peer* peer : connectedPeers(s)) {
        const ql_peerAtom* atom = findAtom(s, peer->addr);
        ql_peerStat st{};
        inet_ntop(AF_INET, &peer->addr, st.addr, sizeof st.addr);
        ql_strlcpy(st.client, peer->client.c_str(), sizeof st.client);
        st.port = ntohs(peer->port);
        st.from = atom != nullptr ? atom->from : QL_PEER_FROM_INCOMING;
        st.progress = peer->progress;
        st.isEncrypted = ql_peerIoIsEncrypted(peer->io);
        st.rateToPeer = float(ql_rateGet(&peer->pieceSpeed[QL_UP]));
        st.rateToClient = float(ql_rateGet(&peer->pieceSpeed[QL_DOWN]));
        st.peerIsChoked = peer->peerIsChoked;
        st.peerIsInterested = peer->peerIsInterested;
        st.clientIsChoked = peer->clientIsChoked;
        st.clientIsInterested = peer->clientIsInterested;
        st.isIncoming = ql_peerIoIsIncoming(peer->io);
        st.isDownloadingFrom = peer->clientIsInterested && !peer->clientIsChoked;
        st.isUploadingTo = peer->peerIsInterested && !peer->peerIsChoked;

        std::string flags;
        if (peer == s->optimistic) flags += 'O';
        if (st.isDownloadingFrom)
            flags += 'D';
        else if (st.clientIsInterested)
            flags += 'd';
        if (st.isUploadingTo)
            flags += 'U';
        else if (st.peerIsInterested)
            flags += 'u';
        if (!st.clientIsChoked && !st.clientIsInterested) flags += 'K';
        if (!st.peerIsChoked && !st.peerIsInterested) flags += '?';
        if (st.isEncrypted) flags += 'E';
        if (atom != nullptr && atom->from == QL_PEER_FROM_PEX) flags += 'X';
        if (st.isIncoming) flags += 'I';
        ql_strlcpy(st.flagStr, flags.c_str(), sizeof st.flagStr);
        out.push_back(st);
    }
    return out;
}

ql_bitfield* ql_peerMgrAllowedFastSet(uint32_t pieceCount, const uint8_t* infoHash,
                                      const in_addr* addr) noexcept {
    ql_bitfield* set = ql_bitfieldNew(pieceCount);
    if (pieceCount == 0) return set;
    uint8_t x[4 + QL_SHA1_DIGEST_LEN];
    memcpy(x, addr, 4);
    x[3] = 0;
    memcpy(x + 4, infoHash, QL_SHA1_DIGEST_LEN);
    uint8_t h[QL_SHA1_DIGEST_LEN];
    ql_sha1(h, {{x, sizeof x}});
    const uint32_t wanted = std::min<uint32_t>(10, pieceCount);
    uint32_t count = 0;
    for (;;) {
        for (int i = 0; i < 5 && count < wanted; ++i) {
            const uint32_t word = uint32_t(h[4 * i]) << 24 | uint32_t(h[4 * i + 1]) << 16 |
                                  uint32_t(h[4 * i + 2]) << 8 | h[4 * i + 3];
            const uint32_t index = word % pieceCount;
            if (!ql_bitfieldHas(set, index)) {
                ql_bitfieldAdd(set, index);
                ++count;
            }
        }
        if (count >= wanted) return set;
        uint8_t next[QL_SHA1_DIGEST_LEN];
        ql_sha1(next, {{h, sizeof h}});
        memcpy(h, next, sizeof h);
    }
}
