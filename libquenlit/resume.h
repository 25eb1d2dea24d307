// Resume files: the bencoded state a torrent keeps in the session's resume folder between
// runs (transfer totals, dates, folder, run state, priorities, held blocks and the files'
// modification times), read when the torrent is created and written when that state changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ql_ctor;
struct ql_torrent;

// The fields of a resume file, as bits of a mask that selects what to load and reports what
// was loaded.
constexpr uint64_t QL_RESUME_DOWNLOADED = 0x1;        // "downloaded"
constexpr uint64_t QL_RESUME_UPLOADED = 0x2;          // "uploaded"
constexpr uint64_t QL_RESUME_CORRUPT = 0x4;           // "corrupt"
constexpr uint64_t QL_RESUME_PEERS = 0x8;             // "peers"
constexpr uint64_t QL_RESUME_PROGRESS = 0x10;         // "progress"
constexpr uint64_t QL_RESUME_DND = 0x20;              // "dnd"
constexpr uint64_t QL_RESUME_FILE_PRIORITIES = 0x40;  // "priority"
constexpr uint64_t QL_RESUME_SPEEDLIMIT = 0x80;       // "speed-limit"
constexpr uint64_t QL_RESUME_RUN = 0x100;             // "paused"
constexpr uint64_t QL_RESUME_DOWNLOAD_DIR = 0x200;    // "destination"
constexpr uint64_t QL_RESUME_MAX_PEERS = 0x400;       // "max-peers"
constexpr uint64_t QL_RESUME_ADDED_DATE = 0x800;      // "added-date"
constexpr uint64_t QL_RESUME_DONE_DATE = 0x1000;      // "done-date"
constexpr uint64_t QL_RESUME_ACTIVITY_DATE = 0x2000;  // "activity-date"
// Every field: what a torrent loads when it is created. Only a load of every field migrates
// a legacy fast-resume file to the new format.
constexpr uint64_t QL_RESUME_ALL = ~uint64_t(0);

// Loads the requested fields into the torrent: first the constructor's QL_FORCE options
// (when `ctor` is not null), then the resume file for what is still missing (as the saver
// will leave it, with the saves it has not written yet; or, when that cannot be read, the
// legacy fast-resume file), then the constructor's QL_FALLBACK options.
// Values that do not fit the torrent (lists of another length, out-of-range priorities,
// modes or counts) are ignored. Returns the mask of the fields that were set. The caller
// holds the session lock.
uint64_t ql_torrentLoadResume(ql_torrent* tor, uint64_t fieldsToLoad, const ql_ctor* ctor) noexcept;

// Has the torrent's whole resume file (for a torrent without metainfo, everything but the
// file lists and the progress) written by the session's saver (see saver.h): soon, on the
// saver's thread, and not at all when the file says the same already. The file is replaced
// only once the new one is safely written, so a failure (logged as an error) keeps the
// previous file. A null torrent is ignored. The caller holds the session lock.
void ql_torrentSaveResume(const ql_torrent* tor) noexcept;

// Deletes the torrent's resume file (through the session's saver, in its turn with the saves)
// and its legacy fast-resume file, ignoring failures. The caller holds the session lock.
void ql_torrentRemoveResume(const ql_torrent* tor) noexcept;

// Marks as checked the pieces whose every non-empty file is `unchanged` (one entry per file:
// its modification time is the one stored with the held blocks) and unmarks all others, so a
// changed file has all its pieces hashed again, those it shares with its neighbours included.
// Empty files hold no data and are left out. The caller holds the session lock.
void ql_torrentTrustUnchangedFiles(ql_torrent* tor, const std::vector<bool>& unchanged) noexcept;

// The full path of the torrent's resume file: the session's resume folder, the torrent's
// name (its hash string while it has no metainfo) and the first 16 digits of its hash
// string. Any thread that may read the torrent.
std::string ql_torrentResumeFileName(const ql_torrent* tor) noexcept;
