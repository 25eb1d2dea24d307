// The session's use of the distributed hash table (DHT): its node, on the peer port's UDP and
// kept in the configuration folder, started and stopped with the "dht-enabled" setting and
// bootstrapped from "dht-bootstrap"; the lookups and announces of the public torrents, whose
// peers go to the peer manager; and the port that peers learn from our "port" messages.
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct ql_session;
struct ql_torrent;

// The node's state file in the configuration folder: our id and the good nodes.
constexpr const char* QL_DHT_STATE_FILE = "dht.dat";

// A running torrent looks up its peers again after this long, sooner while it has few peers.
constexpr int QL_DHT_LOOKUP_INTERVAL_SECS = 15 * 60;
constexpr int QL_DHT_FEW_PEERS = 8;
constexpr int QL_DHT_FEW_PEERS_INTERVAL_SECS = 3 * 60;
constexpr int QL_DHT_NO_PEERS_INTERVAL_SECS = 60;

// The session's DHT state, made with the session and freed by its close.
struct ql_dhtSession;

// Makes the session's DHT state and, when the session's DHT setting is on, starts the node on
// the event thread. Session start-up, once the event thread and the port forwarding run.
// Returns null only when the state cannot be made (its timer); the session then runs without.
ql_dhtSession* ql_dhtSessionNew(ql_session* session) noexcept;
// Ends every lookup, saves the node's state and frees it all. Null is ignored. Event thread,
// after the torrents are closed.
void ql_dhtSessionFree(ql_dhtSession* ds) noexcept;

// Applies the session's "dht-enabled" and "dht-bootstrap" as they are now: starts or stops the
// node, and asks the bootstrap nodes (all of them, when the node starts; else those of a new
// list). Any thread: the work is posted to the event thread.
void ql_dhtSessionSettingsChanged(ql_session* session) noexcept;
// The peer port changed: the node moves to the new port, keeping its table. Event thread.
void ql_dhtSessionPortChanged(ql_session* session) noexcept;

// The UDP port (host byte order) of the session's running DHT node, or 0 when none runs.
// Any thread; takes the session lock.
int ql_dhtSessionGetPort(const ql_session* session) noexcept;

// Whether the torrent may use the DHT: the session runs a node and the torrent is not private
// (a private torrent finds its peers through its trackers only). Any thread; takes the session
// lock.
bool ql_dhtSessionIsAllowed(const ql_torrent* tor) noexcept;

// The torrent has started (its data checked): when it may use the DHT, it looks up its peers
// at once and then every so often (ql_dhtSessionLookupInterval), announcing our peer port. A
// torrent that is running already keeps its schedule.
// Event thread, session lock held.
void ql_dhtSessionTorrentStarted(ql_torrent* tor) noexcept;
// The torrent stops or goes: its lookups end, and no more are made. Event thread.
void ql_dhtSessionTorrentStopped(ql_torrent* tor) noexcept;

// A peer of the torrent said that its DHT node listens at `addr`:`port` (network byte order):
// the node is asked into our routing table, unless the torrent is private. Event thread,
// session lock held.
void ql_dhtSessionAddNode(ql_torrent* tor, const in_addr& addr, uint16_t port) noexcept;

// Seconds until a torrent with this many connected peers looks up its peers again.
int ql_dhtSessionLookupInterval(int peersConnected) noexcept;
