#include "support/handshake-swarm.h"

#include <cstring>

#include "libquenlit/crypto.h"
#include "libquenlit/peer-io.h"
#include "libquenlit/session.h"

namespace quenlit_test {

namespace {
const char kTorrentName[] = "test torrent";
}

HandshakeSwarm::HandshakeSwarm(const std::vector<uint8_t>& hash, const uint8_t* ourId)
    : infoHash(hash), ourPeerId(ourId, ourId + 20) {
    mediator_.user = this;
    mediator_.peerId = ourPeerId.data();
    mediator_.hasTorrent = [](void* user, const uint8_t* hash) {
        return memcmp(hash, static_cast<HandshakeSwarm*>(user)->infoHash.data(), 20) == 0;
    };
    mediator_.findTorrentFromObfuscatedHash = [](void* user, const uint8_t* obfuscated, uint8_t* setmeHash,
                                                 const char** setmeName) {
        const auto* swarm = static_cast<HandshakeSwarm*>(user);
        uint8_t expected[QL_SHA1_DIGEST_LEN];
        ql_sha1(expected, {{reinterpret_cast<const uint8_t*>("req2"), 4}, {swarm->infoHash.data(), 20}});
        if (memcmp(expected, obfuscated, sizeof(expected)) != 0) return false;
        memcpy(setmeHash, swarm->infoHash.data(), 20);
        *setmeName = kTorrentName;
        return true;
    };
    mediator_.isRefusedSeed = [](void* user, const uint8_t*, const in_addr*) {
        return static_cast<HandshakeSwarm*>(user)->refuseSeed;
    };
    mediator_.isDhtOffered = [](void* user, const uint8_t*) {
        return static_cast<HandshakeSwarm*>(user)->offerDht;
    };
}

void HandshakeSwarm::start(ql_peerIo* io, int encryptionMode) {
    running_ = ql_handshakeNew(io, encryptionMode, &mediator_, done, this);
}

void HandshakeSwarm::close() {
    if (running_ != nullptr) {
        ql_session* session = ql_peerIoGetSession(ql_handshakeGetIo(running_));
        ql_lockGuard guard(session->lock);
        ql_handshakeAbort(running_);
    }
    ql_peerIoFree(kept_);
    kept_ = nullptr;
}

int HandshakeSwarm::doneCalls() {
    std::lock_guard lock(mutex_);
    return doneCalls_;
}

bool HandshakeSwarm::done(ql_handshake*, ql_peerIo* io, bool isConnected, const uint8_t* peerId, void* user) {
    auto* swarm = static_cast<HandshakeSwarm*>(user);
    std::lock_guard lock(swarm->mutex_);
    swarm->running_ = nullptr;
    ++swarm->doneCalls_;
    swarm->isConnected = isConnected;
    swarm->peerId = peerId != nullptr ? std::vector<uint8_t>(peerId, peerId + 20) : std::vector<uint8_t>{};
    swarm->encryption = ql_peerIoGetEncryption(io);
    swarm->supportsLtep = ql_peerIoSupportsLTEP(io);
    swarm->supportsDht = ql_peerIoSupportsDHT(io);
    if (isConnected) {
        swarm->kept_ = io;
        return true;
    }
    // A refused peer is dropped at once, as the peer manager does.
    ql_peerIoFree(io);
    return false;
}

}  // namespace quenlit_test
