#include "libquenlit/dht-store.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "libquenlit/crypto.h"
#include "libquenlit/krpc.h"

namespace {

constexpr size_t SECRET_LEN = 20;

using Hash = std::array<uint8_t, QL_DHT_ID_LEN>;
using Secret = std::array<uint8_t, SECRET_LEN>;

struct Peer {
    uint32_t ip;
    uint16_t port;
    int64_t expires;
};

struct Swarm {
    std::vector<Peer> peers;
    int64_t lastAnnounce;
};

Secret freshSecret() {
    Secret s;
    ql_cryptoRandBuf(s.data(), s.size());
    return s;
}

std::string tokenOf(const Secret& secret, uint32_t ip) {
    uint8_t digest[QL_SHA1_DIGEST_LEN];
    ql_sha1(digest, {{secret.data(), secret.size()}, {reinterpret_cast<const uint8_t*>(&ip), sizeof ip}});
    return std::string(reinterpret_cast<const char*>(digest), QL_DHT_TOKEN_LEN);
}

bool sameToken(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Hash hashOf(const uint8_t* bytes) {
    Hash h;
    std::memcpy(h.data(), bytes, h.size());
    return h;
}

}  // namespace

struct ql_dhtStore {
    Secret current = freshSecret();
    Secret previous = freshSecret();
    std::map<Hash, Swarm> swarms;
    int peerCount = 0;
};

ql_dhtStore* ql_dhtStoreNew() noexcept {
    return new ql_dhtStore;
}

void ql_dhtStoreFree(ql_dhtStore* store) noexcept {
    delete store;
}

std::string ql_dhtStoreToken(const ql_dhtStore* store, uint32_t ip) noexcept {
    return tokenOf(store->current, ip);
}

bool ql_dhtStoreCheckToken(const ql_dhtStore* store, uint32_t ip, const std::string& token) noexcept {
    return sameToken(token, tokenOf(store->current, ip)) || sameToken(token, tokenOf(store->previous, ip));
}

void ql_dhtStoreRotate(ql_dhtStore* store) noexcept {
    store->previous = store->current;
    store->current = freshSecret();
}

void ql_dhtStoreAnnounce(ql_dhtStore* store, const uint8_t* infoHash, uint32_t ip, uint16_t port,
                         int64_t now) noexcept {
    const Hash hash = hashOf(infoHash);
    auto it = store->swarms.find(hash);
    if (it == store->swarms.end()) {
        if (int(store->swarms.size()) >= QL_DHT_MAX_HASHES) {
            auto oldest = std::min_element(
                store->swarms.begin(), store->swarms.end(),
                [](const auto& a, const auto& b) { return a.second.lastAnnounce < b.second.lastAnnounce; });
            store->peerCount -= int(oldest->second.peers.size());
            store->swarms.erase(oldest);
        }
        it = store->swarms.emplace(hash, Swarm{{}, now}).first;
    }
    Swarm& swarm = it->second;
    swarm.lastAnnounce = now;
    const Peer peer{ip, port, now + QL_DHT_PEER_TTL_MSEC};
    for (Peer& known : swarm.peers)
        if (known.ip == ip) {
            known = peer;
            return;
        }
    if (int(swarm.peers.size()) < QL_DHT_MAX_PEERS_PER_HASH) {
        swarm.peers.push_back(peer);
        ++store->peerCount;
        return;
    }
    *std::min_element(swarm.peers.begin(), swarm.peers.end(),
                      [](const Peer& a, const Peer& b) { return a.expires < b.expires; }) = peer;
}

std::string ql_dhtStorePeers(const ql_dhtStore* store, const uint8_t* infoHash, int64_t now) noexcept {
    auto it = store->swarms.find(hashOf(infoHash));
    if (it == store->swarms.end()) return {};
    std::vector<const Peer*> live;
    for (const Peer& peer : it->second.peers)
        if (peer.expires > now) live.push_back(&peer);
    // A random choice of the ones answered: the first `n` of a partial shuffle.
    const size_t n = std::min(live.size(), size_t(QL_DHT_MAX_VALUES_PER_ANSWER));
    for (size_t i = 0; i < n && live.size() > n; ++i)
        std::swap(live[i], live[i + size_t(ql_cryptoRandInt(int(live.size() - i)))]);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.append(reinterpret_cast<const char*>(&live[i]->ip), 4);
        out.append(reinterpret_cast<const char*>(&live[i]->port), 2);
    }
    return out;
}

void ql_dhtStoreExpire(ql_dhtStore* store, int64_t now) noexcept {
    for (auto it = store->swarms.begin(); it != store->swarms.end();) {
        store->peerCount -=
            int(std::erase_if(it->second.peers, [now](const Peer& p) { return p.expires <= now; }));
        it = it->second.peers.empty() ? store->swarms.erase(it) : std::next(it);
    }
}

int ql_dhtStorePeerCount(const ql_dhtStore* store) noexcept {
    return store->peerCount;
}

int ql_dhtStoreHashCount(const ql_dhtStore* store) noexcept {
    return int(store->swarms.size());
}
