#include "libquenlit/saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "libquenlit/utils.h"

namespace {

int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        text.remove_prefix(size_t(n));
    }
    return 0;
}

// Whether `filename` holds exactly `text` already.
bool holds(const char* filename, std::string_view text) {
    std::vector<uint8_t> current;
    return ql_loadFile(filename, current) && current.size() == text.size() &&
           std::equal(current.begin(), current.end(), text.begin(),
                      [](uint8_t a, char b) { return a == uint8_t(b); });
}

// A new file next to the one it is to replace, written and not yet flushed.
struct TempFile {
    const char* target;
    std::string name;
    int fd = -1;
};

// Creates the new file and writes `text` into it. Returns 0, or the errno value with the
// failure logged and nothing left behind.
int writeTemp(TempFile* temp, std::string_view text) {
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100 && temp->fd < 0; ++attempt) {
        temp->name = ql_strdupPrintf("%s.tmp-%d-%u", temp->target, int(getpid()), serial++);
        temp->fd = open(temp->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temp->fd < 0 && errno != EEXIST) break;
    }
    if (temp->fd < 0) {
        const int err = errno;
        ql_err(nullptr, "Couldn't open \"%1$s\": %2$s", temp->target, ql_strerror(err));
        return err;
    }
    if (const int err = writeAll(temp->fd, text); err != 0) {
        close(temp->fd);
        unlink(temp->name.c_str());
        ql_err(nullptr, "Couldn't save file \"%1$s\": %2$s", temp->target, ql_strerror(err));
        return err;
    }
    return 0;
}

// Closes the flushed (`flushErr` 0) new file and renames it over its target; otherwise
// deletes it. Returns 0, or the errno value with the failure logged.
int finishTemp(TempFile* temp, int flushErr) {
    int err = flushErr;
    if (close(temp->fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp->name.c_str(), temp->target) != 0) err = errno;
    if (err != 0) {
        unlink(temp->name.c_str());
        ql_err(nullptr, "Couldn't save file \"%1$s\": %2$s", temp->target, ql_strerror(err));
        return err;
    }
    ql_dbg(nullptr, "ql_bencSaveFile saved \"%s\"", temp->target);
    return 0;
}

int fsyncErr(int fd) {
    return fsync(fd) == 0 ? 0 : errno;
}

// What is to become of one file: a text to hold, or nothing (deleted).
using Change = std::optional<std::string>;
using Changes = std::unordered_map<std::string, Change>;

}  // namespace

int ql_saveFile(const char* filename, std::string_view text) noexcept {
    if (holds(filename, text)) return 0;
    TempFile temp{filename, {}};
    if (const int err = writeTemp(&temp, text); err != 0) return err;
    return finishTemp(&temp, fsyncErr(temp.fd));
}

struct ql_saver {
    std::mutex mutex;
    std::condition_variable wake;      // changes handed in, or the saver is being freed
    std::condition_variable finished;  // a batch is on disk
    Changes pending;                   // handed in and not yet taken by the thread
    // The batch the thread is writing. Only the thread changes it, with the mutex held; it
    // reads it without the mutex while it writes.
    Changes writing;
    uint64_t handedIn = 0;  // changes handed in so far
    uint64_t done = 0;      // changes on disk (or failed) so far
    bool isStopping = false;
    std::thread thread;
};

namespace {

// The fewest new files of one file system that its one flush is for; fewer are flushed one
// by one.
constexpr size_t SYNCFS_MIN_FILES = 8;

// Writes one batch: every new file first, then one flush per file system for all of them (a
// few files are flushed one by one), then the renames; deletions in between.
void writeBatch(const Changes& batch) {
    std::vector<TempFile> temps;
    for (const auto& [filename, text] : batch) {
        if (!text) {
            unlink(filename.c_str());
            continue;
        }
        if (holds(filename.c_str(), *text)) continue;
        TempFile temp{filename.c_str(), {}};
        if (writeTemp(&temp, *text) == 0) temps.push_back(std::move(temp));
    }

    std::map<dev_t, std::vector<TempFile*>> byDevice;
    for (TempFile& temp : temps) {
        struct stat sb;
        byDevice[fstat(temp.fd, &sb) == 0 ? sb.st_dev : dev_t(0)].push_back(&temp);
    }
    std::unordered_map<const TempFile*, int> flushErrs;
    for (const auto& [device, files] : byDevice) {
        // One flush of the whole file system costs about what one file's does, but it also
        // flushes whatever else waits for that disk: it is for the bursts of many files. Should
        // it fail (or the device be unknown), each file is flushed on its own.
        const bool flushedAll =
            files.size() >= SYNCFS_MIN_FILES && device != 0 && syncfs(files.front()->fd) == 0;
        for (const TempFile* temp : files)
            flushErrs[temp] = flushedAll ? 0 : fsyncErr(temp->fd);
    }
    for (TempFile& temp : temps)
        finishTemp(&temp, flushErrs[&temp]);
}

void saverThread(ql_saver* saver) {
    std::unique_lock lock(saver->mutex);
    for (;;) {
        saver->wake.wait(lock, [saver] { return !saver->pending.empty() || saver->isStopping; });
        if (saver->pending.empty()) return;
        saver->writing.swap(saver->pending);
        const uint64_t upTo = saver->handedIn;
        lock.unlock();
        writeBatch(saver->writing);
        lock.lock();
        saver->writing.clear();
        saver->done = upTo;
        saver->finished.notify_all();
    }
}

void handIn(ql_saver* saver, const std::string& filename, Change change) {
    std::lock_guard lock(saver->mutex);
    saver->pending.insert_or_assign(filename, std::move(change));
    ++saver->handedIn;
    saver->wake.notify_one();
}

}  // namespace

ql_saver* ql_saverNew() noexcept {
    auto* saver = new ql_saver;
    try {
        saver->thread = std::thread(saverThread, saver);
    } catch (const std::system_error& e) {
        ql_err(nullptr, "Couldn't start the thread that saves files: %s", ql_strerror(e.code().value()));
        delete saver;
        return nullptr;
    }
    return saver;
}

void ql_saverFree(ql_saver* saver) noexcept {
    if (saver == nullptr) return;
    {
        std::lock_guard lock(saver->mutex);
        saver->isStopping = true;
        saver->wake.notify_one();
    }
    saver->thread.join();
    delete saver;
}

void ql_saverPut(ql_saver* saver, const std::string& filename, std::string text) noexcept {
    if (saver == nullptr)
        ql_saveFile(filename.c_str(), text);
    else
        handIn(saver, filename, std::move(text));
}

void ql_saverRemove(ql_saver* saver, const std::string& filename) noexcept {
    if (saver == nullptr)
        unlink(filename.c_str());
    else
        handIn(saver, filename, std::nullopt);
}

bool ql_saverLoad(ql_saver* saver, const char* filename, std::vector<uint8_t>& contents) noexcept {
    if (saver != nullptr) {
        std::lock_guard lock(saver->mutex);
        for (const Changes* changes : {&saver->pending, &saver->writing}) {
            const auto found = changes->find(filename);
            if (found == changes->end()) continue;
            if (!found->second) {
                contents.clear();
                errno = ENOENT;
                return false;
            }
            contents.assign(found->second->begin(), found->second->end());
            return true;
        }
    }
    // Nothing is waiting for this file: the disk holds its latest text (a put that comes
    // meanwhile may or may not be seen, as if it came before or after this call).
    return ql_loadFile(filename, contents);
}

void ql_saverFlush(ql_saver* saver) noexcept {
    if (saver == nullptr) return;
    std::unique_lock lock(saver->mutex);
    const uint64_t target = saver->handedIn;
    saver->finished.wait(lock, [saver, target] { return saver->done >= target; });
}
