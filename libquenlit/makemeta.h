// Creating .torrent files: collects a file or folder, picks the piece size, hashes the
// data on worker threads and writes the metainfo.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum ql_makemetaResult {
    QL_MAKEMETA_OK = 0,
    QL_MAKEMETA_URL = 1,  // an announce URL is invalid
    QL_MAKEMETA_CANCELLED = 2,
    QL_MAKEMETA_IO_READ = 3,   // errfile could not be read (myErrno says why)
    QL_MAKEMETA_IO_WRITE = 4,  // the output could not be written
};

struct ql_makemetaFile {
    std::string filename;
    uint64_t size;
};

struct ql_trackerInfoTier {
    int tier;
    std::string announce;
};

struct ql_makemeta {
    std::string top;
    std::vector<ql_makemetaFile> files;  // sorted by filename, byte-wise
    uint64_t totalSize = 0;
    uint32_t pieceSize = 0;
    uint32_t pieceCount = 0;
    bool isSingleFile = false;

    std::vector<ql_trackerInfoTier> trackers;
    std::string comment;
    std::string outputFile;
    bool isPrivate = false;

    // Shared with the worker: the caller reads these and may set abortFlag.
    std::atomic<uint32_t> pieceIndex{0};
    std::atomic<bool> abortFlag{false};
    std::atomic<bool> isDone{false};
    std::atomic<int> result{QL_MAKEMETA_OK};

    // Written by the worker before isDone; read by the caller after it.
    std::string errfile;
    int myErrno = 0;
};

// The piece size for a payload of totalSize bytes.
uint32_t ql_makemetaPieceSize(uint64_t totalSize) noexcept;

// Collects the files below topFile and sizes the pieces. Hidden entries (names starting
// with ".") and empty files are left out; entries that cannot be examined are skipped with
// an error message, and a folder reached twice (a link loop) is read only once. The caller
// frees the builder with ql_makemetaFree once isDone is set. Front-end thread.
ql_makemeta* ql_makemetaNew(const char* topFile) noexcept;

// Queues the builder for the worker thread and returns at once. An empty outputFile means
// top + ".torrent". The caller then watches isDone, result and pieceIndex.
void ql_makemetaStart(ql_makemeta* builder, const char* outputFile, const ql_trackerInfoTier* trackers,
                      int trackerCount, const char* comment, bool isPrivate) noexcept;

// Waits until the builder's isDone is set or `msec` milliseconds have passed, and returns
// isDone. Any thread.
bool ql_makemetaWait(const ql_makemeta* builder, int msec) noexcept;

// Frees a builder that is not queued or whose isDone is set.
void ql_makemetaFree(ql_makemeta* builder) noexcept;
