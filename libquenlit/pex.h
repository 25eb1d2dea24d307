// The bodies of the extension protocol's messages that we speak: the extension handshake
// and peer exchange ("ut_pex"), with the choice of peers each peer-exchange message reports.
// Which extended messages a connection speaks, and what it does with them, is the message
// layer's table (peer-msgs.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libquenlit/peer-mgr.h"

struct ql_torrent;

// Extended message ids: the handshake, and the id we announce for peer exchange (a peer's
// message with it is peer exchange; ours use the id the peer announced).
constexpr uint8_t QL_LTEP_HANDSHAKE = 0;
constexpr uint8_t QL_LTEP_UT_PEX = 1;
// Peer exchange's name in the handshakes' "m".
constexpr const char* QL_LTEP_UT_PEX_NAME = "ut_pex";

// At most this many peers reported as added, and as dropped, in one peer-exchange message.
constexpr int QL_MAX_PEX_ADDED = 50;
constexpr int QL_MAX_PEX_DROPPED = 50;
// Peer exchange is sent to each peer this often.
constexpr int QL_PEX_INTERVAL_SECS = 90;

// Bounds on what a peer sends: handshake and peer-exchange bodies longer than this are not
// parsed, and no more than QL_MAX_PEX_RECEIVED peers are taken from one message.
constexpr size_t QL_MAX_LTEP_BODY_LENGTH = 64 * 1024;
constexpr size_t QL_MAX_PEX_RECEIVED = 100;

// The version we give in our handshake.
constexpr const char* QL_LTEP_VERSION = "Quenlit 1.40+";

// Whether the torrent takes part in peer exchange: the session allows it and the torrent is
// not private (a private torrent keeps to the peers of its trackers). Takes the session lock.
bool ql_pexIsAllowed(const ql_torrent* tor) noexcept;

// One entry of a handshake's "m": an extended message by name, and the id its sender
// announces for it (the id of the messages of that name that it wants to receive).
struct ql_ltepMessage {
    std::string name;
    uint8_t id;
};

// What a peer's extension handshake told us; a key that is absent or unusable leaves its
// `has` flag clear.
struct ql_ltepHandshake {
    bool hasEncryption;
    bool prefersEncryption;  // "e" is not 0
    // "m" is a dictionary, and `messages` its entries in the order the peer wrote them. An id
    // from 1 to 255 turns its message on; 0, another value or another type turns it off (id
    // 0 here). The first entry of a name counts.
    bool hasMessages;
    std::vector<ql_ltepMessage> messages;
    bool hasPort;
    uint16_t port;  // "p" from 1 to 65535, network byte order
    bool hasRequestQueue;
    uint32_t requestQueue;  // "reqq" above 0: the most requests the peer keeps
    bool hasMetadataSize;
    int64_t metadataSize;  // "metadata_size" as given: the size of the info dictionary it serves
};

// Our handshake's bencoded body: "e" 1 when we prefer encryption, "m" with the extended
// messages we offer and our ids for them (empty when we offer none), "metadata_size" when
// `metadataSize` is above 0 (the size of the info dictionary we serve), "p" our peer port,
// "v" QL_LTEP_VERSION. Any thread.
std::string ql_ltepBuildHandshake(bool prefersEncryption, const std::vector<ql_ltepMessage>& offered,
                                  int port, int64_t metadataSize) noexcept;

// Reads a peer's handshake body. Returns false (with *out cleared) when it is longer than
// QL_MAX_LTEP_BODY_LENGTH or not a bencoded dictionary. Any thread.
bool ql_ltepParseHandshake(const uint8_t* body, size_t len, ql_ltepHandshake* out) noexcept;

// The id a peer's handshake gives the extended message `name`: that of its first entry of
// the name, 0 when it has none. Any thread.
uint8_t ql_ltepMessageId(const ql_ltepHandshake* handshake, const char* name) noexcept;

// Which peers one peer-exchange message reports to a peer.
struct ql_pexDiff {
    std::vector<ql_pex> added;    // connected now, not told before: the first QL_MAX_PEX_ADDED
    std::vector<ql_pex> dropped;  // told before, gone now: the first QL_MAX_PEX_DROPPED
    // What the peer knows from us once the message is sent: the peers told before that are
    // still connected, and those in `added`. Peers left out of `added` count as new again
    // next time; peers left out of `dropped` are forgotten all the same.
    std::vector<ql_pex> known;
};

// Compares `told` (what the peer knows from us) with `current` (the connected peers), both
// sorted by ql_peerMgrCompare; the results are sorted the same way. Any thread.
ql_pexDiff ql_pexDiffPeers(const std::vector<ql_pex>& told, const std::vector<ql_pex>& current) noexcept;

// The bencoded body of a peer-exchange message: "added" (6-byte compact records), "added.f"
// (one flag byte per added peer) and "dropped" (compact records). Any thread.
std::string ql_pexBuildMessage(const std::vector<ql_pex>& added, const std::vector<ql_pex>& dropped) noexcept;

// The peers a peer-exchange body adds, at most QL_MAX_PEX_RECEIVED of them, with their flags
// from "added.f" when it has one byte per peer. Peers whose port is 0 are left out: they
// cannot be connected to. "dropped" is ignored. Empty when the body is longer than
// QL_MAX_LTEP_BODY_LENGTH, not bencoded, or has no "added" string. Any thread.
std::vector<ql_pex> ql_pexParseMessage(const uint8_t* body, size_t len) noexcept;
