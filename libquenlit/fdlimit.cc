#include "libquenlit/fdlimit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "libquenlit/platform.h"
#include "libquenlit/utils.h"

static_assert(sizeof(off_t) == 8, "torrent files need 64-bit offsets");

namespace {

struct Slot {
    bool isCheckedOut = false;
    bool isWritable = false;
    bool closeWhenDone = false;
    // The whole path: a shortened one could make two files share a descriptor.
    std::string filename;
    int fd = -1;
    // Orders the checkouts; a counter rather than the clock, so that two checkouts within
    // the same millisecond still say which came last.
    uint64_t lastCheckout = 0;
    std::thread::id holder;  // who has it checked out
};

// The longest a waiter sleeps before it looks again; a check-in wakes it at once.
constexpr auto kWaitStep = std::chrono::milliseconds(200);
// No checkout legitimately keeps a file for long (it spans one read or write), so a wait
// this long means the holder is stuck; the waiter may hold the session lock and must not
// stall the whole session behind it.
constexpr auto kWaitLimit = std::chrono::seconds(30);

}  // namespace

struct ql_fdCache {
    int socketCount = 0;
    int socketLimit = 0;
    ql_lock* lock = ql_lockNew();
    // Signalled at every check-in. The disk worker and the event thread check out the same
    // files while a torrent downloads and seeds; a waiter that slept out a whole step would
    // hold up the other side, and the event thread with it, for that long.
    std::condition_variable_any checkedIn;
    std::array<Slot, QL_MAX_OPEN_FILES> slots;
    uint64_t checkouts = 0;

    ~ql_fdCache() { ql_lockFree(lock); }
};

static int slotNumber(const ql_fdCache* cache, const Slot* slot) {
    return static_cast<int>(slot - cache->slots.data());
}

static void closeSlot(Slot& slot) {
    close(slot.fd);
    slot.fd = -1;
    slot.isCheckedOut = false;
    slot.isWritable = false;
    slot.closeWhenDone = false;
    slot.filename.clear();
}

// Creates a missing file at its full size. Returns the read-write descriptor, or -1 when
// the file exists (perhaps since the caller looked) or cannot be created; the caller then
// opens it the ordinary way.
static int createPreallocated(const std::string& path, uint64_t size) {
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return -1;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    const auto length = static_cast<off_t>(size);
    int err = length > 0 ? posix_fallocate(fd, 0, length) : 0;
    if (err == EOPNOTSUPP || err == EINVAL) err = ftruncate(fd, length) == 0 ? 0 : errno;
    if (err == 0) ql_inf(nullptr, "Preallocated file \"%s\"", path.c_str());
    return fd;
}

// Opens the file into an empty slot, setting *created when this made the file. Returns 0 or
// an errno value.
static int openIntoSlot(const ql_fdCache* cache, Slot& slot, const char* folder, const std::string& path,
                        bool doWrite, bool doPreallocate, uint64_t desiredSize, bool* created) {
    struct stat sb;
    if (stat(folder, &sb) != 0 || !S_ISDIR(sb.st_mode)) return ENOENT;
    if (doWrite && ql_mkdirp(ql_dirname(path).c_str()) != 0) return errno;

    const bool existed = stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
    int fd = -1;
    if (doWrite && !existed && doPreallocate) fd = createPreallocated(path, desiredSize);
    if (fd < 0)
        fd = doWrite ? open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)
                     : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // The caller reports it, with what the file was opened for.
        ql_dbg(nullptr, "Couldn't open \"%1$s\": %2$s", path.c_str(), ql_strerror(err));
        return err;
    }
    *created = doWrite && !existed;
    slot.fd = fd;
    slot.filename = path;
    slot.isWritable = doWrite;
    ql_dbgTrace(nullptr, "opened '%s' in slot %d, doWrite %c", path.c_str(), slotNumber(cache, &slot),
                doWrite ? 'y' : 'n');
    return 0;
}

// The cache's lock as the condition variable takes it.
struct CacheLock {
    ql_lock* held;
    void lock() { ql_lockLock(held); }
    void unlock() { ql_lockUnlock(held); }
};

// Waits with the cache unlocked until a check-in, or one step. Returns 0, or the error that
// ends the wait.
static int waitForCheckin(ql_fdCache* cache, std::chrono::steady_clock::time_point started) {
    if (std::chrono::steady_clock::now() - started >= kWaitLimit) return EBUSY;
    CacheLock lock{cache->lock};
    cache->checkedIn.wait_for(lock, kWaitStep);
    return 0;
}

// The first empty slot, else the least recently checked-out idle one (the lower number on
// a tie), else null: every slot is checked out.
static Slot* findFreeSlot(ql_fdCache* cache) {
    Slot* oldest = nullptr;
    for (Slot& slot : cache->slots) {
        if (slot.fd < 0) {
            ql_dbgTrace(nullptr, "found an empty slot in %d", slotNumber(cache, &slot));
            return &slot;
        }
        if (!slot.isCheckedOut && (oldest == nullptr || slot.lastCheckout < oldest->lastCheckout))
            oldest = &slot;
    }
    return oldest;
}

static bool allSlotsHeldBy(const ql_fdCache* cache, std::thread::id thread) {
    for (const Slot& slot : cache->slots)
        if (!slot.isCheckedOut || slot.holder != thread) return false;
    return true;
}

// Chooses the slot for `path` under the lock, waiting while the file or every slot is
// checked out. Returns the slot, or null with *err set.
static Slot* chooseSlot(ql_fdCache* cache, const std::string& path, bool doWrite, int* err) {
    const auto me = std::this_thread::get_id();
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        Slot* found = nullptr;
        for (Slot& slot : cache->slots)
            if (slot.fd >= 0 && slot.filename == path) found = &slot;

        if (found != nullptr && found->isCheckedOut) {
            ql_dbgTrace(nullptr, "found it!  it's open, but checked out.  waiting...");
            *err = found->holder == me ? EDEADLK : waitForCheckin(cache, started);
            if (*err != 0) return nullptr;
            continue;  // the slots may have changed meanwhile: look again
        }
        if (found != nullptr && (!doWrite || found->isWritable)) {
            ql_dbgTrace(nullptr, "found it!  it's ready for use!");
            return found;
        }
        if (found != nullptr) {
            ql_dbgTrace(nullptr, "found it!  it's open and available, but isn't writable. closing...");
            closeSlot(*found);
        }

        ql_dbgTrace(nullptr, "it's not already open.  looking for an open slot or an old file.");
        if (Slot* slot = findFreeSlot(cache); slot != nullptr) {
            if (slot->fd >= 0) {
                ql_dbgTrace(nullptr, "closing file '%s', slot #%d", slot->filename.c_str(),
                            slotNumber(cache, slot));
                closeSlot(*slot);
            }
            return slot;
        }
        ql_dbgTrace(nullptr, "everything's full!  waiting for someone else to finish something");
        *err = allSlotsHeldBy(cache, me) ? EDEADLK : waitForCheckin(cache, started);
        if (*err != 0) return nullptr;
    }
}

ql_fdCache* ql_fdCacheNew(int socketLimit) noexcept {
    auto* cache = new ql_fdCache;
    cache->socketLimit = socketLimit;
    ql_dbg(nullptr, "%d usable file descriptors", socketLimit);
    return cache;
}

void ql_fdSetPeerLimit(ql_fdCache* cache, uint16_t limit) noexcept {
    ql_lockGuard guard(cache->lock);
    cache->socketLimit = limit;
}

uint16_t ql_fdGetPeerLimit(const ql_fdCache* cache) noexcept {
    ql_lockGuard guard(cache->lock);
    return static_cast<uint16_t>(cache->socketLimit);
}

void ql_fdCacheFree(ql_fdCache* cache) noexcept {
    if (cache == nullptr) return;
    for (Slot& slot : cache->slots)
        if (slot.fd >= 0) closeSlot(slot);
    delete cache;
}

// Returns the descriptor, or -1 with *err set; errno is set by the caller once the lock
// is released.
static int checkout(ql_fdCache* cache, const char* folder, const char* filename, bool doWrite,
                    bool doPreallocate, uint64_t desiredSize, bool* created, int* err) {
    const std::string path = ql_buildPath({folder, filename});
    ql_dbgTrace(nullptr, "looking for file '%s', writable %c", path.c_str(), doWrite ? 'y' : 'n');

    ql_lockGuard guard(cache->lock);
    Slot* slot = chooseSlot(cache, path, doWrite, err);
    if (slot == nullptr) return -1;
    if (slot->fd < 0) {
        *err = openIntoSlot(cache, *slot, folder, path, doWrite, doPreallocate, desiredSize, created);
        if (*err != 0) return -1;
    }
    ql_dbgTrace(nullptr, "checking out '%s' in slot %d", path.c_str(), slotNumber(cache, slot));
    slot->closeWhenDone = false;
    slot->isCheckedOut = true;
    slot->holder = std::this_thread::get_id();
    slot->lastCheckout = ++cache->checkouts;
    return slot->fd;
}

int ql_fdFileCheckout(ql_fdCache* cache, const char* folder, const char* filename, bool doWrite,
                      bool doPreallocate, uint64_t desiredSize, bool* created) noexcept {
    int err = 0;
    bool made = false;
    const int fd = checkout(cache, folder, filename, doWrite, doPreallocate, desiredSize, &made, &err);
    if (created != nullptr) *created = made;
    if (fd < 0) errno = err;
    return fd;
}

void ql_fdFileCheckin(ql_fdCache* cache, int fd) noexcept {
    if (fd < 0) return;
    ql_lockGuard guard(cache->lock);
    for (Slot& slot : cache->slots) {
        if (slot.fd != fd) continue;
        ql_dbgTrace(nullptr, "releasing file '%s' in slot #%d", slot.filename.c_str(),
                    slotNumber(cache, &slot));
        slot.isCheckedOut = false;
        if (slot.closeWhenDone) closeSlot(slot);
        cache->checkedIn.notify_all();
        return;
    }
}

void ql_fdFileClose(ql_fdCache* cache, const char* path) noexcept {
    ql_lockGuard guard(cache->lock);
    for (Slot& slot : cache->slots) {
        if (slot.fd < 0 || slot.filename != path) continue;
        ql_dbgTrace(nullptr, "ql_fdFileClose closing '%s'", path);
        if (slot.isCheckedOut) {
            ql_dbgTrace(nullptr, "flagging file '%s', slot #%d to be closed when checked in", path,
                        slotNumber(cache, &slot));
            slot.closeWhenDone = true;
        } else {
            ql_dbgTrace(nullptr, "not checked out, so closing it now... '%s'", path);
            closeSlot(slot);
        }
    }
}

// Whether one more socket fits under the limit; sets errno when it does not.
static bool socketFits(const ql_fdCache* cache) {
    if (cache->socketCount < cache->socketLimit) return true;
    errno = EMFILE;
    return false;
}

int ql_fdSocketCreate(ql_fdCache* cache) noexcept {
    ql_lockGuard guard(cache->lock);
    if (!socketFits(cache)) return -1;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        const int err = errno;
        ql_err(nullptr, "Couldn't create socket: %s", ql_strerror(err));
        errno = err;
        return -1;
    }
    ++cache->socketCount;
    return s;
}

int ql_fdSocketAccept(ql_fdCache* cache, int listening, in_addr* address, uint16_t* port) noexcept {
    ql_lockGuard guard(cache->lock);
    if (!socketFits(cache)) return -1;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int s = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (s < 0) return -1;
    ++cache->socketCount;
    *address = peer.sin_addr;
    *port = peer.sin_port;
    return s;
}

void ql_fdSocketClose(ql_fdCache* cache, int socket) noexcept {
    if (socket < 0) return;
    ql_lockGuard guard(cache->lock);
    close(socket);
    --cache->socketCount;
}

// A Unix-domain pair rather than a loopback TCP connection: a listener on 127.0.0.1
// could be reached first by another local process, which could then feed the event
// thread function pointers.
int ql_socketPair(int sockets[2]) noexcept {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
}
