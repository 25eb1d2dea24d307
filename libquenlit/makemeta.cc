#include "libquenlit/makemeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <openssl/evp.h>

#include "libquenlit/bencode.h"
#include "libquenlit/metainfo.h"
#include "libquenlit/platform.h"
#include "libquenlit/utils.h"

namespace {

constexpr uint32_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
// Most threads hashing one torrent's pieces: beyond this the disk or the memory bus, not
// SHA-1, sets the pace.
constexpr unsigned HASH_THREADS_MAX = 8;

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

// Reads `length` bytes at `offset` of the files taken as one stream. Returns 0, or the errno
// value with the file that failed in *failed; a file that ends early (it shrank since it was
// listed, which would shift every later piece) is EIO.
int readStream(const ql_makemeta* b, const std::vector<uint64_t>& starts, uint64_t offset, uint8_t* out,
               uint64_t length, std::string* failed) {
    size_t index = size_t(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
    while (length > 0) {
        const ql_makemetaFile& file = b->files[index];
        const uint64_t inFile = offset - starts[index];
        const uint64_t n = std::min(length, file.size - inFile);
        const int fd = open(file.filename.c_str(), O_RDONLY | O_CLOEXEC);
        int err = fd < 0 ? errno : 0;
        for (uint64_t done = 0; err == 0 && done < n;) {
            const ssize_t got = pread(fd, out + done, n - done, off_t(inFile + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) err = got < 0 ? errno : EIO;
            done += got > 0 ? uint64_t(got) : 0;
        }
        if (fd >= 0) close(fd);
        if (err != 0) {
            *failed = file.filename;
            return err;
        }
        out += n;
        offset += n;
        length -= n;
        ++index;
    }
    return 0;
}

// Hashes the files as one stream in pieces, on several threads, each taking the next piece
// not yet taken. Returns the digests, or sets the builder's result to an error.
std::string hashPieces(ql_makemeta* b) {
    std::vector<uint64_t> starts;
    uint64_t total = 0;
    for (const auto& file : b->files) {
        starts.push_back(total);
        total += file.size;
    }
    std::string digests(size_t(b->pieceCount) * 20, '\0');
    std::atomic<uint32_t> nextPiece{0};
    std::mutex failure;

    auto work = [&] {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::vector<uint8_t> buffer(b->pieceSize);
        for (uint32_t piece; (piece = nextPiece++) < b->pieceCount;) {
            if (b->abortFlag || b->result != QL_MAKEMETA_OK) return;
            const uint64_t offset = uint64_t(piece) * b->pieceSize;
            const uint64_t length = std::min<uint64_t>(b->pieceSize, total - offset);
            std::string failed;
            if (int err = readStream(b, starts, offset, buffer.data(), length, &failed); err != 0) {
                std::lock_guard guard(failure);
                if (b->result == QL_MAKEMETA_OK) {
                    b->errfile = failed.substr(0, 2047);
                    b->myErrno = err;
                    b->result = QL_MAKEMETA_IO_READ;
                }
                return;
            }
            EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
            EVP_DigestUpdate(ctx.get(), buffer.data(), length);
            EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&digests[size_t(piece) * 20]),
                               nullptr);
            ++b->pieceIndex;
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, HASH_THREADS_MAX);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < std::min<uint64_t>(threads, b->pieceCount); ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
    return digests;
}

// Wakes the callers waiting for a builder to finish. This and the queue below are never
// destroyed: the worker is never joined, and may still be telling of the last builder or
// looking at the queue while the process exits.
std::mutex& doneLock = *new std::mutex;
std::condition_variable& doneChanged = *new std::condition_variable;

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
    std::lock_guard guard(doneLock);
    b->isDone = true;
    doneChanged.notify_all();
}

std::mutex& queueLock = *new std::mutex;
std::deque<ql_makemeta*>& queue = *new std::deque<ql_makemeta*>;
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

bool ql_makemetaWait(const ql_makemeta* builder, int msec) noexcept {
    std::unique_lock lock(doneLock);
    return doneChanged.wait_for(lock, std::chrono::milliseconds(msec),
                                [builder] { return builder->isDone.load(); });
}

void ql_makemetaFree(ql_makemeta* builder) noexcept {
    delete builder;
}
