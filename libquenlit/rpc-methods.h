// The RPC methods: a request names a method, carries arguments and gets back a result text
// and result arguments. Requests come as JSON text or as a URI query string; the answer is
// always JSON text. The HTTP server (rpc-server.h) calls these for every RPC request.
//
// A request is an object {"method": name, "arguments": {...}, "tag": integer}; the answer is
// {"arguments": {...}, "result": "success" or an error text, "tag": the request's tag}. The
// methods run on the event thread and hold the session lock while they run, so a request
// sees and leaves the session in one piece. Changes are told to the session's RPC callback
// (ql_sessionSetRPCCallback).
//
// Torrent methods select by "ids": a list of ids and hashes, one id, one hash, or nothing for
// every torrent. torrent-get also takes "ids": "recently-active": the torrents whose state as a
// torrent list shows it (status, error, progress, rates, ETA, peers) changed in the last
// minute, with "removed" in the answer listing the ids of the torrents removed in that
// minute, so that a browser can refresh a long list by its changes.
#pragma once

#include <cstddef>
#include <string>

struct ql_session;

// Executes the JSON request of `len` bytes (len < 0: up to the terminating zero). Text that
// is not JSON, or not an object, answers "no method name". Returns the answer's JSON text.
// Event thread.
std::string ql_rpcExecJSON(ql_session* session, const void* text, ptrdiff_t len) noexcept;

// Executes a request written as a URI query string (the text after the first "?", or all of
// it when there is none): key=value pairs joined by "&", of which "method" and "tag" belong
// to the request and every other key to its arguments. Values are typed by their characters:
// empty is 0, digits and "-" an integer, digits, "-" and "," a list of integers and ranges
// ("1-3,7"), anything else a string; nothing is percent-decoded. Returns the answer's JSON
// text. Event thread.
std::string ql_rpcExecQuery(ql_session* session, const char* query, ptrdiff_t len) noexcept;

// Told the answer of a request run with one of the functions below; on the event thread.
// `response` is valid during the call only.
using ql_rpcResponseFunc = void (*)(ql_session* session, const std::string& response, void* user);

// The same as ql_rpcExecJSON and ql_rpcExecQuery, for requests that may have to wait: a
// "torrent-add" whose "filename" is an http or https URL fetches the torrent file with the
// session's web client and adds it when the fetch ends ("couldn't fetch ..." when it fails).
// done(session, response, user) is called exactly once: before the function returns, or
// later on the event thread (also, with a failed fetch, while the session closes). The
// synchronous functions answer such a request with an error text instead. Event thread.
void ql_rpcExecJSONAsync(ql_session* session, const void* text, ptrdiff_t len, ql_rpcResponseFunc done,
                         void* user) noexcept;
void ql_rpcExecQueryAsync(ql_session* session, const char* query, ptrdiff_t len, ql_rpcResponseFunc done,
                          void* user) noexcept;
