// What a DHT node keeps for others: the peers announced to it per info hash, with their
// expiry and caps, and the rotating secret behind the tokens that announce_peer must bring
// back. Pure logic on a caller's clock (`now` in milliseconds, never going back).
//
// Tokens are bound to the asker's IPv4 address (not its port) and stay valid for one
// rotation after the one that made them: QL_DHT_TOKEN_ROTATE_MSEC to twice that.
#pragma once

#include <cstdint>
#include <string>

// How long an announced peer is kept.
constexpr int64_t QL_DHT_PEER_TTL_MSEC = 30 * 60 * 1000;
// The caller rotates the token secret this often.
constexpr int64_t QL_DHT_TOKEN_ROTATE_MSEC = 5 * 60 * 1000;
// Peers kept per info hash (one per IPv4 address: a new port replaces the old), and info hashes
// kept: beyond them the oldest peer, or the info hash announced least recently, makes way.
constexpr int QL_DHT_MAX_PEERS_PER_HASH = 150;
constexpr int QL_DHT_MAX_HASHES = 2000;
// Peers in one get_peers answer: 50 compact values keep the answer under 1 KB.
constexpr int QL_DHT_MAX_VALUES_PER_ANSWER = 50;
// The length of our tokens.
constexpr size_t QL_DHT_TOKEN_LEN = 8;

struct ql_dhtStore;

// An empty store with a fresh random secret. The caller frees it with ql_dhtStoreFree. Any
// thread, one store at a time.
ql_dhtStore* ql_dhtStoreNew() noexcept;
void ql_dhtStoreFree(ql_dhtStore* store) noexcept;

// The token for `ip` (network order) under the current secret.
std::string ql_dhtStoreToken(const ql_dhtStore* store, uint32_t ip) noexcept;
// Whether `token` was given to `ip` under the current or the previous secret.
bool ql_dhtStoreCheckToken(const ql_dhtStore* store, uint32_t ip, const std::string& token) noexcept;
// A new secret; the current one becomes the previous, the previous is forgotten.
void ql_dhtStoreRotate(ql_dhtStore* store) noexcept;

// Keeps peer ip:port (network order) for `infoHash` (20 bytes) until now +
// QL_DHT_PEER_TTL_MSEC.
void ql_dhtStoreAnnounce(ql_dhtStore* store, const uint8_t* infoHash, uint32_t ip, uint16_t port,
                         int64_t now) noexcept;
// Up to QL_DHT_MAX_VALUES_PER_ANSWER live peers of `infoHash` as concatenated 6-byte compact
// records, a random choice when there are more; empty when none.
std::string ql_dhtStorePeers(const ql_dhtStore* store, const uint8_t* infoHash, int64_t now) noexcept;
// Forgets peers past their time, and info hashes left without peers.
void ql_dhtStoreExpire(ql_dhtStore* store, int64_t now) noexcept;

// Counts, for status and tests.
int ql_dhtStorePeerCount(const ql_dhtStore* store) noexcept;
int ql_dhtStoreHashCount(const ql_dhtStore* store) noexcept;
