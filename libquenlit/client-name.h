// Readable client names, with versions, from the peer ids that peers present.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes into `buf` the name of the client that made the 20-byte `peerId`, such as
// "µTorrent 1.8.1 (Beta)" (UTF-8), or the id's first 8 bytes spelled out when the client
// is unknown; a null `peerId` gives "". At most buflen-1 bytes and a terminating zero are
// written (callers pass 128 bytes). Returns buf. Any thread.
char* ql_clientName(char* buf, size_t buflen, const uint8_t* peerId) noexcept;
