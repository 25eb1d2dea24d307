// Trackers reached over UDP ("udp://host:port/..."): the packets of the connect, announce
// and scrape exchange, and the session's UDP tracker client that runs those exchanges on
// the event thread, retransmitting on a doubling schedule and reusing a tracker's
// connection id for its minute.
//
// A caller hands the client one announce or scrape and gets exactly one answer back: what
// the tracker said (an announce or scrape answer, or an error message), or null when the
// tracker could not be reached within the schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ql_session;
struct ql_udpClient;

// Actions of the exchange, as on the wire.
constexpr int32_t QL_UDP_CONNECT = 0;
constexpr int32_t QL_UDP_ANNOUNCE = 1;
constexpr int32_t QL_UDP_SCRAPE = 2;
constexpr int32_t QL_UDP_ERROR = 3;

// Announce events, as on the wire.
constexpr int32_t QL_UDP_EVENT_NONE = 0;
constexpr int32_t QL_UDP_EVENT_COMPLETED = 1;
constexpr int32_t QL_UDP_EVENT_STARTED = 2;
constexpr int32_t QL_UDP_EVENT_STOPPED = 3;

// The first wait for an answer; each further wait is twice the one before.
constexpr int QL_UDP_FIRST_TIMEOUT_MSEC = 15000;
// Sends of one step (connect, announce or scrape) before the tracker counts as unreachable:
// with the doubling waits it is given up 105 seconds after the first send.
constexpr int QL_UDP_TRIES = 3;
// How long a connection id may be used after the tracker gave it.
constexpr int QL_UDP_CONNECTION_ID_MSEC = 60000;
// How long exchanges still running when the client is closed (the "stopped" announces of a
// closing session) may take before they are ended as unreachable.
constexpr int QL_UDP_CLOSE_GRACE_MSEC = 5000;

// What an announce tells the tracker. `peerId` and `hash` are 20 bytes each.
struct ql_udpAnnounceRequest {
    uint8_t hash[20];
    uint8_t peerId[20];
    uint64_t downloaded;
    uint64_t left;
    uint64_t uploaded;
    int32_t event;  // QL_UDP_EVENT_*
    uint32_t key;
    int32_t numWant;
    uint16_t port;  // host byte order
};

// One answer of a tracker. `action` says which of the other fields it filled.
struct ql_udpAnswer {
    int32_t action = -1;        // QL_UDP_CONNECT, QL_UDP_ANNOUNCE, QL_UDP_SCRAPE or QL_UDP_ERROR
    uint64_t connectionId = 0;  // connect
    uint32_t interval = 0;      // announce: seconds
    uint32_t leechers = 0;      // announce, scrape
    uint32_t seeders = 0;       // announce, scrape
    uint32_t completed = 0;     // scrape
    std::string peers;          // announce: whole 6-byte compact records
    std::string message;        // error
};

// Whether `url` names a UDP tracker this client can reach: "udp://", a host, ":" and a port
// from 1 to 65535, then nothing or a "/" and anything. Any thread.
bool ql_udpIsValidURL(const char* url) noexcept;

// The request packets, byte for byte. Any thread.
std::vector<uint8_t> ql_udpConnectPacket(uint32_t transactionId) noexcept;
std::vector<uint8_t> ql_udpAnnouncePacket(uint64_t connectionId, uint32_t transactionId,
                                          const ql_udpAnnounceRequest* request) noexcept;
std::vector<uint8_t> ql_udpScrapePacket(uint64_t connectionId, uint32_t transactionId,
                                        const uint8_t* hash) noexcept;
// What follows an announce request to the tracker of `url`: its path and query (everything
// after the port, up to a "#"), by which a tracker may tell its torrents or users apart, as
// "URLData" options (2, a length byte and at most 255 bytes each) that the tracker joins in
// order; nothing for a URL that ends at its port or is no valid UDP URL. Trackers that know
// no options ignore them. Any thread.
std::vector<uint8_t> ql_udpURLDataOptions(const char* url) noexcept;

// Reads `len` bytes received in answer to a request of `action` sent with `transactionId`.
// Returns false, and leaves `answer` as it was, for anything that is not that answer: too
// short for its action, another transaction id, or an action other than `action` and
// QL_UDP_ERROR. A scrape answer gives the counts of the first (the only asked) torrent; an
// announce answer's peers end at the last whole record. Any thread.
bool ql_udpParseAnswer(const uint8_t* bytes, size_t len, int32_t action, uint32_t transactionId,
                       ql_udpAnswer* answer) noexcept;

// Called once per accepted exchange, on the event thread: `answer` is the tracker's
// announce or scrape answer or its error (QL_UDP_ERROR), or null when the tracker's name
// did not resolve or it never answered within the schedule. `answer` is valid only during
// the call.
using ql_udpDoneFunc = void (*)(ql_session* session, const ql_udpAnswer* answer, void* user);

// Creates the session's UDP tracker client; the session stores it in its `udp` field.
// Nothing is opened until the first exchange. Any thread; used on the event thread only.
ql_udpClient* ql_udpClientInit(ql_session* session) noexcept;

// Starts an announce or a scrape of the torrent `hash` (20 bytes) at the tracker of `url`
// (ql_udpIsValidURL; what follows the port goes with announces, ql_udpURLDataOptions, and is
// not used for scrapes). Returns 0 when the exchange was
// accepted, done(session, answer, user) to follow exactly once; EINVAL for an invalid URL, EPIPE when the
// session has no client (closed), or another errno value when no socket could be made, all without a
// callback. Event thread.
int ql_udpAnnounce(ql_session* session, const char* url, const ql_udpAnnounceRequest* request,
                   ql_udpDoneFunc done, void* user) noexcept;
int ql_udpScrape(ql_session* session, const char* url, const uint8_t* hash, ql_udpDoneFunc done,
                 void* user) noexcept;

// Shortens the schedule of the session's client: the first wait becomes `firstTimeoutMsec`
// (the others double from it) for exchanges started afterwards. For tests, which cannot
// wait minutes for a silent tracker. Event thread.
void ql_udpClientSetFirstTimeout(ql_session* session, int firstTimeoutMsec) noexcept;

// Detaches the client from the session. Exchanges still running get their callbacks; those
// not answered within QL_UDP_CLOSE_GRACE_MSEC are ended as unreachable. The client frees
// itself once the last one has ended. Event thread.
void ql_udpClientClose(ql_session* session) noexcept;
