// The session's HTTP server: it carries the RPC protocol (rpc-methods.h) under /quenlit/rpc,
// serves the browser interface's files under /quenlit/web/ and takes torrent files uploaded
// from a browser form under /quenlit/upload. It runs on the session's event thread.
//
// Every request passes, in this order: the address whitelist (401), a Host header that names
// an IP address, "localhost" or a listed host name (403: a page of another site that rebinds
// its name to this machine is refused), for the RPC and upload paths a browser's word that
// the request comes from this server's own pages (Origin and Sec-Fetch-Site, 403), and Basic
// authentication when it is required (401; repeated failures from one address are answered
// more and more slowly). Request bodies above QL_RPC_MAX_BODY and oversized headers are
// refused before they are buffered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct ql_session;
struct ql_rpcServer;

// The largest request body accepted: room for any real torrent file in an upload.
constexpr size_t QL_RPC_MAX_BODY = 32 << 20;
// The largest request line and headers accepted, together.
constexpr size_t QL_RPC_MAX_HEADERS = 64 << 10;

// Creates the server of `session`. When it is enabled, the listening socket on `port` (every
// IPv4 address) is made at once, so that a port that cannot be bound is logged as an error
// naming the port and the reason, and serving starts on the event thread. An empty
// `whitelist` means "127.0.0.1"; `hostWhitelist` lists the host names, comma-separated, that a
// Host header may name besides IP address literals and "localhost". `password` is either a
// stored digest (password.h) or a password in plain text, which is digested here; an empty
// `username` or `password` means none, and then no credentials are accepted. Returns the
// server, also when it is disabled or could not listen (it then never serves); the session
// keeps it and ends it with ql_rpcClose. Front-end thread.
ql_rpcServer* ql_rpcInit(ql_session* session, bool isEnabled, int port, bool isWhitelistEnabled,
                         const char* whitelist, bool isAuthRequired, const char* username,
                         const char* password, const char* hostWhitelist) noexcept;

// Stops serving (closing the socket and every connection; requests still waiting for their
// answer are dropped), frees the server and sets *server to null. Event thread.
void ql_rpcClose(ql_rpcServer** server) noexcept;

// Whether the server is listening for requests (false when disabled or when its port could
// not be bound). Any thread.
bool ql_rpcIsListening(const ql_rpcServer* server) noexcept;

// The settings the server was made with, for the daemon to write back; the password in its
// stored form ("" when none). They never change while the server lives. Any thread.
int ql_rpcGetPort(const ql_rpcServer* server) noexcept;
bool ql_rpcIsWhitelistEnabled(const ql_rpcServer* server) noexcept;
std::string ql_rpcGetWhitelist(const ql_rpcServer* server) noexcept;
bool ql_rpcIsPasswordEnabled(const ql_rpcServer* server) noexcept;
std::string ql_rpcGetUsername(const ql_rpcServer* server) noexcept;
std::string ql_rpcGetPassword(const ql_rpcServer* server) noexcept;
std::string ql_rpcGetHostWhitelist(const ql_rpcServer* server) noexcept;

// Whether `pattern` matches all of `text`: "*" matches any run of characters, "?" any one,
// "[set]" one character of the set ("[^set]" one not in it; "a-z" inside a set is a range),
// "\" makes the next character literal and any other character matches itself. Any thread.
bool ql_wildmat(const char* text, const char* pattern) noexcept;

// One file of a multipart/form-data body.
struct ql_rpcUploadedFile {
    std::string_view name;      // the part's filename="..." value
    std::string_view contents;  // the file's bytes
};

// The files of a multipart/form-data `body` whose parts are delimited by "--" + `boundary`:
// every part whose headers carry a filename. The views point into `body`. A malformed body
// gives the files found before the fault, or none. Any thread.
std::vector<ql_rpcUploadedFile> ql_rpcParseMultipart(std::string_view body,
                                                     std::string_view boundary) noexcept;

// The boundary parameter of a multipart Content-Type header value (quoted or not, with other
// parameters before or after it), or "" when it has none. Any thread.
std::string ql_rpcMultipartBoundary(std::string_view contentType) noexcept;
