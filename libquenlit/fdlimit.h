// A session's cache of open torrent-data files and the accounting of its peer sockets
// against its global peer limit, and the event thread's command channel. Each session owns
// one cache, so that sessions in one process neither share limits nor outlive each other's
// files; every function but ql_socketPair works on the cache it is given.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// At most this many torrent files are open at once; the least recently checked-out idle
// one is closed to make room.
constexpr int QL_MAX_OPEN_FILES = 16;

struct ql_fdCache;

// Creates a cache, allowing socketLimit sockets through ql_fdSocketCreate and
// ql_fdSocketAccept. Free it with ql_fdCacheFree. Any thread.
ql_fdCache* ql_fdCacheNew(int socketLimit) noexcept;

// The socket limit (the session's global peer limit), as a 16-bit number. A lower limit
// closes nothing: it only refuses new sockets until enough are closed. Any thread.
void ql_fdSetPeerLimit(ql_fdCache* cache, uint16_t limit) noexcept;
uint16_t ql_fdGetPeerLimit(const ql_fdCache* cache) noexcept;

// Closes every cached file, whether checked out or not, and frees the cache (null is
// ignored). Call once nothing uses the cache any more.
void ql_fdCacheFree(ql_fdCache* cache) noexcept;

// Checks out a descriptor for folder + "/" + filename; filename may name subfolders.
// With doWrite the descriptor is read-write and missing parent folders are made; a file
// that did not exist is created, at its full desiredSize when doPreallocate is set, and
// *created (unless null) says whether this checkout created it.
// Without doWrite it is read-only. The position is wherever the last user left it: seek
// (or use pread/pwrite) for every transfer. Nobody else gets the descriptor until it is
// checked in with ql_fdFileCheckin; the caller never closes it.
// While another thread holds the file, or every slot, this waits in 200 ms steps with the
// cache unlocked. Returns -1 with errno set on failure: ENOENT (no message) when the folder
// is missing, the open error (logged) when the file cannot be opened, EDEADLK when the
// caller itself holds the file or every slot (waiting could never end), EBUSY when another
// thread has held them for 30 seconds. Any thread.
int ql_fdFileCheckout(ql_fdCache* cache, const char* folder, const char* filename, bool doWrite,
                      bool doPreallocate, uint64_t desiredSize, bool* created) noexcept;

// Gives a checked-out descriptor back; closes it if ql_fdFileClose asked for that
// meanwhile. An unknown descriptor is ignored. Any thread.
void ql_fdFileCheckin(ql_fdCache* cache, int fd) noexcept;

// Closes the cached descriptor of the file at `path` (folder + "/" + filename) now if it
// is idle, or at its check-in if it is checked out. Any thread.
void ql_fdFileClose(ql_fdCache* cache, const char* path) noexcept;

// A new IPv4 TCP socket, counted against the limit. Returns -1 when the limit is reached
// (silently, errno EMFILE) or creation fails (logged). Close it with ql_fdSocketClose.
// Any thread.
int ql_fdSocketCreate(ql_fdCache* cache) noexcept;

// Accepts a connection on `listening`, counted against the limit, and stores the peer's
// address and port in network byte order. Returns -1 when the limit is reached (silently,
// errno EMFILE) or accept fails (errno from accept, e.g. EAGAIN). Close the socket with
// ql_fdSocketClose. Any thread.
int ql_fdSocketAccept(ql_fdCache* cache, int listening, in_addr* address, uint16_t* port) noexcept;

// Closes a socket from ql_fdSocketCreate or ql_fdSocketAccept and releases its place in the
// count. A negative socket is ignored. Any thread.
void ql_fdSocketClose(ql_fdCache* cache, int socket) noexcept;

// Fills sockets[0] and sockets[1] with the two ends of a connected local stream channel,
// not counted against the socket limit. Returns 0, or -1 with errno set and nothing left
// open. The caller closes both. Any thread.
int ql_socketPair(int sockets[2]) noexcept;
