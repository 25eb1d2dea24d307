// The session's use of the distributed hash table (DHT): which torrents may use it, and the
// port of our node that peers learn from our "port" messages.
#pragma once

struct ql_session;
struct ql_torrent;

// The UDP port (host byte order) of the session's DHT node, or 0 when the session runs none.
// Any thread; takes the session lock.
int ql_dhtSessionGetPort(const ql_session* session) noexcept;

// Whether the torrent may use the DHT: the session runs a node and the torrent is not private
// (a private torrent finds its peers through its trackers only). Any thread; takes the session
// lock.
bool ql_dhtSessionIsAllowed(const ql_torrent* tor) noexcept;
