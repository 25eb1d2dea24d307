// The legacy binary fast-resume file of older installations: read once, when a torrent has
// no resume file of the current format, so that its state can be carried over.
#pragma once

#include <cstdint>
#include <string>

struct ql_torrent;

// Reads the torrent's legacy file (under the name with the session's tag first, then under
// the bare hash string) and applies the records of the requested fields (QL_RESUME_* bits of
// resume.h) whose length fits the torrent. Held pieces are trusted only where a file's
// stored modification time equals its current one. Returns the mask of the fields set; 0,
// with a message, when no file can be read or its version is not 1. The caller holds the
// session lock.
uint64_t ql_fastResumeLoad(ql_torrent* tor, uint64_t fieldsToLoad) noexcept;

// Deletes the legacy file under the name ql_fastResumeLoad tries first, ignoring failures.
// The caller holds the session lock.
void ql_fastResumeRemove(const ql_torrent* tor) noexcept;

// The legacy file names, the one tried first and the one tried second: the resume folder
// joined with the hash string followed by "-" and the session's tag, then with the hash string
// alone. Without a tag both are the bare hash string. Any thread that may read the torrent.
std::string ql_fastResumeFileName(const ql_torrent* tor, bool withTag) noexcept;
