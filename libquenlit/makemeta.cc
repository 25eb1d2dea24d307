#include "libquenlit/makemeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <openssl/evp.h>

#include "libquenlit/bencode.h"
#include "libquenlit/metainfo.h"
#include "libquenlit/platform.h"
#include "libquenlit/utils.h"

namespace {

constexpr uint32_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

struct Collector {
    std::vector<ql_makemetaFile> files;
    std::set<std::pair<dev_t, ino_t>> visitedFolders;
};

void collect(Collector& out, const std::string& path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        ql_err(nullptr, "Torrent Creator is skipping file \"%s\": %s", path.c_str(), ql_strerror(errno));
        return;
    }
    if (S_ISDIR(sb.st_mode)) {
        // A symbolic link back to a parent would otherwise make the walk endless.
        if (!out.visitedFolders.insert({sb.st_dev, sb.st_ino}).second) return;
        ql_dir* dir = ql_opendir(path.c_str());
        if (dir == nullptr) {
            ql_err(nullptr, "Torrent Creator is skipping file \"%s\": %s", path.c_str(), ql_strerror(errno));
            return;
        }
        std::vector<std::string> names;
        while (const char* name = ql_readdir(dir))
            if (name[0] != '.') names.emplace_back(name);
        ql_closedir(dir);
        for (const auto& name : names)
            collect(out, ql_buildPath({path, name}));
    } else if (S_ISREG(sb.st_mode) && sb.st_size > 0) {
        out.files.push_back({path, uint64_t(sb.st_size)});
    }
}

// The path the files are collected under: top with a leading "./" left out, as the
// collected file names have it.
std::string collectionRoot(const std::string& top) {
    std::string root = ql_buildPath({ql_dirname(top), ql_basename(top)});
    return root.rfind("./", 0) == 0 ? root.substr(2) : root;
}

// Hashes the files as one stream in pieces. Returns the digests, or sets the builder's
// result to an error and returns what it has.
std::string hashPieces(ql_makemeta* b) {
    std::string digests;
    digests.reserve(size_t(b->pieceCount) * 20);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    // Large sequential reads keep the hashing bound by SHA-1, not by system calls.
    std::vector<uint8_t> buffer(size_t(std::max<uint64_t>(b->pieceSize, 4 * MiB)));
    uint64_t inPiece = 0;

    auto finishPiece = [&] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
        digests.append(reinterpret_cast<char*>(digest), 20);
        EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
        inPiece = 0;
        if (b->abortFlag) {
            b->result = QL_MAKEMETA_CANCELLED;
            return false;
        }
        ++b->pieceIndex;
        return true;
    };
    auto readError = [&](const std::string& file, int err) {
        b->errfile = file.substr(0, 2047);
        b->myErrno = err;
        b->result = QL_MAKEMETA_IO_READ;
    };

    for (const auto& file : b->files) {
        int fd = open(file.filename.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            readError(file.filename, errno);
            return digests;
        }
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        uint64_t left = file.size;
        while (left > 0) {
            size_t want = size_t(std::min<uint64_t>(left, buffer.size()));
            ssize_t got = read(fd, buffer.data(), want);
            if (got <= 0) {
                // A file that shrank since it was listed would shift every later piece.
                readError(file.filename, got < 0 ? errno : EIO);
                close(fd);
                return digests;
            }
            left -= uint64_t(got);
            const uint8_t* p = buffer.data();
            size_t n = size_t(got);
            while (n > 0) {
                size_t take = size_t(std::min<uint64_t>(n, b->pieceSize - inPiece));
                EVP_DigestUpdate(ctx.get(), p, take);
                p += take;
                n -= take;
                inPiece += take;
                if (inPiece == b->pieceSize && !finishPiece()) {
                    close(fd);
                    return digests;
                }
            }
        }
        close(fd);
    }
    if (inPiece > 0) finishPiece();
    return digests;
}

void build(ql_makemeta* b) {
    for (const auto& tracker : b->trackers)
        if (!ql_metainfoIsUsableAnnounceURL(tracker.announce)) b->result = QL_MAKEMETA_URL;

    ql_benc top{};
    if (b->result == QL_MAKEMETA_OK) {
        ql_bencInitDict(&top, 6);
        if (b->trackers.size() > 1) {
            ql_benc* tiers = ql_bencDictAddList(&top, "announce-list", 0);
            ql_benc* tier = nullptr;
            int previous = 0;
            for (size_t i = 0; i < b->trackers.size(); ++i) {
                if (tier == nullptr || b->trackers[i].tier != previous) tier = ql_bencListAddList(tiers, 0);
                previous = b->trackers[i].tier;
                ql_bencListAddStr(tier, b->trackers[i].announce.c_str());
            }
        }
        if (!b->trackers.empty()) ql_bencDictAddStr(&top, "announce", b->trackers[0].announce.c_str());
    }
    if (b->result == QL_MAKEMETA_OK && !b->abortFlag) {
        if (!b->comment.empty()) ql_bencDictAddStr(&top, "comment", b->comment.c_str());
        ql_bencDictAddStr(&top, "created by", "Quenlit/1.40+ (7132)");
        ql_bencDictAddInt(&top, "creation date", int64_t(time(nullptr)));
        ql_bencDictAddStr(&top, "encoding", "UTF-8");
        ql_benc* info = ql_bencDictAddDict(&top, "info", 5);
        if (b->isSingleFile) {
            ql_bencDictAddInt(info, "length", int64_t(b->files.empty() ? 0 : b->files[0].size));
        } else {
            ql_benc* files = ql_bencDictAddList(info, "files", int(b->files.size()));
            const std::string root = collectionRoot(b->top);
            for (const auto& file : b->files) {
                ql_benc* entry = ql_bencListAddDict(files, 2);
                ql_bencDictAddInt(entry, "length", int64_t(file.size));
                ql_benc* path = ql_bencDictAddList(entry, "path", 0);
                std::string_view rest(file.filename);
                rest.remove_prefix(std::min(rest.size(), root.size() + 1));
                for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;
                     rest.remove_prefix(slash + 1))
                    ql_bencListAddStr(path, std::string(rest.substr(0, slash)).c_str());
                ql_bencListAddStr(path, std::string(rest).c_str());
            }
        }
        ql_bencDictAddStr(info, "name", ql_basename(b->top).c_str());
        ql_bencDictAddInt(info, "piece length", b->pieceSize);
        if (b->totalSize > 0) {
            std::string pieces = hashPieces(b);
            if (b->result == QL_MAKEMETA_OK)
                ql_bencInitStr(ql_bencDictAdd(info, "pieces"), pieces.data(), int(pieces.size()));
        }
        ql_bencDictAddInt(info, "private", b->isPrivate ? 1 : 0);
    }
    if (b->result == QL_MAKEMETA_OK && !b->abortFlag) {
        if (int err = ql_bencSaveFile(b->outputFile.c_str(), &top); err != 0) {
            b->myErrno = err;
            b->errfile = b->outputFile.substr(0, 2047);
            b->result = QL_MAKEMETA_IO_WRITE;
        }
    }
    ql_bencFree(&top);
    if (b->abortFlag) b->result = QL_MAKEMETA_CANCELLED;
    b->isDone = true;
}

std::mutex queueLock;
std::deque<ql_makemeta*> queue;
bool workerRunning = false;

void worker(void*) {
    for (;;) {
        ql_makemeta* next;
        {
            std::lock_guard guard(queueLock);
            if (queue.empty()) {
                workerRunning = false;
                return;
            }
            next = queue.front();
            queue.pop_front();
        }
        build(next);
    }
}

}  // namespace

uint32_t ql_makemetaPieceSize(uint64_t totalSize) noexcept {
    constexpr uint64_t GiB = 1024 * MiB;
    if (totalSize >= 2 * GiB) return 2 * MiB;
    if (totalSize >= GiB) return MiB;
    if (totalSize >= 512 * MiB) return 512 * KiB;
    if (totalSize >= 350 * MiB) return 256 * KiB;
    if (totalSize >= 150 * MiB) return 128 * KiB;
    if (totalSize >= 50 * MiB) return 64 * KiB;
    return 32 * KiB;
}

ql_makemeta* ql_makemetaNew(const char* topFile) noexcept {
    auto* b = new ql_makemeta;
    b->top = topFile;
    struct stat sb;
    b->isSingleFile = stat(topFile, &sb) != 0 || !S_ISDIR(sb.st_mode);
    Collector collector;
    collect(collector, collectionRoot(b->top));
    b->files = std::move(collector.files);
    std::sort(b->files.begin(), b->files.end(),
              [](const ql_makemetaFile& x, const ql_makemetaFile& y) { return x.filename < y.filename; });
    for (const auto& file : b->files)
        b->totalSize += file.size;
    b->pieceSize = ql_makemetaPieceSize(b->totalSize);
    b->pieceCount = uint32_t((b->totalSize + b->pieceSize - 1) / b->pieceSize);
    return b;
}

void ql_makemetaStart(ql_makemeta* b, const char* outputFile, const ql_trackerInfoTier* trackers,
                      int trackerCount, const char* comment, bool isPrivate) noexcept {
    b->trackers.assign(trackers, trackers + std::max(trackerCount, 0));
    b->comment = comment != nullptr ? comment : "";
    b->isPrivate = isPrivate;
    b->outputFile = outputFile != nullptr && *outputFile != '\0' ? outputFile : b->top + ".torrent";
    b->abortFlag = false;
    b->isDone = false;
    b->result = QL_MAKEMETA_OK;
    b->pieceIndex = 0;
    b->errfile.clear();
    b->myErrno = 0;
    std::lock_guard guard(queueLock);
    queue.push_front(b);
    if (!workerRunning) {
        workerRunning = ql_threadNew(worker, nullptr) != nullptr;
        if (!workerRunning) {
            // Without a worker nothing would ever build it: it fails now, and the next
            // builder tries to start the worker again.
            queue.pop_front();
            b->myErrno = errno;
            b->errfile = b->outputFile;
            b->result = QL_MAKEMETA_IO_WRITE;
            b->isDone = true;
        }
    }
}

void ql_makemetaFree(ql_makemeta* builder) noexcept {
    delete builder;
}
