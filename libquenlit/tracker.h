// A torrent's conversation with its trackers: announces and scrapes sent through the web
// client, what their answers say (swarm counts, intervals, peers, warnings and errors), and
// the move from one tracker of the list to the next when one fails.
#pragma once

#include <cstdint>
#include <string>

#include "libquenlit/containers.h"

struct ql_session;
struct ql_stat;
struct ql_torrent;

// Kinds of ql_trackerEvent.
constexpr int32_t QL_PUB_WARNING = 0;
constexpr int32_t QL_PUB_ERROR = 1;
constexpr int32_t QL_PUB_ERROR_CLEAR = 2;
constexpr int32_t QL_PUB_PEERS = 3;

// Kinds of tracker request.
constexpr int QL_REQ_STARTED = 0;
constexpr int QL_REQ_COMPLETED = 1;
constexpr int QL_REQ_STOPPED = 2;
constexpr int QL_REQ_REANNOUNCE = 3;
constexpr int QL_REQ_SCRAPE = 4;

// Bytes of one compact peer record: the IPv4 address, then the port, both in network order.
constexpr int QL_COMPACT_PEER_LEN = 6;

// What a tracker tells its subscribers. Warnings, errors and error-cleared events carry only
// `messageType`, `hash` and `text`; a peers event carries the peers. Everything it points to
// is valid only during the call.
struct ql_trackerEvent {
    int32_t messageType;     // QL_PUB_*
    const uint8_t* hash;     // the torrent's 20-byte info hash
    const char* text;        // warnings and errors
    const uint8_t* compact;  // QL_COMPACT_PEER_LEN bytes a peer
    int32_t compactLen;      // bytes
    int32_t allAreSeeds;     // 1 when the tracker said there are no leechers
};

// Times are seconds since 1970. For `reannounceAt` and `scrapeAt`, 0 means nothing is
// scheduled and 1 that a request is under way. The fields are guarded by the session lock.
struct ql_tracker {
    bool isRunning = false;  // announcing, between start and stop
    uint8_t randOffset = 0;  // 0-29 seconds added to the intervals, spreading the swarm's load
    char key[11] = {};       // random key of our announces
    int32_t announceIntervalSec = 240;
    int32_t announceMinIntervalSec = 120;
    int32_t scrapeIntervalSec = 900;
    int32_t retryScrapeIntervalSec = 30;    // doubles after each failed scrape
    int32_t retryAnnounceIntervalSec = 30;  // doubles after each 5xx answer
    int32_t trackerIndex = 0;               // the tracker in use, in the torrent's list
    ql_session* session = nullptr;
    ql_publisher publisher = {};
    uint8_t hash[20] = {};
    char escapedHash[64] = {};
    std::string name;    // the torrent's, for messages
    std::string peerId;  // new at every start
    int32_t timesDownloaded = -1;
    int32_t seederCount = -1;
    int32_t leecherCount = -1;
    std::string trackerId;  // echoed back to the tracker that gave it
    int64_t manualAnnounceAllowedAt = -1;
    int64_t reannounceAt = 0;
    int64_t scrapeAt = 0;
    int64_t lastScrapeTime = 0;
    int32_t lastScrapeResponse = -1;  // HTTP code, -1 before the first answer
    int64_t lastAnnounceTime = 0;
    int32_t lastAnnounceResponse = -1;
};

// The announce state of `tor`, whose metainfo is parsed: a scrape is scheduled when its first
// tracker has a scrape URL. Also starts the session's once-a-second pulse if it is not
// running. The torrent frees the result with ql_trackerFree. Any thread, session lock held.
ql_tracker* ql_trackerNew(ql_torrent* tor) noexcept;

// Frees the state at once; answers still under way for it are dropped when they come. Null
// is ignored. Any thread, session lock held.
void ql_trackerFree(ql_tracker* tracker) noexcept;

// Events go to callback(tracker, const ql_trackerEvent*, user), on the event thread with the
// session lock held, in subscription order. Session lock held.
ql_publisherTag ql_trackerSubscribe(ql_tracker* tracker, ql_delivery callback, void* user) noexcept;
void ql_trackerUnsubscribe(ql_tracker* tracker, ql_publisherTag tag) noexcept;

// These change the state at once and send their request on the event thread (posted when
// called elsewhere; the request is dropped if the torrent is gone by then). Any thread,
// session lock held.
// Unless running: a new peer id, running, and a "started" announce.
void ql_trackerStart(ql_tracker* tracker) noexcept;
// If running: no more announces, and a "stopped" announce.
void ql_trackerStop(ql_tracker* tracker) noexcept;
// A "completed" announce, running or not.
void ql_trackerCompleted(ql_tracker* tracker) noexcept;
// If its tracker is running: a re-announce.
void ql_trackerReannounce(ql_torrent* tor) noexcept;
// A re-announce of every running tracker of the session, so that the trackers learn a new
// peer port.
void ql_trackerSetPort(ql_session* session) noexcept;

// Whether a manual re-announce is allowed now: running, and the earliest time for it is
// set and reached. Session lock held.
bool ql_trackerCanManualAnnounce(const ql_tracker* tracker) noexcept;

// Fills the tracker's fields of the torrent's snapshot: the announce and scrape times, and
// the announce and scrape responses as "reason (code)" (empty before the first answer). The
// caller copies the swarm counts. Session lock held.
void ql_trackerStat(const ql_tracker* tracker, ql_stat* stat) noexcept;

// The scrape URL of `hash` (20 bytes) at the tracker whose scrape URL is `scrapeURL`. Any
// thread.
std::string ql_trackerScrapeURL(const char* scrapeURL, const uint8_t* hash) noexcept;

// The session's close: stops the pulse; the shared state frees itself, and the session's
// `trackerSession` becomes null, once every request under way has been answered (or ended
// by the web client's close). Event thread.
void ql_trackerSessionClose(ql_session* session) noexcept;
