// The process-wide cache of open torrent-data files, the accounting of peer sockets
// against the global peer limit, and the event thread's command channel. Every function
// but ql_socketPair needs the cache that ql_fdInit makes.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// At most this many torrent files are open at once; the least recently checked-out idle
// one is closed to make room.
constexpr int QL_MAX_OPEN_FILES = 16;

// Creates the cache, allowing socketLimit sockets through ql_fdSocketCreate and
// ql_fdSocketAccept. Call once at start-up, before other threads use the cache.
void ql_fdInit(int socketLimit) noexcept;

// The socket limit (the session's global peer limit), as a 16-bit number. A lower limit
// closes nothing: it only refuses new sockets until enough are closed. Any thread.
void ql_fdSetPeerLimit(uint16_t limit) noexcept;
uint16_t ql_fdGetPeerLimit() noexcept;

// Closes every cached file, whether checked out or not, and frees the cache. Call at
// shutdown, once nothing uses the cache any more.
void ql_fdClose() noexcept;

// Checks out a descriptor for folder + "/" + filename; filename may name subfolders.
// With doWrite the descriptor is read-write and missing parent folders are made; a file
// that did not exist is created, at its full desiredSize when doPreallocate is set.
// Without doWrite it is read-only. The position is wherever the last user left it: seek
// (or use pread/pwrite) for every transfer. Nobody else gets the descriptor until it is
// checked in with ql_fdFileCheckin; the caller never closes it.
// While another thread holds the file, or every slot, this waits in 200 ms steps with the
// cache unlocked. Returns -1 with errno set on failure: ENOENT (no message) when the folder
// is missing, the open error (logged) when the file cannot be opened, EDEADLK when the
// caller itself holds the file or every slot (waiting could never end), EBUSY when another
// thread has held them for 30 seconds. Any thread.
int ql_fdFileCheckout(const char* folder, const char* filename, bool doWrite, bool doPreallocate,
                      uint64_t desiredSize) noexcept;

// Gives a checked-out descriptor back; closes it if ql_fdFileClose asked for that
// meanwhile. An unknown descriptor is ignored. Any thread.
void ql_fdFileCheckin(int fd) noexcept;

// Closes the cached descriptor of the file at `path` (folder + "/" + filename) now if it
// is idle, or at its check-in if it is checked out. Any thread.
void ql_fdFileClose(const char* path) noexcept;

// A new IPv4 TCP socket, counted against the limit. Returns -1 when the limit is reached
// (silently, errno EMFILE) or creation fails (logged). Close it with ql_fdSocketClose.
// Any thread.
int ql_fdSocketCreate() noexcept;

// Accepts a connection on `listening`, counted against the limit, and stores the peer's
// address and port in network byte order. Returns -1 when the limit is reached (silently,
// errno EMFILE) or accept fails (errno from accept, e.g. EAGAIN). Close the socket with
// ql_fdSocketClose. Any thread.
int ql_fdSocketAccept(int listening, in_addr* address, uint16_t* port) noexcept;

// Closes a socket from ql_fdSocketCreate or ql_fdSocketAccept and releases its place in the
// count. A negative socket is ignored. Any thread.
void ql_fdSocketClose(int socket) noexcept;

// Fills sockets[0] and sockets[1] with the two ends of a connected local stream channel,
// not counted against the socket limit. Returns 0, or -1 with errno set and nothing left
// open. The caller closes both. Any thread.
int ql_socketPair(int sockets[2]) noexcept;
