// Operating-system services: threads, recursive locks, the standard folders and their
// migration from the older layout, the web-interface search, folder listing, time,
// the debugger check and read-only file mappings.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <string>

// A thread that runs func(arg) once and ends. It is never joined.
struct ql_thread;
// Starts the thread; the returned structure stays valid until the process ends. Returns null,
// with "Couldn't start a thread: %s" logged and errno set, when the system refuses one.
ql_thread* ql_threadNew(void (*func)(void*), void* arg) noexcept;
// Whether the calling thread is `thread` (never a null one). Any thread.
bool ql_amInThread(const ql_thread* thread) noexcept;

// A recursive lock that knows which thread holds it.
struct ql_lock;
ql_lock* ql_lockNew() noexcept;
void ql_lockFree(ql_lock* lock) noexcept;
void ql_lockLock(ql_lock* lock) noexcept;
void ql_lockUnlock(ql_lock* lock) noexcept;
// Takes the lock unless another thread holds it; returns whether it did.
bool ql_lockTryLock(ql_lock* lock) noexcept;
// Whether the calling thread holds the lock. Any thread.
bool ql_lockIsHeldByMe(const ql_lock* lock) noexcept;

// Holds a ql_lock for the lifetime of the guard.
struct ql_lockGuard {
    explicit ql_lockGuard(ql_lock* lock) noexcept : lock_(lock) { ql_lockLock(lock_); }
    ~ql_lockGuard() { ql_lockUnlock(lock_); }
    ql_lockGuard(const ql_lockGuard&) = delete;
    ql_lockGuard& operator=(const ql_lockGuard&) = delete;

  private:
    ql_lock* lock_;
};

// The user's home folder: HOME, else the password database, else "".
const char* ql_getHomeDir() noexcept;
// The per-user application-data folder: $XDG_CONFIG_HOME, else ~/.config.
const char* ql_getAppDataDir() noexcept;
// QUENLIT_HOME if set, else the application-data folder + "quenlit".
const char* ql_getDefaultConfigDir() noexcept;
// The home folder + "Downloads" (not created).
const char* ql_getDefaultDownloadDir() noexcept;

// A session's folders below its configuration folder.
struct ql_configFolders {
    std::string config;
    std::string resume;    // config + "Resume"
    std::string torrents;  // config + "Torrents"
};
// Names the folders below `folder`, creates Resume and Torrents, and (once per process)
// moves the files of the older layout into them. Call during start-up, before other threads.
ql_configFolders ql_setConfigDir(const char* folder) noexcept;

// The folder of the browser interface's files, or null when none was found. The first
// success is cached.
const char* ql_getWebInterfaceDir() noexcept;

// Folder listing. ql_opendir returns null with errno EFAULT (null path), ENOTDIR (empty
// path or not a folder), ENOENT or ENOMEM. ql_readdir returns the next name ("." and ".."
// included) or null at the end with errno 0. ql_closedir returns 0, or -1 with EFAULT.
struct ql_dir;
ql_dir* ql_opendir(const char* path) noexcept;
const char* ql_readdir(ql_dir* dir) noexcept;
int ql_closedir(ql_dir* dir) noexcept;

// Seconds and microseconds since 1970 from the system clock.
void ql_gettimeofday(timeval* tv) noexcept;

// True when a debugger is attached to the process.
bool ql_isDebuggerAttached() noexcept;

// Maps the first `length` bytes of an open file read-only; null on failure.
// ql_munmap takes the same length back and returns 0 or -1.
void* ql_mmap(int fd, size_t length) noexcept;
int ql_munmap(void* block, size_t length) noexcept;

// The folder of the running program.
std::string ql_getProgramDir() noexcept;
