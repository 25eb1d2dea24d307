// The swarm of every torrent of a session: the peer addresses it knows, the connections it is
// setting up and the peers it is connected to, what their messages mean for the torrent, the
// request refill, the rechoke and the bandwidth pass.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "libquenlit/containers.h"
#include "libquenlit/rate.h"

struct ql_peerIo;
struct ql_peerMsgs;

// Where an address was first learned.
constexpr uint8_t QL_PEER_FROM_INCOMING = 0;
constexpr uint8_t QL_PEER_FROM_TRACKER = 1;
constexpr uint8_t QL_PEER_FROM_CACHE = 2;  // the resume file
constexpr uint8_t QL_PEER_FROM_PEX = 3;
constexpr int QL_PEER_FROM__MAX = 4;

// Flags of a peer-exchange record.
constexpr uint8_t QL_PEX_F_ENCRYPTION = 1;  // prefers encryption
constexpr uint8_t QL_PEX_F_SEED = 2;        // has every piece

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
    uint16_t port;                 // network byte order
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
