// The torrent that a handshake under test may find, and what the handshake reported when
// it ended.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "libquenlit/handshake.h"

namespace quenlit_test {

class HandshakeSwarm {
  public:
    // One torrent, with this 20-byte info hash; we present the 20-byte `ourPeerId`.
    HandshakeSwarm(const std::vector<uint8_t>& infoHash, const uint8_t* ourPeerId);
    HandshakeSwarm(const HandshakeSwarm&) = delete;
    HandshakeSwarm& operator=(const HandshakeSwarm&) = delete;

    // Starts a handshake on `io` that reports here. Event thread.
    void start(ql_peerIo* io, int encryptionMode);
    // Ends the handshake if it is still running and frees a connection that it kept.
    // Event thread.
    void close();

    // How many times the handshake has ended (it must be once); any thread.
    int doneCalls();

    const std::vector<uint8_t> infoHash;
    const std::vector<uint8_t> ourPeerId;
    // Whether the swarm turns incoming encrypted peers away as known seeds.
    bool refuseSeed = false;
    // Whether our handshake says that we run a DHT node.
    bool offerDht = false;

    // What the done callback was told and saw of the connection; read once doneCalls() > 0.
    bool isConnected = false;
    std::vector<uint8_t> peerId;
    int encryption = 0;
    bool supportsLtep = false;
    bool supportsDht = false;

  private:
    static bool done(ql_handshake* hs, ql_peerIo* io, bool isConnected, const uint8_t* peerId, void* user);

    ql_handshakeMediator mediator_{};
    std::mutex mutex_;
    int doneCalls_ = 0;
    ql_handshake* running_ = nullptr;
    // A connected peer's connection stays open until close(), so that what we sent last
    // still reaches the peer.
    ql_peerIo* kept_ = nullptr;
};

}  // namespace quenlit_test
