#include "libquenlit/fastresume.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "libquenlit/completion.h"
#include "libquenlit/containers.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/resume.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

constexpr uint32_t FORMAT_VERSION = 1;
constexpr size_t RECORD_HEADER_SIZE = 5;  // code, then the data length

// Record codes; any other code is skipped.
enum : uint8_t {
    CODE_DOWNLOADED = 2,
    CODE_UPLOADED = 3,
    CODE_PROGRESS = 5,
    CODE_PRIORITY = 6,
    CODE_SPEEDLIMIT = 8,
    CODE_RUN = 9,
    CODE_CORRUPT = 10,
    CODE_PEERS = 11,
    CODE_DESTINATION = 12,
    CODE_MAX_PEERS = 14,
};

uint64_t readLE(const uint8_t* p, int bytes) {
    uint64_t n = 0;
    for (int i = bytes - 1; i >= 0; --i)
        n = n << 8 | p[i];
    return n;
}

int fileCount(const ql_torrent* tor) {
    return int(tor->info.files.size());
}

void clearChecked(ql_torrent* tor) {
    ql_bitfieldRemRange(tor->checkedPieces, 0, tor->checkedPieces->bitCount);
}

// The stored modification time of every file, then the block bit set. Only the pieces of
// files whose time is unchanged are trusted; every other piece is dropped, so whatever this
// record says, nothing unchecked stays held. Returns whether the bit set was loaded.
bool loadProgress(ql_torrent* tor, const uint8_t* data, size_t len) {
    const size_t files = size_t(fileCount(tor));
    const size_t bitfieldBytes = size_t((tor->blockCount + 7) / 8);
    bool loaded = false;
    if (len == uint64_t(files) * 8 + bitfieldBytes) {
        const std::vector<int64_t> mtimes = ql_torrentGetMTimes(tor);
        std::vector<bool> unchanged(files);
        for (size_t i = 0; i < files; ++i) {
            unchanged[i] = i < mtimes.size() && readLE(data + i * 8, 8) == uint64_t(mtimes[i]);
            if (!unchanged[i]) ql_dbg(tor->info.name.c_str(), "Torrent needs to be verified");
        }
        ql_torrentTrustUnchangedFiles(tor, unchanged);
        std::vector<uint8_t> bits(data + files * 8, data + len);
        const ql_bitfield blocks{bits.data(), size_t(tor->blockCount), bitfieldBytes};
        loaded = ql_completionBlockBitfieldSet(tor->completion, &blocks);
        if (!loaded) {
            clearChecked(tor);
            ql_dbg(tor->info.name.c_str(), "Torrent needs to be verified");
        }
    } else {
        // Written for other metainfo: none of it describes this torrent's data.
        clearChecked(tor);
    }
    const uint32_t pieceCount = uint32_t(tor->info.pieces.size());
    for (uint32_t piece = 0; piece < pieceCount; ++piece)
        if (!ql_bitfieldHas(tor->checkedPieces, piece)) ql_completionPieceRem(tor->completion, piece);
    return loaded;
}

// One priority letter per file ('h' high, 'l' low, anything else normal), then one
// do-not-download letter per file ('t' skips the file).
void loadPriorities(ql_torrent* tor, const uint8_t* data) {
    const int files = fileCount(tor);
    std::vector<int> byPriority[3];  // QL_PRI_LOW, QL_PRI_NORMAL, QL_PRI_HIGH
    std::vector<int> skipped, wanted;
    for (int i = 0; i < files; ++i) {
        const int priority = data[i] == 'h' ? QL_PRI_HIGH : data[i] == 'l' ? QL_PRI_LOW : QL_PRI_NORMAL;
        byPriority[priority - QL_PRI_LOW].push_back(i);
        (data[files + i] == 't' ? skipped : wanted).push_back(i);
    }
    for (int priority = QL_PRI_LOW; priority <= QL_PRI_HIGH; ++priority) {
        const std::vector<int>& group = byPriority[priority - QL_PRI_LOW];
        if (!group.empty())
            ql_torrentInitFilePriorities(tor, group.data(), int(group.size()), int8_t(priority));
    }
    if (!skipped.empty()) ql_torrentSetFilesWanted(tor, skipped.data(), int(skipped.size()), false);
    if (!wanted.empty()) ql_torrentSetFilesWanted(tor, wanted.data(), int(wanted.size()), true);
}

// The download and upload limits with their modes. A mode the torrent does not know would
// stop all transfer, so such a record is not used.
bool loadSpeedLimit(ql_torrent* tor, const uint8_t* data) {
    const int downMode = data[2];
    const int upMode = data[5];
    const auto known = [](int mode) {
        return mode >= QL_SPEEDLIMIT_GLOBAL && mode <= QL_SPEEDLIMIT_UNLIMITED;
    };
    if (!known(downMode) || !known(upMode)) return false;
    tor->downloadLimit = int32_t(readLE(data, 2));
    tor->downloadLimitMode = downMode;
    tor->uploadLimit = int32_t(readLE(data + 3, 2));
    tor->uploadLimitMode = upMode;
    return true;
}

// A folder of `len` bytes. An empty one, or one holding a zero byte (the system would read
// it as a shorter, different path), is not used.
bool loadDestination(ql_torrent* tor, const uint8_t* data, size_t len) {
    if (len == 0 || std::memchr(data, 0, len) != nullptr) return false;
    tor->downloadDir.assign(reinterpret_cast<const char*>(data), len);
    return true;
}

// Applies one record of a requested field; returns the field's bit when it was used.
uint64_t applyRecord(ql_torrent* tor, uint8_t code, const uint8_t* data, size_t len) {
    switch (code) {
        case CODE_DOWNLOADED:
            if (len != 8) return 0;
            tor->downloadedPrev = readLE(data, 8);
            return QL_RESUME_DOWNLOADED;
        case CODE_UPLOADED:
            if (len != 8) return 0;
            tor->uploadedPrev = readLE(data, 8);
            return QL_RESUME_UPLOADED;
        case CODE_CORRUPT:
            if (len != 8) return 0;
            tor->corruptPrev = readLE(data, 8);
            return QL_RESUME_CORRUPT;
        case CODE_PROGRESS:
            return loadProgress(tor, data, len) ? QL_RESUME_PROGRESS : 0;
        case CODE_PRIORITY:
            if (len != size_t(fileCount(tor)) * 2) return 0;
            loadPriorities(tor, data);
            return QL_RESUME_FILE_PRIORITIES;
        case CODE_SPEEDLIMIT:
            if (len != 6) return 0;
            return loadSpeedLimit(tor, data) ? QL_RESUME_SPEEDLIMIT : 0;
        case CODE_RUN:
            if (len != 1) return 0;
            tor->isRunning = data[0] == 't';
            return QL_RESUME_RUN;
        case CODE_DESTINATION:
            return loadDestination(tor, data, len) ? QL_RESUME_DOWNLOAD_DIR : 0;
        case CODE_PEERS: {
            if (tor->info.isPrivate) return 0;
            const int count = ql_peerMgrAddCachedPeers(tor->session->peerMgr, tor->info.hash, data, len);
            ql_dbg(tor->info.name.c_str(), "Loaded %d peers from resume file", count);
            return QL_RESUME_PEERS;
        }
        case CODE_MAX_PEERS:
            if (len != 2) return 0;
            tor->maxConnectedPeers = uint16_t(readLE(data, 2));
            return QL_RESUME_MAX_PEERS;
        default:
            return 0;
    }
}

// The field a known code carries, or 0 for an unknown code.
uint64_t fieldOf(uint8_t code) {
    switch (code) {
        case CODE_DOWNLOADED:
            return QL_RESUME_DOWNLOADED;
        case CODE_UPLOADED:
            return QL_RESUME_UPLOADED;
        case CODE_PROGRESS:
            return QL_RESUME_PROGRESS;
        case CODE_PRIORITY:
            return QL_RESUME_FILE_PRIORITIES;
        case CODE_SPEEDLIMIT:
            return QL_RESUME_SPEEDLIMIT;
        case CODE_RUN:
            return QL_RESUME_RUN;
        case CODE_CORRUPT:
            return QL_RESUME_CORRUPT;
        case CODE_PEERS:
            return QL_RESUME_PEERS;
        case CODE_DESTINATION:
            return QL_RESUME_DOWNLOAD_DIR;
        case CODE_MAX_PEERS:
            return QL_RESUME_MAX_PEERS;
        default:
            return 0;
    }
}

}  // namespace

std::string ql_fastResumeFileName(const ql_torrent* tor, bool withTag) noexcept {
    const char* folder = ql_getResumeDir(tor->session);
    const std::string& tag = tor->session->tag;
    if (withTag && !tag.empty())
        return ql_strdupPrintf("%s/%s-%s", folder, tor->info.hashString, tag.c_str());
    return ql_buildPath({folder, tor->info.hashString});
}

uint64_t ql_fastResumeLoad(ql_torrent* tor, uint64_t fieldsToLoad) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    const char* name = tor->info.name.c_str();
    std::vector<uint8_t> file;
    if (!ql_loadFile(ql_fastResumeFileName(tor, true).c_str(), file) &&
        !ql_loadFile(ql_fastResumeFileName(tor, false).c_str(), file)) {
        // A torrent that has never run has no resume file yet: nothing went wrong.
        if (errno != ENOENT) ql_inf(name, "Couldn't read resume file");
        return 0;
    }
    if (file.size() < 4) return 0;
    if (readLE(file.data(), 4) != FORMAT_VERSION) {
        ql_inf(name, "Couldn't read resume file");
        return 0;
    }

    uint64_t loaded = 0;
    size_t pos = 4;
    // A record header is 5 bytes: fewer than that left over is padding, not a record.
    while (file.size() - pos >= RECORD_HEADER_SIZE) {
        const uint8_t code = file[pos];
        const uint64_t len = readLE(&file[pos + 1], 4);
        pos += RECORD_HEADER_SIZE;
        if (len > file.size() - pos) {
            ql_err(name, "Resume file seems to be corrupt.  Skipping.");
            break;
        }
        const uint8_t* data = &file[pos];
        pos += size_t(len);
        const uint64_t field = fieldOf(code);
        if (field == 0) {
            ql_dbg(name, "Skipping unknown resume code %d", int(code));
            continue;
        }
        if ((fieldsToLoad & field) == 0) continue;
        loaded |= applyRecord(tor, code, data, size_t(len));
    }
    return loaded;
}

void ql_fastResumeRemove(const ql_torrent* tor) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    unlink(ql_fastResumeFileName(tor, true).c_str());
}
