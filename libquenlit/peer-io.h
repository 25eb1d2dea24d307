// One TCP connection to a peer on a libevent bufferevent: the owner's read-callback protocol,
// writes that remember which bytes are piece data, the per-direction bandwidth allowance, the
// byte accounting, and read and write helpers that encipher with the connection's RC4 streams.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct evbuffer;
struct ql_crypto;
struct ql_session;

// A connection to one peer. Everything about it happens on the session's event thread.
struct ql_peerIo;

// The connection's encryption, once the handshake has decided it (0 before).
constexpr int QL_PEER_ENCRYPTION_NONE = 1;
constexpr int QL_PEER_ENCRYPTION_RC4 = 2;

// What a read callback returns.
constexpr int QL_READ_NOW = 0;   // call me again at once if input remains
constexpr int QL_READ_MORE = 1;  // wait for more input
constexpr int QL_READ_ERR = 2;   // stop: the connection may already be freed and must not be touched

// Bytes that pass the socket are counted as bytes / QL_IO_OVERHEAD_FACTOR (rounded down), for
// the TCP/IP headers that go with them. Upload counts piece data only, download every byte.
constexpr double QL_IO_OVERHEAD_FACTOR = 0.94;

// The owner's callbacks. canRead reads from ql_peerIoGetReadBuffer and returns a QL_READ_
// value. didWrite gets the counted size of one write's share of the bytes just sent. gotError
// gets libevent's BEV_EVENT_ flags: a direction (0x01 reading, 0x02 writing) and EOF (0x10),
// error (0x20, errno tells which) or timeout (0x40). canRead runs with the session lock held.
using ql_canReadCB = int (*)(ql_peerIo* io, void* userData);
using ql_didWriteCB = void (*)(ql_peerIo* io, size_t bytesWritten, bool wasPieceData, void* userData);
using ql_gotErrorCB = void (*)(ql_peerIo* io, short what, void* userData);

// Wraps a connected or connecting socket to the peer at `addr`, `port` (network byte order)
// for the torrent with the 20-byte info hash `torrentHash`. The connection owns the socket
// from now on, also when null is returned (the socket is then closed). Returns null, with an
// error logged, when the connection's encryption state cannot be made. Both directions start
// unlimited, with an 8-second idle timeout. The caller frees it with ql_peerIoFree. Event thread.
ql_peerIo* ql_peerIoNewOutgoing(ql_session* session, const in_addr* addr, uint16_t port,
                                const uint8_t* torrentHash, int socket) noexcept;
// The same for a socket accepted from the peer, whose torrent is not known yet.
ql_peerIo* ql_peerIoNewIncoming(ql_session* session, const in_addr* addr, uint16_t port, int socket) noexcept;
// A socket of -1 makes a connection without one: it sends nothing, and receives only what
// ql_peerIoReceive hands it. Tests and fuzz targets feed a parser that way, with no socket
// and no turn of the event loop per input.

// Adds `len` bytes to the read buffer as if they had just come from the socket, and offers
// them to canRead at once, the download allowance counted as for a real read. Event thread.
void ql_peerIoReceive(ql_peerIo* io, const void* bytes, size_t len) noexcept;

// Clears the callbacks at once and destroys the connection (bufferevent, socket, crypto)
// on a later turn of the event loop, so a callback may free the connection it was called
// for. Null is ignored. Event thread, or any thread once the event loop has ended.
void ql_peerIoFree(ql_peerIo* io) noexcept;

// Opens a new TCP connection to the same peer in place of the current one. The callbacks,
// the crypto, the held-back output, the bandwidth and the encryption mode stay; whatever the
// old connection had buffered in either direction is dropped. Returns 0, or -1 when no new
// socket could be opened: the old connection is then disabled and unusable, and the caller
// ends it. Event thread.
int ql_peerIoReconnect(ql_peerIo* io) noexcept;

// Replaces the owner's callbacks (any may be null). If input is already buffered, it is
// offered to canRead at once, as if it had just arrived. Event thread.
void ql_peerIoSetCallbacks(ql_peerIo* io, ql_canReadCB canRead, ql_didWriteCB didWrite,
                           ql_gotErrorCB gotError, void* userData) noexcept;

// Stops reading for good, whatever the download allowance says: for a connection the peer
// has failed, so that nothing more it sends is taken in while the connection waits to be
// freed. Event thread.
void ql_peerIoStopReading(ql_peerIo* io) noexcept;

// Pauses reading from the socket, or resumes it under the download allowance; what is
// already buffered is still offered to canRead. For a receiver that cannot keep up (the
// disk), unlike ql_peerIoStopReading. Event thread.
void ql_peerIoSetReadingPaused(ql_peerIo* io, bool paused) noexcept;

// The buffer of received bytes not yet consumed, owned by the connection. Event thread.
evbuffer* ql_peerIoGetReadBuffer(ql_peerIo* io) noexcept;

// Sets the idle timeout of both directions and enables writing and, as far as the download
// allowance lets, reading. Event thread.
void ql_peerIoSetTimeoutSecs(ql_peerIo* io, int secs) noexcept;

// QL_PEER_ENCRYPTION_NONE or QL_PEER_ENCRYPTION_RC4 (0 while undecided). Set on the event
// thread (the handshake sets it with the session lock held); read there or under the lock.
void ql_peerIoSetEncryption(ql_peerIo* io, int mode) noexcept;
int ql_peerIoGetEncryption(const ql_peerIo* io) noexcept;
bool ql_peerIoIsEncrypted(const ql_peerIo* io) noexcept;
// The connection's encryption state, owned by the connection. Event thread.
ql_crypto* ql_peerIoGetCrypto(ql_peerIo* io) noexcept;

ql_session* ql_peerIoGetSession(ql_peerIo* io) noexcept;
// The peer's address, owned by the connection; its port (network byte order) goes to *port
// when port is not null.
const in_addr* ql_peerIoGetAddress(const ql_peerIo* io, uint16_t* port) noexcept;
bool ql_peerIoIsIncoming(const ql_peerIo* io) noexcept;
// Seconds since the connection was created.
int ql_peerIoGetAge(const ql_peerIo* io) noexcept;

// "a.b.c.d:port" (port in host order) in a buffer of the calling thread that the next call
// overwrites. Any thread.
const char* ql_peerIoAddrStr(const in_addr* addr, uint16_t port) noexcept;
const char* ql_peerIoGetAddrStr(const ql_peerIo* io) noexcept;

// The torrent's 20-byte info hash, kept by the connection's crypto (all zero while unknown).
const uint8_t* ql_peerIoGetTorrentHash(ql_peerIo* io) noexcept;
void ql_peerIoSetTorrentHash(ql_peerIo* io, const uint8_t* hash) noexcept;
bool ql_peerIoHasTorrentHash(const ql_peerIo* io) noexcept;

// The peer's 20-byte id; null forgets it. The getter returns null while it is unknown.
void ql_peerIoSetPeersId(ql_peerIo* io, const uint8_t* peerId) noexcept;
const uint8_t* ql_peerIoGetPeersId(const ql_peerIo* io) noexcept;

// Whether both sides announced the extension protocol.
void ql_peerIoEnableLTEP(ql_peerIo* io) noexcept;
bool ql_peerIoSupportsLTEP(const ql_peerIo* io) noexcept;
// Whether the peer's handshake said it runs a DHT node (it then takes our "port" message).
void ql_peerIoEnableDHT(ql_peerIo* io) noexcept;
bool ql_peerIoSupportsDHT(const ql_peerIo* io) noexcept;

// The bandwidth allowance of one direction (QL_UP or QL_DOWN) until the next call: at most
// bytesLeft more bytes of piece data are sent (upload) or bytes read (download), counted as
// above. The upload is held back in the connection until the allowance lets it go; a
// download allowance of 0 stops reading. Each call resets the direction's used count.
// Event thread.
void ql_peerIoSetBandwidth(ql_peerIo* io, int dir, size_t bytesLeft) noexcept;
void ql_peerIoSetBandwidthUnlimited(ql_peerIo* io, int dir) noexcept;
// Counted bytes of the direction since its allowance was last set.
size_t ql_peerIoGetBandwidthUsed(const ql_peerIo* io, int dir) noexcept;
// Whether the direction is unlimited, and the bytes its allowance still lets through.
bool ql_peerIoIsBandwidthUnlimited(const ql_peerIo* io, int dir) noexcept;
size_t ql_peerIoGetBandwidthLeft(const ql_peerIo* io, int dir) noexcept;
// Bytes written by the owner and not sent yet: those the upload allowance holds back plus
// those waiting for the socket. Event thread.
size_t ql_peerIoGetWriteBufferLength(const ql_peerIo* io) noexcept;

// Queues bytes for sending, in order, marked as piece data or protocol bytes. The bytes are
// sent as they are: encipher them first with the helpers below. WriteBuf empties `buf`.
// Event thread.
void ql_peerIoWrite(ql_peerIo* io, const void* bytes, size_t len, bool isPieceData) noexcept;
void ql_peerIoWriteBuf(ql_peerIo* io, evbuffer* buf, bool isPieceData) noexcept;

// Message helpers on the owner's buffers, for a connection whose encryption is decided:
// appending enciphers with the connection's encrypt stream when it is RC4; the integers are
// written in network byte order. Event thread.
void ql_peerIoWriteBytes(ql_peerIo* io, evbuffer* outbuf, const void* bytes, size_t len) noexcept;
void ql_peerIoWriteUint8(ql_peerIo* io, evbuffer* outbuf, uint8_t value) noexcept;
void ql_peerIoWriteUint16(ql_peerIo* io, evbuffer* outbuf, uint16_t value) noexcept;
void ql_peerIoWriteUint32(ql_peerIo* io, evbuffer* outbuf, uint32_t value) noexcept;

// Removes `len` bytes (which must be buffered) from the front of `inbuf`, deciphered with
// the decrypt stream when the connection is RC4. Drain drops them, keeping the stream in
// step. Event thread.
void ql_peerIoReadBytes(ql_peerIo* io, evbuffer* inbuf, void* bytes, size_t len) noexcept;
void ql_peerIoReadUint16(ql_peerIo* io, evbuffer* inbuf, uint16_t* value) noexcept;
void ql_peerIoReadUint32(ql_peerIo* io, evbuffer* inbuf, uint32_t* value) noexcept;
void ql_peerIoDrain(ql_peerIo* io, evbuffer* inbuf, size_t len) noexcept;
