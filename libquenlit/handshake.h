// The BitTorrent handshake of a new peer connection, in both directions, with or without
// message stream encryption (MSE) before it: decides the connection's encryption, learns
// the peer's id and extension support and, for incoming connections, the torrent.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct ql_peerIo;

// A handshake in progress on one connection.
struct ql_handshake;

// MSE method bits, as offered in crypto_provide and chosen in crypto_select.
constexpr uint32_t QL_CRYPTO_PROVIDE_PLAINTEXT = 1;
constexpr uint32_t QL_CRYPTO_PROVIDE_CRYPTO = 2;

// What the handshake needs to know about the session and its torrents. The peer manager
// fills one in and keeps it alive as long as any handshake that uses it. The functions are
// called on the event thread with the session lock held, and get `user` back.
struct ql_handshakeMediator {
    void* user;
    // Our 20-byte peer id.
    const uint8_t* peerId;
    // Whether the session has a torrent with this 20-byte info hash.
    bool (*hasTorrent)(void* user, const uint8_t* infoHash);
    // Finds the torrent whose SHA-1 of "req2" followed by its info hash equals the 20-byte
    // `obfuscatedHash`: copies its info hash (20 bytes) to setmeInfoHash and its name (owned
    // by the torrent) to *setmeName and returns true, or returns false when there is none.
    bool (*findTorrentFromObfuscatedHash)(void* user, const uint8_t* obfuscatedHash, uint8_t* setmeInfoHash,
                                          const char** setmeName);
    // Whether an encrypted incoming connection from `addr` must be refused because the torrent
    // does not allow peer exchange and the address is already known as a seed of it.
    bool (*isRefusedSeed)(void* user, const uint8_t* infoHash, const in_addr* addr);
    // Whether our handshake for the torrent with this 20-byte info hash says that we run a
    // DHT node: never for a private torrent. Called on the event thread, with or without the
    // session lock.
    bool (*isDhtOffered)(void* user, const uint8_t* infoHash);
};

// Called once when the handshake ends. `peerId` is the peer's 20-byte id when isConnected,
// else null. Return true when the connection is kept (it then has new callbacks), false when
// it has been freed or will be. The handshake frees itself right after the call.
using ql_handshakeDoneCB = bool (*)(ql_handshake* hs, ql_peerIo* io, bool isConnected, const uint8_t* peerId,
                                    void* userData);

// Starts the handshake on a connection that has not been read from yet: makes both of its
// bandwidth directions unlimited, sets a 15-second idle timeout and takes over its callbacks;
// a handshake not through 15 seconds after its connection was opened fails.
// `encryptionMode` is the session's QL_ENCRYPTION_TOLERATED, _PREFERRED or _REQUIRED. An
// outgoing connection in tolerated mode starts in plaintext, in the other modes with MSE
// (retried once in plaintext on a new connection when that gets no usable answer, unless
// encryption is required); an incoming connection follows what the peer starts. Returns the
// handshake, which ends by calling doneCB, or by ql_handshakeAbort. Event thread.
ql_handshake* ql_handshakeNew(ql_peerIo* io, int encryptionMode, const ql_handshakeMediator* mediator,
                              ql_handshakeDoneCB doneCB, void* doneUserData) noexcept;

// Ends the handshake as failed: doneCB is called with isConnected false and the handshake is
// freed. Event thread, with the session lock held.
void ql_handshakeAbort(ql_handshake* hs) noexcept;

// The connection, and the peer's address with its port (network byte order) in *port when
// port is not null. Event thread.
ql_peerIo* ql_handshakeGetIo(ql_handshake* hs) noexcept;
const in_addr* ql_handshakeGetAddr(const ql_handshake* hs, uint16_t* port) noexcept;
