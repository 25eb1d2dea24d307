#include "libquenlit/tracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "libquenlit/bencode.h"
#include "libquenlit/completion.h"
#include "libquenlit/crypto.h"
#include "libquenlit/platform.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/resume.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/udp-tracker.h"
#include "libquenlit/utils.h"
#include "libquenlit/web.h"

// What the trackers of one session share.
struct ql_trackerSession {
    int runningCount = 0;  // requests sent and not yet answered
    ql_timer* pulseTimer = nullptr;
    bool isClosing = false;
};

namespace {

using InfoHash = std::array<uint8_t, 20>;

constexpr int PULSE_MSEC = 1000;
constexpr int RETRY_SOON_SEC = 5;
constexpr int RETRY_LATER_SEC = 120;
constexpr int MIN_SCRAPE_INTERVAL_SEC = 900;
constexpr int FIRST_RETRY_SEC = 30;
constexpr int NUMWANT = 80;
constexpr uint64_t UNKNOWN_LEFT = 16384;

int64_t now() {
    return int64_t(ql_date() / 1000);
}

const char* eventName(int kind) {
    switch (kind) {
        case QL_REQ_STARTED:
            return "started";
        case QL_REQ_COMPLETED:
            return "completed";
        case QL_REQ_STOPPED:
            return "stopped";
        default:
            return "";
    }
}

// A tracker's integer that the state keeps in 32 bits; false for a missing, negative or
// oversized value, which is then ignored.
bool takeCount(std::optional<int64_t> n, int32_t* out) {
    if (!n || *n < 0 || *n > std::numeric_limits<int32_t>::max()) return false;
    *out = int32_t(*n);
    return true;
}

// An interval must be at least a second: a tracker must not make us announce without pause.
bool takeInterval(std::optional<int64_t> n, int32_t* out) {
    int32_t seconds = 0;
    if (!takeCount(n, &seconds) || seconds < 1) return false;
    *out = seconds;
    return true;
}

std::optional<int64_t> intOf(const ql_benc* dict, const char* key) {
    int64_t n = 0;
    if (!ql_bencDictFindInt(dict, key, &n)) return std::nullopt;
    return n;
}

std::optional<std::string> textOf(const ql_benc* dict, const char* key) {
    const char* text = nullptr;
    if (!ql_bencDictFindStr(dict, key, &text)) return std::nullopt;
    return text;
}

// What an announce answer says, whether an HTTP tracker's dictionary or a UDP tracker's
// packet said it.
struct AnnounceAnswer {
    std::optional<std::string> failureReason;
    std::optional<std::string> warning;
    std::optional<int64_t> interval;
    std::optional<int64_t> minInterval;
    std::optional<std::string> trackerId;
    std::optional<int64_t> complete;
    std::optional<int64_t> incomplete;
    std::optional<int64_t> downloaded;
    std::string compact;  // whole compact peer records
};

// The counts of the torrent in a scrape answer.
struct ScrapeAnswer {
    std::optional<int64_t> complete;
    std::optional<int64_t> incomplete;
    std::optional<int64_t> downloaded;
    std::optional<int64_t> minRequestInterval;
};

int32_t doubled(int32_t seconds) {
    return seconds > std::numeric_limits<int32_t>::max() / 2 ? seconds : seconds * 2;
}

void publish(ql_tracker* t, const ql_trackerEvent& event) {
    ql_publisherPublish(&t->publisher, t, const_cast<ql_trackerEvent*>(&event));
}

void publishMessage(ql_tracker* t, int32_t type, const char* text) {
    publish(t, ql_trackerEvent{type, t->hash, text, nullptr, 0, 0});
}

// The compact records of the dictionary form of a peer list: entries without a dotted IPv4
// "ip" or an integer "port" from 0 to 65535 are skipped.
std::string peersFromList(const ql_benc* list) {
    std::string compact;
    for (int i = 0; i < ql_bencListSize(list); ++i) {
        const ql_benc* peer = ql_bencListChild(list, i);
        const char* ip = nullptr;
        int64_t port = -1;
        in_addr address{};
        if (!ql_bencDictFindStr(peer, "ip", &ip) || !ql_bencDictFindInt(peer, "port", &port) || port < 0 ||
            port > 65535 || inet_pton(AF_INET, ip, &address) != 1)
            continue;
        const uint16_t portNetworkOrder = htons(uint16_t(port));
        compact.append(reinterpret_cast<const char*>(&address), 4);
        compact.append(reinterpret_cast<const char*>(&portNetworkOrder), 2);
    }
    return compact;
}

ql_trackerSession* shared(ql_session* session) {
    return session->trackerSession.load();
}

const ql_trackerInfo* trackerInUse(ql_torrent* tor) {
    auto& trackers = tor->info.trackers;
    if (trackers.empty()) return nullptr;
    if (tor->tracker->trackerIndex < 0 || tor->tracker->trackerIndex >= int(trackers.size()))
        tor->tracker->trackerIndex = 0;
    return &trackers[tor->tracker->trackerIndex];
}

// Bytes still to download. Without metainfo the size is unknown, but not 0: a tracker told
// 0 takes us for a seed and hands out no seeds.
uint64_t bytesLeft(ql_torrent* tor) {
    if (!ql_torrentHasMetainfo(tor)) return UNKNOWN_LEFT;
    return ql_saturatingSub(tor->info.totalSize, ql_completionHaveTotal(tor->completion));
}

std::string announceURL(ql_torrent* tor, int kind) {
    const ql_tracker* t = tor->tracker;
    const ql_trackerInfo* inUse = trackerInUse(tor);
    const std::string& base = inUse->announce;
    const uint64_t left = bytesLeft(tor);
    const char* event = eventName(kind);
    // The tracker's id goes back escaped: it is the tracker's text, not ours to trust.
    const std::string trackerId = ql_urlEscape(t->trackerId, "-._~");
    return ql_strdupPrintf(
        "%s%cinfo_hash=%s&peer_id=%s&port=%d&uploaded=%llu&downloaded=%llu&corrupt=%llu&left=%llu&compact=1&"
        "numwant=%d&key=%s%s%s%s%s",
        base.c_str(), base.find('?') != std::string::npos ? '&' : '?', t->escapedHash, t->peerId.c_str(),
        ql_sessionGetPeerPort(t->session), static_cast<unsigned long long>(tor->uploadedCur),
        static_cast<unsigned long long>(tor->downloadedCur), static_cast<unsigned long long>(tor->corruptCur),
        static_cast<unsigned long long>(left), kind == QL_REQ_STOPPED ? 0 : NUMWANT, t->key,
        *event != '\0' ? "&event=" : "", event, trackerId.empty() ? "" : "&trackerid=", trackerId.c_str());
}

void upkeep(ql_torrent* tor, int64_t at);

// Every answer ends here: the request no longer counts, and what of the answered torrent
// (null when it is gone) fell due meanwhile is sent. The other torrents wait for the pulse:
// looking at all of them at every answer makes a start with many torrents quadratic.
void requestEnded(ql_session* session, ql_torrent* tor) {
    ql_trackerSession* state = shared(session);
    if (state == nullptr) return;
    --state->runningCount;
    ql_dbgTrace(nullptr, "decrementing runningCount to %d", state->runningCount);
    if (state->isClosing) {
        if (state->runningCount <= 0) {
            session->trackerSession = nullptr;
            delete state;
        }
        return;
    }
    if (tor != nullptr) upkeep(tor, now());
}

// Moves on from the tracker in use after an answer. Returns whether another tracker of the
// list is to be tried soon.
bool rotate(ql_torrent* tor, bool success) {
    ql_tracker* t = tor->tracker;
    if (success) {
        t->trackerIndex = ql_torrentUseTracker(tor, t->trackerIndex);
        return false;
    }
    const int count = int(tor->info.trackers.size());
    if (++t->trackerIndex >= count) {
        t->trackerIndex = 0;
        return false;
    }
    ql_inf(t->name.c_str(), "Trying tracker \"%s\"", tor->info.trackers[t->trackerIndex].announce.c_str());
    return true;
}

// The dictionary of an HTTP announce answer, or nothing when the body is no dictionary.
std::optional<AnnounceAnswer> readHttpAnnounce(const void* body, size_t bodyLen) {
    ql_benc dict{};
    if (ql_bencLoad(body, bodyLen, &dict, nullptr) != 0 || dict.type != QL_TYPE_DICT) {
        ql_bencFree(&dict);
        return std::nullopt;
    }
    AnnounceAnswer answer;
    answer.failureReason = textOf(&dict, "failure reason");
    answer.warning = textOf(&dict, "warning message");
    answer.interval = intOf(&dict, "interval");
    answer.minInterval = intOf(&dict, "min interval");
    const uint8_t* raw = nullptr;
    size_t rawLen = 0;
    if (ql_bencDictFindRaw(&dict, "tracker id", &raw, &rawLen))
        answer.trackerId.emplace(reinterpret_cast<const char*>(raw), rawLen);
    answer.complete = intOf(&dict, "complete");
    answer.incomplete = intOf(&dict, "incomplete");
    answer.downloaded = intOf(&dict, "downloaded");
    ql_benc* list = nullptr;
    if (ql_bencDictFindRaw(&dict, "peers", &raw, &rawLen))
        answer.compact.assign(reinterpret_cast<const char*>(raw), rawLen - rawLen % QL_COMPACT_PEER_LEN);
    else if (ql_bencDictFindList(&dict, "peers", &list))
        answer.compact = peersFromList(list);
    ql_bencFree(&dict);
    return answer;
}

// `code` is the HTTP status (200 for any UDP answer, 0 when none came); `answer` is null when
// the body was no dictionary.
void handleAnnounce(ql_torrent* tor, long code, const AnnounceAnswer* answer) {
    ql_tracker* t = tor->tracker;
    const char* name = t->name.c_str();
    ql_dbgTrace(nullptr, "tracker response: %ld", code);
    ql_dbg(name, "tracker response: %ld", code);
    t->lastAnnounceResponse = int32_t(code);
    bool success = false;
    int swarmCounts = 0;

    if (code == 200) {
        publishMessage(t, QL_PUB_ERROR_CLEAR, nullptr);
        if (answer != nullptr) {
            success = true;
            t->retryAnnounceIntervalSec = FIRST_RETRY_SEC;
            if (answer->failureReason) {
                publishMessage(t, QL_PUB_ERROR, answer->failureReason->c_str());
                success = false;
            }
            if (answer->warning) publishMessage(t, QL_PUB_WARNING, answer->warning->c_str());
            if (takeInterval(answer->interval, &t->announceIntervalSec))
                ql_dbgTrace(nullptr, "setting interval to %d", t->announceIntervalSec);
            if (takeInterval(answer->minInterval, &t->announceMinIntervalSec))
                ql_dbgTrace(nullptr, "setting min interval to %d", t->announceMinIntervalSec);
            if (answer->trackerId) t->trackerId = *answer->trackerId;
            swarmCounts += takeCount(answer->complete, &t->seederCount);
            int32_t leechers = 0;
            const bool hasLeechers = takeCount(answer->incomplete, &leechers);
            if (hasLeechers) t->leecherCount = leechers;
            swarmCounts += hasLeechers;
            swarmCounts += takeCount(answer->downloaded, &t->timesDownloaded);
            if (!answer->compact.empty())
                publish(t, ql_trackerEvent{QL_PUB_PEERS, t->hash, nullptr,
                                           reinterpret_cast<const uint8_t*>(answer->compact.data()),
                                           int32_t(answer->compact.size()), hasLeechers && leechers == 0});
        }
    } else if (code != 0) {
        const std::string text = ql_strdupPrintf(
            ql_stripPositionalArgs("Tracker request failed.  Got HTTP Status Code %1$ld (%2$s)"), code,
            ql_webResponseText(code));
        publishMessage(t, QL_PUB_WARNING, text.c_str());
    }

    const bool retry = rotate(tor, success);
    const int64_t at = now();
    if (code == 0 && !retry) {
        ql_dbgTrace(nullptr, "No response from tracker... retrying in two minutes.");
        t->manualAnnounceAllowedAt = -1;
        t->reannounceAt = at + t->randOffset + RETRY_LATER_SEC;
    } else if (retry || (code >= 300 && code <= 399)) {
        // A tracker that did not answer in time hands over to the next one as soon as one that
        // answered wrongly does.
        ql_dbgTrace(nullptr, "got a redirect. retrying in %d seconds", RETRY_SOON_SEC);
        t->reannounceAt = at + RETRY_SOON_SEC;
        t->manualAnnounceAllowedAt = at + t->announceMinIntervalSec;
    } else if (code >= 200 && code <= 299) {
        const int64_t interval = int64_t(t->randOffset) + t->announceIntervalSec;
        ql_dbgTrace(nullptr, "request succeeded. reannouncing in %d seconds", int(interval));
        const int64_t nextScrape = at + t->scrapeIntervalSec + t->randOffset;
        if (swarmCounts == 3) {
            t->lastScrapeResponse = int32_t(code);
            t->lastScrapeTime = at;
            t->scrapeAt = nextScrape;
        } else if (swarmCounts == 2 && t->scrapeAt <= at + RETRY_LATER_SEC) {
            t->scrapeAt = nextScrape;
        }
        t->reannounceAt = at + interval;
        t->manualAnnounceAllowedAt = at + t->announceMinIntervalSec;
        ql_torrentSaveResume(tor);
    } else if (code >= 400 && code <= 499) {
        t->isRunning = false;
        publishMessage(t, QL_PUB_ERROR, "Tracker returned a 4xx message");
        t->manualAnnounceAllowedAt = -1;
        t->reannounceAt = 0;
    } else if (code >= 500 && code <= 599) {
        t->manualAnnounceAllowedAt = -1;
        t->reannounceAt = at + t->retryAnnounceIntervalSec;
        t->retryAnnounceIntervalSec = doubled(t->retryAnnounceIntervalSec);
    } else {
        ql_dbgTrace(nullptr, "Invalid response from tracker... retrying in two minutes.");
        t->manualAnnounceAllowedAt = -1;
        t->reannounceAt = at + t->randOffset + RETRY_LATER_SEC;
    }
}

// The counts of the torrent `hash` in an HTTP scrape answer, or nothing when the body has none.
std::optional<ScrapeAnswer> readHttpScrape(const uint8_t* hash, const void* body, size_t bodyLen) {
    ql_benc dict{};
    ql_benc* files = nullptr;
    std::optional<ScrapeAnswer> found;
    if (ql_bencLoad(body, bodyLen, &dict, nullptr) == 0 && ql_bencDictFindDict(&dict, "files", &files)) {
        const ql_bencContainer& entries = files->container;
        for (int i = 0; i + 1 < entries.count && !found; i += 2) {
            const ql_benc& key = entries.children[i];
            const ql_benc* entry = &entries.children[i + 1];
            if (key.type != QL_TYPE_STR || key.string.len != 20 ||
                std::memcmp(key.string.bytes, hash, 20) != 0 || entry->type != QL_TYPE_DICT)
                continue;
            ql_benc* flags = nullptr;
            found = ScrapeAnswer{
                intOf(entry, "complete"), intOf(entry, "incomplete"), intOf(entry, "downloaded"),
                ql_bencDictFindDict(entry, "flags", &flags) ? intOf(flags, "min_request_interval")
                                                            : std::nullopt};
        }
    }
    ql_bencFree(&dict);
    return found;
}

// `code` as for announces; `answer` is null when it held no counts of this torrent.
void handleScrape(ql_torrent* tor, long code, const ScrapeAnswer* answer) {
    ql_tracker* t = tor->tracker;
    const char* name = t->name.c_str();
    ql_dbgTrace(nullptr, "scrape response: %ld\n", code);
    ql_dbg(name, "scrape response: %ld", code);
    t->lastScrapeResponse = int32_t(code);
    bool success = false;

    if (code == 200 && answer != nullptr) {
        publishMessage(t, QL_PUB_ERROR_CLEAR, nullptr);
        takeCount(answer->complete, &t->seederCount);
        takeCount(answer->incomplete, &t->leecherCount);
        takeCount(answer->downloaded, &t->timesDownloaded);
        takeInterval(answer->minRequestInterval, &t->scrapeIntervalSec);
        t->scrapeIntervalSec = std::max(t->scrapeIntervalSec, int32_t(MIN_SCRAPE_INTERVAL_SEC));
        ql_dbg(name, "Scrape successful.  Rescraping in %d seconds.", t->scrapeIntervalSec);
        success = true;
        t->retryScrapeIntervalSec = FIRST_RETRY_SEC;
    }

    const bool retry = rotate(tor, success);
    const int64_t at = now();
    if (retry || (code >= 300 && code <= 399)) {
        ql_dbgTrace(nullptr, "got a redirect. retrying in %d seconds", RETRY_SOON_SEC);
        t->scrapeAt = at + RETRY_SOON_SEC;
        return;
    }
    int64_t interval;
    if (code < 200 || code > 299) {
        interval = int64_t(t->retryScrapeIntervalSec) + t->randOffset;
        ql_dbgTrace(nullptr, "Tracker responded to scrape with %ld.  Retrying in %d seconds.", code,
                    int(interval));
        t->retryScrapeIntervalSec = doubled(t->retryScrapeIntervalSec);
    } else {
        interval = int64_t(t->scrapeIntervalSec) + t->randOffset;
        ql_dbgTrace(nullptr, "request succeeded. rescraping in %d seconds", int(interval));
        ql_dbg(name, "request succeeded. rescraping in %d seconds", int(interval));
    }
    t->scrapeAt = at + interval;
}

void handleStopped(ql_tracker* t) {
    t->reannounceAt = 0;
    t->manualAnnounceAllowedAt = 0;
    const int64_t at = now();
    if (t->scrapeAt <= at) t->scrapeAt = at + t->scrapeIntervalSec + t->randOffset;
    ql_dbgTrace(nullptr, "got a response to some `stop' message");
}

void handleHttpAnnounce(ql_torrent* tor, long code, const void* body, size_t bodyLen) {
    const std::optional<AnnounceAnswer> answer =
        code == 200 ? readHttpAnnounce(body, bodyLen) : std::optional<AnnounceAnswer>{};
    handleAnnounce(tor, code, answer ? &*answer : nullptr);
}

void handleHttpScrape(ql_torrent* tor, long code, const void* body, size_t bodyLen) {
    const std::optional<ScrapeAnswer> answer =
        code == 200 ? readHttpScrape(tor->tracker->hash, body, bodyLen) : std::optional<ScrapeAnswer>{};
    handleScrape(tor, code, answer ? &*answer : nullptr);
}

void handleHttpStopped(ql_torrent* tor, long, const void*, size_t) {
    handleStopped(tor->tracker);
}

// A UDP tracker's answer reads as an HTTP 200 answer (an error as its failure reason), and no
// answer as no HTTP answer, so that both kinds of tracker show and schedule alike.
void handleUdpAnnounce(ql_torrent* tor, const ql_udpAnswer* udp) {
    if (udp == nullptr) {
        handleAnnounce(tor, 0, nullptr);
        return;
    }
    AnnounceAnswer answer;
    if (udp->action == QL_UDP_ERROR) {
        answer.failureReason = udp->message;
    } else {
        answer.interval = udp->interval;
        answer.complete = udp->seeders;
        answer.incomplete = udp->leechers;
        answer.compact = udp->peers;
    }
    handleAnnounce(tor, 200, &answer);
}

void handleUdpScrape(ql_torrent* tor, const ql_udpAnswer* udp) {
    if (udp == nullptr || udp->action == QL_UDP_ERROR) {
        handleScrape(tor, udp == nullptr ? 0 : 200, nullptr);
        return;
    }
    const ScrapeAnswer answer{udp->seeders, udp->leechers, udp->completed, std::nullopt};
    handleScrape(tor, 200, &answer);
}

void handleUdpStopped(ql_torrent* tor, const ql_udpAnswer*) {
    handleStopped(tor->tracker);
}

// Every answer's way in: the user data is a copy of the torrent's info hash, and the answer is
// dropped when that torrent is gone.
template <typename Handle>
void answered(ql_session* session, void* user, Handle handle) {
    std::unique_ptr<InfoHash> hash(static_cast<InfoHash*>(user));
    ql_lockGuard guard(session->lock);
    ql_torrent* tor = ql_torrentFindFromHash(session, hash->data());
    if (tor != nullptr && tor->tracker != nullptr) handle(tor);
    requestEnded(session, tor);
}

template <void (*handle)(ql_torrent*, long, const void*, size_t)>
void onHttpAnswer(ql_session* session, long code, const void* body, size_t bodyLen, void* user) {
    answered(session, user, [&](ql_torrent* tor) { handle(tor, code, body, bodyLen); });
}

template <void (*handle)(ql_torrent*, const ql_udpAnswer*)>
void onUdpAnswer(ql_session* session, const ql_udpAnswer* answer, void* user) {
    answered(session, user, [&](ql_torrent* tor) { handle(tor, answer); });
}

// The UDP form of an announce: the same figures as the HTTP query.
ql_udpAnnounceRequest udpAnnounce(ql_torrent* tor, int kind) {
    const ql_tracker* t = tor->tracker;
    ql_udpAnnounceRequest request{};
    std::copy(std::begin(t->hash), std::end(t->hash), request.hash);
    std::memcpy(request.peerId, t->peerId.data(), std::min(t->peerId.size(), sizeof request.peerId));
    request.downloaded = tor->downloadedCur;
    request.left = bytesLeft(tor);
    request.uploaded = tor->uploadedCur;
    request.event = kind == QL_REQ_STARTED     ? QL_UDP_EVENT_STARTED
                    : kind == QL_REQ_COMPLETED ? QL_UDP_EVENT_COMPLETED
                    : kind == QL_REQ_STOPPED   ? QL_UDP_EVENT_STOPPED
                                               : QL_UDP_EVENT_NONE;
    // The key's first four characters: random, and the same in every announce.
    request.key = uint32_t(uint8_t(t->key[0])) << 24 | uint32_t(uint8_t(t->key[1])) << 16 |
                  uint32_t(uint8_t(t->key[2])) << 8 | uint32_t(uint8_t(t->key[3]));
    request.numWant = kind == QL_REQ_STOPPED ? 0 : NUMWANT;
    request.port = uint16_t(ql_sessionGetPeerPort(t->session));
    return request;
}

// Sends a request of `kind` for `tor` now. Event thread, session lock held.
void sendRequest(ql_torrent* tor, int kind) {
    ql_tracker* t = tor->tracker;
    ql_session* session = t->session;
    ql_trackerSession* state = shared(session);
    if (state == nullptr || trackerInUse(tor) == nullptr) return;

    const ql_trackerInfo* inUse = trackerInUse(tor);
    const bool isUdp = ql_udpIsValidURL(inUse->announce.c_str());
    if (kind == QL_REQ_SCRAPE) {
        if (inUse->scrape.empty()) return;
        t->lastScrapeTime = now();
        t->scrapeAt = 1;
    } else {
        t->lastAnnounceTime = now();
        t->reannounceAt = 1;
        t->manualAnnounceAllowedAt = 1;
    }
    ++state->runningCount;
    auto hash = std::make_unique<InfoHash>();
    std::copy(std::begin(t->hash), std::end(t->hash), hash->begin());
    int err;
    if (isUdp && kind == QL_REQ_SCRAPE) {
        err = ql_udpScrape(session, inUse->scrape.c_str(), t->hash, onUdpAnswer<handleUdpScrape>, hash.get());
    } else if (isUdp) {
        const ql_udpAnnounceRequest request = udpAnnounce(tor, kind);
        err = ql_udpAnnounce(
            session, inUse->announce.c_str(), &request,
            kind == QL_REQ_STOPPED ? onUdpAnswer<handleUdpStopped> : onUdpAnswer<handleUdpAnnounce>,
            hash.get());
    } else if (kind == QL_REQ_SCRAPE) {
        err = ql_webRun(session, ql_trackerScrapeURL(inUse->scrape.c_str(), t->hash).c_str(), nullptr,
                        onHttpAnswer<handleHttpScrape>, hash.get());
    } else {
        err = ql_webRun(
            session, announceURL(tor, kind).c_str(), nullptr,
            kind == QL_REQ_STOPPED ? onHttpAnswer<handleHttpStopped> : onHttpAnswer<handleHttpAnnounce>,
            hash.get());
    }
    if (err == 0)
        hash.release();
    else
        --state->runningCount;  // the client is gone: no answer will come
}

struct PostedRequest {
    ql_session* session;
    InfoHash hash;
    int kind;
};

void sendPosted(void* user) {
    std::unique_ptr<PostedRequest> request(static_cast<PostedRequest*>(user));
    ql_lockGuard guard(request->session->lock);
    ql_torrent* tor = ql_torrentFindFromHash(request->session, request->hash.data());
    if (tor != nullptr && tor->tracker != nullptr) sendRequest(tor, request->kind);
}

// Sends the request on the event thread: at once when called there.
void postRequest(ql_tracker* t, int kind) {
    auto request = std::make_unique<PostedRequest>(PostedRequest{t->session, {}, kind});
    std::copy(std::begin(t->hash), std::end(t->hash), request->hash.begin());
    if (ql_runInEventThread(t->session, sendPosted, request.get()) == 0) request.release();
}

// Sends the torrent's scrape and reannounce once they are due.
void upkeep(ql_torrent* tor, int64_t at) {
    ql_tracker* t = tor->tracker;
    if (t == nullptr) return;
    const ql_trackerInfo* inUse = trackerInUse(tor);
    if (t->scrapeAt > 1 && t->scrapeAt <= at && inUse != nullptr && !inUse->scrape.empty()) {
        t->scrapeAt = 1;
        sendRequest(tor, QL_REQ_SCRAPE);
    }
    if (t->reannounceAt > 1 && t->reannounceAt <= at && t->isRunning) {
        t->reannounceAt = 1;
        t->manualAnnounceAllowedAt = 1;
        sendRequest(tor, QL_REQ_REANNOUNCE);
    }
}

void pulse(ql_session* session) {
    ql_trackerSession* state = shared(session);
    if (state == nullptr || state->isClosing) return;
    if (state->runningCount != 0) ql_dbgTrace(nullptr, "tracker pulse... %d running", state->runningCount);
    const int64_t at = now();
    for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        upkeep(tor, at);
    if (state->runningCount != 0)
        ql_dbgTrace(nullptr, "tracker pulse after upkeep... %d running", state->runningCount);
    if (state->runningCount < 1 && session->torrentCount == 0 && state->pulseTimer != nullptr) {
        ql_dbgTrace(nullptr, "freeing tracker timer");
        ql_timerFree(&state->pulseTimer);
    }
}

int onPulse(void* user) {
    auto* session = static_cast<ql_session*>(user);
    ql_lockGuard guard(session->lock);
    pulse(session);
    return 1;
}

// Event thread: the pulse runs while the session has torrents.
void ensurePulse(void* user) {
    auto* session = static_cast<ql_session*>(user);
    ql_lockGuard guard(session->lock);
    ql_trackerSession* state = shared(session);
    if (state == nullptr || state->isClosing || state->pulseTimer != nullptr) return;
    ql_dbgTrace(nullptr, "creating tracker timer");
    state->pulseTimer = ql_timerNew(session, onPulse, session, PULSE_MSEC);
}

}  // namespace

ql_tracker* ql_trackerNew(ql_torrent* tor) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    ql_session* session = tor->session;
    auto* t = new ql_tracker;
    t->session = session;
    t->randOffset = uint8_t(ql_cryptoRandInt(30));
    static constexpr char pool[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 10; ++i)
        t->key[i] = pool[ql_cryptoRandInt(36)];
    std::copy(std::begin(tor->info.hash), std::end(tor->info.hash), t->hash);
    ql_strlcpy(t->escapedHash,
               ql_urlEscape({reinterpret_cast<const char*>(t->hash), sizeof t->hash}, "").c_str(),
               sizeof t->escapedHash);
    t->name = tor->info.name;
    if (!tor->info.trackers.empty() && !tor->info.trackers[0].scrape.empty())
        t->scrapeAt = now() + t->randOffset;

    if (shared(session) == nullptr) session->trackerSession = new ql_trackerSession;
    ql_runInEventThread(session, ensurePulse, session);
    return t;
}

void ql_trackerFree(ql_tracker* tracker) noexcept {
    if (tracker == nullptr) return;
    QL_ASSERT_SESSION_LOCKED(tracker->session);
    ql_publisherFree(&tracker->publisher);
    delete tracker;
}

ql_publisherTag ql_trackerSubscribe(ql_tracker* tracker, ql_delivery callback, void* user) noexcept {
    QL_ASSERT_SESSION_LOCKED(tracker->session);
    return ql_publisherSubscribe(&tracker->publisher, callback, user);
}

void ql_trackerUnsubscribe(ql_tracker* tracker, ql_publisherTag tag) noexcept {
    QL_ASSERT_SESSION_LOCKED(tracker->session);
    ql_publisherUnsubscribe(&tracker->publisher, tag);
}

void ql_trackerStart(ql_tracker* tracker) noexcept {
    QL_ASSERT_SESSION_LOCKED(tracker->session);
    if (tracker->isRunning) return;
    tracker->peerId = ql_generatePeerId();
    tracker->isRunning = true;
    postRequest(tracker, QL_REQ_STARTED);
}

void ql_trackerStop(ql_tracker* tracker) noexcept {
    QL_ASSERT_SESSION_LOCKED(tracker->session);
    if (!tracker->isRunning) return;
    tracker->isRunning = false;
    tracker->manualAnnounceAllowedAt = 0;
    tracker->reannounceAt = 0;
    postRequest(tracker, QL_REQ_STOPPED);
}

void ql_trackerCompleted(ql_tracker* tracker) noexcept {
    QL_ASSERT_SESSION_LOCKED(tracker->session);
    postRequest(tracker, QL_REQ_COMPLETED);
}

void ql_trackerReannounce(ql_torrent* tor) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    if (tor->tracker != nullptr && tor->tracker->isRunning) postRequest(tor->tracker, QL_REQ_REANNOUNCE);
}

void ql_trackerSetPort(ql_session* session) noexcept {
    QL_ASSERT_SESSION_LOCKED(session);
    ql_lockGuard guard(session->lock);
    for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        ql_trackerReannounce(tor);
}

bool ql_trackerCanManualAnnounce(const ql_tracker* tracker) noexcept {
    QL_ASSERT_SESSION_LOCKED(tracker->session);
    return tracker->isRunning && tracker->manualAnnounceAllowedAt != 0 &&
           tracker->manualAnnounceAllowedAt <= now();
}

void ql_trackerStat(const ql_tracker* tracker, ql_stat* stat) noexcept {
    QL_ASSERT_SESSION_LOCKED(tracker->session);
    stat->lastScrapeTime = tracker->lastScrapeTime;
    stat->nextScrapeTime = tracker->scrapeAt;
    stat->lastAnnounceTime = tracker->lastAnnounceTime;
    stat->nextAnnounceTime = tracker->reannounceAt;
    stat->manualAnnounceTime = tracker->manualAnnounceAllowedAt;
    auto response = [](char* out, size_t size, int32_t code) {
        if (code == -1)
            out[0] = '\0';
        else
            ql_snprintf(out, size, "%s (%ld)", ql_webResponseText(code), long(code));
    };
    response(stat->scrapeResponse, sizeof stat->scrapeResponse, tracker->lastScrapeResponse);
    response(stat->announceResponse, sizeof stat->announceResponse, tracker->lastAnnounceResponse);
}

std::string ql_trackerScrapeURL(const char* scrapeURL, const uint8_t* hash) noexcept {
    return ql_strdupPrintf("%s%cinfo_hash=%s", scrapeURL, std::strchr(scrapeURL, '?') != nullptr ? '&' : '?',
                           ql_urlEscape({reinterpret_cast<const char*>(hash), 20}, "").c_str());
}

void ql_trackerSessionClose(ql_session* session) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_lockGuard guard(session->lock);
    ql_trackerSession* state = shared(session);
    if (state == nullptr) return;
    ql_timerFree(&state->pulseTimer);
    state->isClosing = true;
    if (state->runningCount <= 0) {
        session->trackerSession = nullptr;
        delete state;
    }
}
