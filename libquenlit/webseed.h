// A web seed: an HTTP server holding a torrent's files, from which blocks are fetched one at
// a time by range requests and reported to the peer manager like a peer's blocks.
#pragma once

#include <cstdint>
#include <string>

#include "libquenlit/containers.h"

struct ql_torrent;

// One web seed of one torrent. Everything about it runs on the session's event thread with
// the session lock held.
struct ql_webseed;

// A web seed at `url` (copied) for `tor`. Its events (ql_peerEvent of peer-msgs.h) go to
// callback(null, event, callbackData): QL_PEER_CLIENT_GOT_DATA for every answer's body,
// QL_PEER_CLIENT_GOT_BLOCK then QL_PEER_NEED_REQ for each block written, QL_PEER_ERROR
// with the errno value when writing a block failed. The torrent is looked up by its info
// hash at every step, so the web seed may outlive it. Free it with ql_webseedFree. Any thread
// with the session lock held: the torrent's creation makes its web seeds.
ql_webseed* ql_webseedNew(ql_torrent* tor, const char* url, ql_delivery callback,
                          void* callbackData) noexcept;
// Frees the web seed at once when no request is in flight; otherwise it is freed when the
// request ends, without publishing anything more. Null is ignored.
void ql_webseedFree(ql_webseed* ws) noexcept;

// Whether a block is being fetched. A web seed whose server answered anything but the exact
// range it asked for stays busy for the rest of its life: it gets no further blocks. Any
// thread with the session lock held (the torrent's counts ask).
bool ql_webseedIsActive(const ql_webseed* ws) noexcept;

// Starts fetching `length` bytes at `offset` in `piece`. Returns QL_REQUEST_OK when the
// block was taken, QL_REQUEST_FULL when the web seed is busy or being freed.
int ql_webseedAddRequest(ql_webseed* ws, uint32_t piece, uint32_t offset, uint32_t length) noexcept;

// The URL of a torrent file on the web seed at `url`: `url` itself when it does not end in
// "/" (a single-file torrent's file), else `url` followed by `fileName` (the file's path
// relative to the download folder) with every byte other than letters, digits, ",", "-", "."
// and "/" written as "%XX". Any thread.
std::string ql_webseedFileUrl(const std::string& url, const std::string& fileName) noexcept;
