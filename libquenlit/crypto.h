// Message stream encryption of peer connections (Diffie-Hellman key agreement and the two RC4
// streams), plus SHA-1 over several buffers and the pseudo-random helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

// Bytes of the Diffie-Hellman prime, of a public value and of the shared secret.
constexpr int QL_KEY_LEN = 96;
// Keystream bytes dropped after each RC4 key set-up.
constexpr int QL_RC4_DISCARD = 1024;
constexpr int QL_SHA1_DIGEST_LEN = 20;

// The encryption state of one peer connection: the shared secret, the RC4 stream that
// deciphers what the peer sends and the one that enciphers what we send, and the
// torrent's info hash that both sides mix into the keys.
struct ql_crypto;

// Creates the state of one connection; `isIncoming` when the peer connected to us.
// `torrentHash` (20 bytes) may be null when it is not known yet. The first call creates
// the process-wide key pair that every connection shares. Returns null, with an error
// logged, if that key pair cannot be created. The caller frees the object with
// ql_cryptoFree. Event thread.
ql_crypto* ql_cryptoNew(const uint8_t* torrentHash, bool isIncoming) noexcept;

// Wipes and frees the object (null is ignored). Event thread.
void ql_cryptoFree(ql_crypto* crypto) noexcept;

// Sets the 20-byte info hash, or forgets it when `hash` is null. Event thread.
void ql_cryptoSetTorrentHash(ql_crypto* crypto, const uint8_t* hash) noexcept;

// The 20-byte info hash (all zero while unknown), owned by `crypto`. Event thread.
const uint8_t* ql_cryptoGetTorrentHash(const ql_crypto* crypto) noexcept;
bool ql_cryptoHasTorrentHash(const ql_crypto* crypto) noexcept;

// Our public value, big-endian and left-padded to QL_KEY_LEN bytes, owned by `crypto`;
// stores QL_KEY_LEN in *setme_len. Event thread.
const uint8_t* ql_cryptoGetMyPublicKey(const ql_crypto* crypto, int* setme_len) noexcept;

// Computes the shared secret from the peer's QL_KEY_LEN-byte big-endian public value and
// returns it (QL_KEY_LEN bytes, left-padded with zeros, owned by `crypto`). Returns null,
// leaving no secret set, when the value is unusable (0, 1, P-1 or not below P): the
// handshake must then fail. Event thread.
const uint8_t* ql_cryptoComputeSecret(ql_crypto* crypto, const uint8_t* peerPublicKey) noexcept;

// (Re)start the stream that deciphers the peer's bytes or enciphers ours, keyed from the
// shared secret and the info hash. Each call starts the stream afresh. Event thread.
void ql_cryptoDecryptInit(ql_crypto* crypto) noexcept;
void ql_cryptoEncryptInit(ql_crypto* crypto) noexcept;

// Run `len` bytes from `in` through the decrypt or encrypt stream into `out`; `in` and
// `out` may be the same buffer. Once the decrypt stream has carried a quarter megabyte,
// helper threads make its keystream ahead and deciphering mostly XORs. Event thread.
void ql_cryptoDecrypt(ql_crypto* crypto, size_t len, const void* in, void* out) noexcept;
void ql_cryptoEncrypt(ql_crypto* crypto, size_t len, const void* in, void* out) noexcept;

// The same, deciphering or enciphering `len` bytes of `buf` in place. Event thread.
void ql_cryptoDecryptInPlace(ql_crypto* crypto, size_t len, void* buf) noexcept;
void ql_cryptoEncryptInPlace(ql_crypto* crypto, size_t len, void* buf) noexcept;

// Writes into `digest` (QL_SHA1_DIGEST_LEN bytes) the SHA-1 of the concatenation of
// `parts`, e.g. ql_sha1(digest, {{secret, QL_KEY_LEN}, {hash, 20}}). Empty parts add
// nothing. Any thread.
void ql_sha1(uint8_t* digest, std::initializer_list<std::span<const uint8_t>> parts) noexcept;

// A random integer in 0 .. upperBound-1 (0 when upperBound < 1). Any thread.
int ql_cryptoRandInt(int upperBound) noexcept;

// Fills `len` bytes of `buf` with cryptographically strong random bytes. Any thread.
void ql_cryptoRandBuf(void* buf, size_t len) noexcept;
