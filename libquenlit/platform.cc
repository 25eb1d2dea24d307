#include "libquenlit/platform.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "libquenlit/utils.h"

struct ql_thread {
    ql_thread(void (*f)(void*), void* a) : func(f), arg(a) {}
    void (*func)(void*);
    void* arg;
    // Set by the thread itself before it runs func, so that func can already ask
    // ql_amInThread; other threads never equal it, whether or not it is set yet.
    std::atomic<std::thread::id> id;
};

ql_thread* ql_threadNew(void (*func)(void*), void* arg) noexcept {
    // Callers may ask ql_amInThread about a thread long after it ended, so its structure
    // is kept for the life of the process, where the leak checker can see it. The registry is
    // never destroyed: a detached thread may still be running while the process exits.
    static std::mutex registryLock;
    static auto* registry = new std::vector<std::unique_ptr<ql_thread>>;
    std::lock_guard guard(registryLock);
    try {
        registry->push_back(std::make_unique<ql_thread>(func, arg));
    } catch (const std::bad_alloc&) {
        ql_err(nullptr, "Couldn't start a thread: %s", ql_strerror(ENOMEM));
        errno = ENOMEM;
        return nullptr;
    }
    ql_thread* thread = registry->back().get();
    try {
        std::thread([thread] {
            thread->id = std::this_thread::get_id();
            thread->func(thread->arg);
        }).detach();
    } catch (const std::system_error& e) {
        registry->pop_back();
        ql_err(nullptr, "Couldn't start a thread: %s", ql_strerror(e.code().value()));
        errno = e.code().value();
        return nullptr;
    }
    return thread;
}

bool ql_amInThread(const ql_thread* thread) noexcept {
    return thread != nullptr && thread->id == std::this_thread::get_id();
}

struct ql_lock {
    std::recursive_mutex mutex;
    // The holder, cleared before the last unlock: only the holder itself ever finds its own
    // id here, so that the answer to "held by me?" never depends on a race.
    std::atomic<std::thread::id> owner;
    int depth = 0;  // the holder's
};

ql_lock* ql_lockNew() noexcept {
    return new ql_lock;
}

void ql_lockFree(ql_lock* lock) noexcept {
    delete lock;
}

void ql_lockLock(ql_lock* lock) noexcept {
    lock->mutex.lock();
    lock->owner = std::this_thread::get_id();
    ++lock->depth;
}

bool ql_lockTryLock(ql_lock* lock) noexcept {
    if (!lock->mutex.try_lock()) return false;
    lock->owner = std::this_thread::get_id();
    ++lock->depth;
    return true;
}

void ql_lockUnlock(ql_lock* lock) noexcept {
    if (--lock->depth == 0) lock->owner = std::thread::id();
    lock->mutex.unlock();
}

bool ql_lockIsHeldByMe(const ql_lock* lock) noexcept {
    return lock->owner == std::this_thread::get_id();
}

namespace {

std::string homeDir() {
    if (const char* home = getenv("HOME"); home != nullptr) return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "";
}

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

bool isFolder(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool isFile(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

void moveFiles(const std::string& oldDir, const std::string& newDir) {
    if (oldDir == newDir || !isFolder(oldDir) || !isFolder(newDir)) return;
    ql_dir* dir = ql_opendir(oldDir.c_str());
    if (dir == nullptr) return;
    int count = 0;
    while (const char* name = ql_readdir(dir)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string from = ql_buildPath({oldDir, name});
        std::string to = ql_buildPath({newDir, name});
        rename(from.c_str(), to.c_str());  // a file that cannot move stays where it was
        ++count;
    }
    ql_closedir(dir);
    if (count > 0)
        ql_inf(nullptr, "Migrated %1$d files from \"%2$s\" to \"%3$s\"", count, oldDir.c_str(),
               newDir.c_str());
}

}  // namespace

const char* ql_getHomeDir() noexcept {
    static const std::string home = homeDir();
    return home.c_str();
}

const char* ql_getAppDataDir() noexcept {
    static const std::string dir = envOr("XDG_CONFIG_HOME", ql_buildPath({ql_getHomeDir(), ".config"}));
    return dir.c_str();
}

const char* ql_getDefaultConfigDir() noexcept {
    static const std::string dir = envOr("QUENLIT_HOME", ql_buildPath({ql_getAppDataDir(), "quenlit"}));
    return dir.c_str();
}

const char* ql_getDefaultDownloadDir() noexcept {
    static const std::string dir = ql_buildPath({ql_getHomeDir(), "Downloads"});
    return dir.c_str();
}

ql_configFolders ql_setConfigDir(const char* folder) noexcept {
    ql_configFolders folders{folder, ql_buildPath({folder, "Resume"}), ql_buildPath({folder, "Torrents"})};
    ql_mkdirp(folders.resume.c_str());
    ql_mkdirp(folders.torrents.c_str());
    static bool migrated = false;
    if (!migrated) {
        migrated = true;
        std::string oldRoot = ql_buildPath({ql_getHomeDir(), ".quenlit"});
        moveFiles(ql_buildPath({oldRoot, "Torrents"}), folders.torrents);
        moveFiles(ql_buildPath({oldRoot, "Cache"}), folders.resume);
    }
    return folders;
}

std::string ql_getProgramDir() noexcept {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    return ql_dirname(std::string_view(path, size_t(n)));
}

const char* ql_getWebInterfaceDir() noexcept {
    static std::string found;
    if (!found.empty()) return found.c_str();
    if (const char* dir = getenv("PELLAM_HOME"); dir != nullptr) return (found = dir).c_str();
    if (const char* dir = getenv("QUENLIT_WEB_HOME"); dir != nullptr) return (found = dir).c_str();

    std::string home = ql_getHomeDir();
    std::vector<std::string> candidates;
    candidates.push_back(
        ql_buildPath({envOr("XDG_DATA_HOME", ql_buildPath({home, ".local", "share"})), "quenlit", "web"}));
    std::string dataDirs = envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    for (size_t pos = 0; pos <= dataDirs.size();) {
        size_t colon = dataDirs.find(':', pos);
        if (colon == std::string::npos) colon = dataDirs.size();
        if (colon > pos)
            candidates.push_back(ql_buildPath({dataDirs.substr(pos, colon - pos), "quenlit", "web"}));
        pos = colon + 1;
    }
    std::string programDir = ql_getProgramDir();
    candidates.push_back(ql_buildPath({programDir, "web"}));
    candidates.push_back(ql_buildPath({programDir, "..", "share", "quenlit", "web"}));

    for (const auto& candidate : candidates) {
        std::string probe = ql_buildPath({candidate, "javascript", "quenlit.js"});
        ql_inf(nullptr, "Searching for web interface file \"%s\"", probe.c_str());
        if (isFile(probe)) return (found = candidate).c_str();
    }
    return nullptr;
}

struct ql_dir {
    DIR* handle;
};

ql_dir* ql_opendir(const char* path) noexcept {
    if (path == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    if (*path == '\0') {
        errno = ENOTDIR;
        return nullptr;
    }
    DIR* handle = opendir(path);
    if (handle == nullptr) return nullptr;  // errno is ENOENT, ENOTDIR or ENOMEM
    auto* dir = new (std::nothrow) ql_dir{handle};
    if (dir == nullptr) {
        closedir(handle);
        errno = ENOMEM;
    }
    return dir;
}

const char* ql_readdir(ql_dir* dir) noexcept {
    errno = 0;
    const dirent* entry = readdir(dir->handle);
    return entry != nullptr ? entry->d_name : nullptr;
}

int ql_closedir(ql_dir* dir) noexcept {
    if (dir == nullptr) {
        errno = EFAULT;
        return -1;
    }
    closedir(dir->handle);
    delete dir;
    return 0;
}

void ql_gettimeofday(timeval* tv) noexcept {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
}

namespace {

bool readTracerPid() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0) return atoi(line.c_str() + 10) != 0;
    return false;
}

}  // namespace

bool ql_isDebuggerAttached() noexcept {
    // Every trace asks this, several times per block on the event thread and the disk
    // worker: read /proc at most once a second, from the coarse clock, and write the shared
    // second only when it changes, so that the threads do not bounce its cache line.
    static std::atomic<int64_t> checkedAt{-1};
    static std::atomic<bool> attached{false};
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (checkedAt.load(std::memory_order_relaxed) != now.tv_sec &&
        checkedAt.exchange(now.tv_sec) != now.tv_sec)
        attached = readTracerPid();
    return attached.load(std::memory_order_relaxed);
}

void* ql_mmap(int fd, size_t length) noexcept {
    void* block = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    return block == MAP_FAILED ? nullptr : block;
}

int ql_munmap(void* block, size_t length) noexcept {
    return munmap(block, length);
}
