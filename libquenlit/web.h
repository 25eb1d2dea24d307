// The session's web client: HTTP(S) GET requests (tracker announces and scrapes, web-seed
// range requests, scrapes of the command-line client) run by libcurl on the event thread.
#pragma once

#include <cstddef>

struct ql_session;
struct ql_web;

// Transfers that run at once; further requests wait in a queue, oldest first.
constexpr int QL_WEB_MAX_RUNNING = 24;
// The largest response body kept. A transfer whose body grows past it is ended and reported
// as having no response (code 0) with the first QL_WEB_MAX_BODY bytes.
constexpr size_t QL_WEB_MAX_BODY = 1 << 20;
// How long transfers still running when the client is closed may take before they are ended
// and reported with code 0, so that closing a session never waits on a silent server.
constexpr int QL_WEB_CLOSE_GRACE_MSEC = 10000;

// Called once per accepted request, on the event thread. `responseCode` is the HTTP status,
// or 0 when no complete HTTP answer arrived (connection failure, time-out, too many
// redirects, a body over QL_WEB_MAX_BODY). `body` holds `bodyLen` bytes and belongs to the
// client: it is valid only during the call.
using ql_webDoneFunc = void (*)(ql_session* session, long responseCode, const void* body, size_t bodyLen,
                                void* user);

// Creates the session's web client; the first call in the process initialises libcurl. The
// session stores the result in its `web` field. Returns null, with an error logged, when
// libcurl cannot make its handle. Any thread; the client is used on the event thread only.
ql_web* ql_webInit(ql_session* session) noexcept;

// Queues a GET of `url`; `range` (may be null) is a byte range "first-last" or "first-", and
// a request with a range never goes through the session's proxy. `done(session, code, body,
// length, user)` runs later on the event thread, exactly once per accepted request; a request
// not done within 30 seconds (120 with a range) ends with code 0, however slowly the server
// goes on sending. Returns
// 0 when the request was accepted or posted to the event thread, or an errno value when it
// was dropped at once without a callback (the session has no web client, or its event
// thread is ending). A request posted from another thread that reaches the event thread
// after the client was closed is dropped without a callback. Any thread.
int ql_webRun(ql_session* session, const char* url, const char* range, ql_webDoneFunc done,
              void* user) noexcept;

// Detaches the web client from the session and shuts it down. Requests already running or
// waiting still get their callbacks; those not finished within QL_WEB_CLOSE_GRACE_MSEC are
// ended with code 0. The client frees itself once the last one has ended. Event thread.
void ql_webClose(ql_session* session) noexcept;

// The reason phrase of an HTTP status code ("No Response" for 0), or "Unknown Error" for a
// code not in the table. The text is static. Any thread.
const char* ql_webResponseText(long code) noexcept;
