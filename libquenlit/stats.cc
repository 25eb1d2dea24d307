#include "libquenlit/stats.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/json.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/utils.h"

struct ql_stats {
    ql_sessionStats single;  // this run
    ql_sessionStats old;     // every earlier run
    time_t startTime;
};

namespace {

constexpr const char* KEY_DOWNLOADED = "downloaded-bytes";
constexpr const char* KEY_FILES_ADDED = "files-added";
constexpr const char* KEY_SECONDS_ACTIVE = "seconds-active";
constexpr const char* KEY_SESSION_COUNT = "session-count";
constexpr const char* KEY_UPLOADED = "uploaded-bytes";

std::string statsPath(const ql_session* session, const char* name) {
    return ql_buildPath({ql_sessionGetConfigDir(session), name});
}

void updateRatio(ql_sessionStats& stats) {
    stats.ratio = float(ql_getRatio(double(stats.uploadedBytes), double(stats.downloadedBytes)));
}

ql_sessionStats sum(const ql_sessionStats& a, const ql_sessionStats& b) {
    ql_sessionStats total{};
    total.uploadedBytes = a.uploadedBytes + b.uploadedBytes;
    total.downloadedBytes = a.downloadedBytes + b.downloadedBytes;
    total.filesAdded = a.filesAdded + b.filesAdded;
    total.sessionCount = a.sessionCount + b.sessionCount;
    total.secondsActive = a.secondsActive + b.secondsActive;
    updateRatio(total);
    return total;
}

// Reads the earlier totals from "stats.json", else from "stats.benc". A file that cannot be
// read or parsed is skipped; keys that are missing or not integers stay 0.
ql_sessionStats loadEarlierRuns(const ql_session* session) {
    ql_sessionStats stats{};
    ql_benc top{};
    bool loaded = false;
    std::vector<uint8_t> text;
    if (ql_loadFile(statsPath(session, "stats.json").c_str(), text)) {
        loaded = ql_jsonParse(text.data(), int(text.size()), &top) == 0 && top.type != 0;
        if (!loaded) ql_bencFree(&top);
    }
    if (!loaded && ql_loadFile(statsPath(session, "stats.benc").c_str(), text))
        loaded = ql_bencLoad(text.data(), text.size(), &top, nullptr) == 0;
    if (!loaded) return stats;

    const std::pair<const char*, uint64_t*> fields[] = {
        {KEY_DOWNLOADED, &stats.downloadedBytes},   {KEY_FILES_ADDED, &stats.filesAdded},
        {KEY_SECONDS_ACTIVE, &stats.secondsActive}, {KEY_SESSION_COUNT, &stats.sessionCount},
        {KEY_UPLOADED, &stats.uploadedBytes},
    };
    for (const auto& [key, field] : fields) {
        int64_t n;
        if (ql_bencDictFindInt(&top, key, &n)) *field = uint64_t(n);
    }
    updateRatio(stats);
    ql_bencFree(&top);
    return stats;
}

void saveCumulative(const ql_session* session, const ql_sessionStats& stats) {
    ql_benc top;
    ql_bencInitDict(&top, 5);
    ql_bencDictAddInt(&top, KEY_DOWNLOADED, int64_t(stats.downloadedBytes));
    ql_bencDictAddInt(&top, KEY_FILES_ADDED, int64_t(stats.filesAdded));
    ql_bencDictAddInt(&top, KEY_SECONDS_ACTIVE, int64_t(stats.secondsActive));
    ql_bencDictAddInt(&top, KEY_SESSION_COUNT, int64_t(stats.sessionCount));
    ql_bencDictAddInt(&top, KEY_UPLOADED, int64_t(stats.uploadedBytes));
    std::string path = statsPath(session, "stats.json");
    ql_dbgTrace("stats", "Saving stats to \"%s\"", path.c_str());
    ql_bencSaveJSONFile(path.c_str(), &top);
    ql_bencFree(&top);
}

// This run so far, with its seconds counted up to now.
ql_sessionStats currentRun(const ql_stats& stats) {
    ql_sessionStats run = stats.single;
    time_t now = time(nullptr);
    run.secondsActive = now > stats.startTime ? uint64_t(now - stats.startTime) : 0;
    updateRatio(run);
    return run;
}

ql_sessionStats snapshot(const ql_session* session, bool withEarlierRuns) {
    ql_lockGuard guard(session->lock);
    if (session->stats == nullptr) {
        ql_sessionStats none{};
        updateRatio(none);
        return none;
    }
    ql_sessionStats run = currentRun(*session->stats);
    return withEarlierRuns ? sum(run, session->stats->old) : run;
}

}  // namespace

void ql_statsInit(ql_session* session) noexcept {
    auto* stats = new ql_stats{};
    stats->old = loadEarlierRuns(session);
    stats->single.sessionCount = 1;
    stats->startTime = time(nullptr);
    ql_lockGuard guard(session->lock);
    session->stats = stats;
}

void ql_statsClose(ql_session* session) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_stats* stats;
    {
        ql_lockGuard guard(session->lock);
        stats = session->stats;
        session->stats = nullptr;
    }
    if (stats == nullptr) return;
    saveCumulative(session, sum(currentRun(*stats), stats->old));
    delete stats;
}

void ql_statsAddUploaded(ql_session* session, uint64_t bytes) noexcept {
    QL_ASSERT_SESSION_LOCKED(session);
    if (session->stats != nullptr) session->stats->single.uploadedBytes += bytes;
}

void ql_statsAddDownloaded(ql_session* session, uint64_t bytes) noexcept {
    QL_ASSERT_SESSION_LOCKED(session);
    if (session->stats != nullptr) session->stats->single.downloadedBytes += bytes;
}

void ql_statsFileCreated(ql_session* session) noexcept {
    QL_ASSERT_SESSION_LOCKED(session);
    if (session->stats != nullptr) ++session->stats->single.filesAdded;
}

void ql_sessionGetStats(const ql_session* session, ql_sessionStats* stats) noexcept {
    *stats = snapshot(session, false);
}

void ql_sessionGetCumulativeStats(const ql_session* session, ql_sessionStats* stats) noexcept {
    *stats = snapshot(session, true);
}
