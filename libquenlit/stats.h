// Transfer statistics of a session: the totals of this run and of all runs, kept in "stats.json".
#pragma once

#include <cstdint>

struct ql_session;

// One record of totals.
struct ql_sessionStats {
    float ratio;               // uploadedBytes / downloadedBytes, or QL_RATIO_NA / QL_RATIO_INF
    uint64_t uploadedBytes;    // piece data sent
    uint64_t downloadedBytes;  // piece data received
    uint64_t filesAdded;       // files created by writes to torrent data
    uint64_t sessionCount;     // session runs
    uint64_t secondsActive;    // seconds the session ran
};

// Starts the statistics of `session`: reads the totals of earlier runs from "stats.json" in
// the configuration folder, or from an older "stats.benc" when there is no readable
// "stats.json" (unreadable files count as zero), and counts this run. Session start-up only.
void ql_statsInit(ql_session* session) noexcept;

// Adds this run to the earlier totals, writes them to "stats.json" (a failed write is logged
// and the run's totals are lost) and frees the statistics. Nothing happens when they are
// already closed. Event thread, during the session's close.
void ql_statsClose(ql_session* session) noexcept;

// Count piece-data bytes sent or received, and files created. Nothing is counted while the
// session has no statistics. Callers hold the session lock.
void ql_statsAddUploaded(ql_session* session, uint64_t bytes) noexcept;
void ql_statsAddDownloaded(ql_session* session, uint64_t bytes) noexcept;
void ql_statsFileCreated(ql_session* session) noexcept;

// Fill `stats` with the totals of this run, or of all runs including this one. Without
// statistics every counter is 0 and the ratio QL_RATIO_NA. Any thread.
void ql_sessionGetStats(const ql_session* session, ql_sessionStats* stats) noexcept;
void ql_sessionGetCumulativeStats(const ql_session* session, ql_sessionStats* stats) noexcept;
