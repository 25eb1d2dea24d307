// The process-wide cache of open torrent-data files, the accounting of peer sockets
// against the global peer limit, and the event thread's command channel.
#pragma once

// Fills sockets[0] and sockets[1] with the two ends of a connected local stream channel,
// not counted against the socket limit. Returns 0, or -1 with errno set and nothing left
// open. The caller closes both. Any thread.
int ql_socketPair(int sockets[2]) noexcept;
