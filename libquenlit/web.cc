#include "libquenlit/web.h"

#include <curl/curl.h>
#include <event2/event.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libquenlit/platform.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/utils.h"

namespace {

constexpr const char* USER_AGENT = "Quenlit/1.40+ (7132)";
constexpr int IDLE_TIMER_MSEC = 2000;
// A server that sends nothing for this long has stalled the transfer.
constexpr long STALL_SECONDS = 60;
// Every request ends by these deadlines, however slowly the server trickles its answer: a
// tracker announce or scrape (or a torrent file) must not keep the next tracker from being
// tried; a web seed's range carries piece data and gets longer.
constexpr long REQUEST_DEADLINE_SECONDS = 30;
constexpr long RANGE_DEADLINE_SECONDS = 120;

struct WebTask {
    uint32_t tag;
    std::string response;
    std::string url;
    std::string range;
    bool hasRange;
    ql_session* session;
    ql_webDoneFunc doneFunc;
    void* doneData;
    CURL* easy = nullptr;
};

// One socket libcurl asked us to watch.
struct SockInfo {
    ql_web* web;
    curl_socket_t fd;
    event* ev = nullptr;
};

std::atomic<uint32_t> nextTag{1};

}  // namespace

struct ql_web {
    bool closing = false;
    int prevRunning = 0;
    int stillRunning = 0;
    int timerMsec = IDLE_TIMER_MSEC;
    CURLM* multi = nullptr;
    ql_session* session = nullptr;
    std::deque<WebTask*> pendingQueue;
    std::vector<WebTask*> running;  // added to `multi`, not yet finished
    std::vector<SockInfo*> sockets;
    event* timer = nullptr;
    event* closeTimer = nullptr;  // ends what still runs QL_WEB_CLOSE_GRACE_MSEC after the close
};

static void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_SSL) != CURLE_OK) curl_global_init(CURL_GLOBAL_NOTHING);
    });
}

static event_base* eventBase(const ql_web* web) {
    return web->session->events.load()->base;
}

static size_t writeFunc(char* data, size_t size, size_t count, void* user) {
    auto* task = static_cast<WebTask*>(user);
    const size_t len = size * count;
    // Taking less than offered makes libcurl end the transfer: a body this large is no
    // answer any caller expects, and holding it would let a server exhaust our memory.
    if (len > QL_WEB_MAX_BODY - task->response.size()) {
        task->response.append(data, QL_WEB_MAX_BODY - task->response.size());
        return 0;
    }
    task->response.append(data, len);
    ql_dbgTrace(nullptr, "wrote %zu bytes to task %p's buffer", len, static_cast<void*>(task));
    return len;
}

static void finishTask(WebTask* task, long responseCode) {
    std::unique_ptr<WebTask> owned(task);
    ql_dbgTrace(nullptr, "finished a web task... response code is %ld", responseCode);
    ql_dbgTrace(nullptr, "===================================================");
    task->doneFunc(task->session, responseCode, task->response.data(), task->response.size(), task->doneData);
}

// Takes the task's handle out of the multi handle (when it is there) and frees it.
static void releaseHandle(ql_web* web, WebTask* task) {
    auto it = std::find(web->running.begin(), web->running.end(), task);
    if (it != web->running.end()) {
        web->running.erase(it);
        curl_multi_remove_handle(web->multi, task->easy);
    }
    curl_easy_cleanup(task->easy);
    task->easy = nullptr;
}

static CURL* prepareHandle(const ql_web* web, WebTask* task);

// Makes the task's libcurl handle and starts its transfer. Returns false, after finishing the
// task with code 0, when the handle cannot be made or libcurl refuses it: the caller is told
// exactly once either way.
static bool addHandle(ql_web* web, WebTask* task) {
    task->easy = prepareHandle(web, task);
    if (task->easy == nullptr) {
        ql_err(nullptr, "%s", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        finishTask(task, 0);
        return false;
    }
    if (CURLMcode rc = curl_multi_add_handle(web->multi, task->easy); rc != CURLM_OK) {
        ql_err(nullptr, "%s", curl_multi_strerror(rc));
        releaseHandle(web, task);
        finishTask(task, 0);
        return false;
    }
    web->running.push_back(task);
    ++web->stillRunning;
    return true;
}

static CURL* prepareHandle(const ql_web* web, WebTask* task) {
    CURL* e = curl_easy_init();
    if (e == nullptr) return nullptr;
    ql_session* session = web->session;

    std::string proxyCredentials;
    if (!task->hasRange) {
        ql_lockGuard guard(session->lock);
        if (session->isProxyEnabled) {
            curl_easy_setopt(e, CURLOPT_PROXY, session->proxy.c_str());
            curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
            curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(session->proxyPort));
            const long type = session->proxyType == 1   ? CURLPROXY_SOCKS4
                              : session->proxyType == 2 ? CURLPROXY_SOCKS5
                                                        : CURLPROXY_HTTP;
            curl_easy_setopt(e, CURLOPT_PROXYTYPE, type);
            if (session->isProxyAuthEnabled) {
                proxyCredentials = session->proxyUsername + ":" + session->proxyPassword;
                curl_easy_setopt(e, CURLOPT_PROXYUSERPWD, proxyCredentials.c_str());
            }
        }
    }

    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 360L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, task->hasRange ? RANGE_DEADLINE_SECONDS : REQUEST_DEADLINE_SECONDS);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    // Only web requests: a URL from a torrent file or a redirect must not read local files
    // or speak other protocols.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, task);
    curl_easy_setopt(e, CURLOPT_URL, task->url.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, USER_AGENT);
    if (getenv("QL_CURL_VERBOSE") != nullptr) curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, task);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeFunc);
    if (task->hasRange)
        curl_easy_setopt(e, CURLOPT_RANGE, task->range.c_str());
    else
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    return e;
}

static void onTimer(evutil_socket_t, short, void* arg);

static void removeTimer(ql_web* web) {
    if (web->timer != nullptr && evtimer_pending(web->timer, nullptr)) {
        ql_dbgTrace(nullptr, "deleting the pending global timer");
        evtimer_del(web->timer);
    }
}

static void restartTimer(ql_web* web, int msec) {
    if (web->timer == nullptr) web->timer = evtimer_new(eventBase(web), onTimer, web);
    removeTimer(web);
    ql_dbgTrace(nullptr, "adding a timeout for %ld seconds from now", static_cast<long>(msec / 1000));
    const timeval tv{msec / 1000, (msec % 1000) * 1000};
    evtimer_add(web->timer, &tv);
}

static void destroyClient(ql_web* web) {
    removeTimer(web);
    curl_multi_cleanup(web->multi);
    // Whatever libcurl did not release must not keep the event loop alive.
    for (SockInfo* info : web->sockets) {
        if (info->ev != nullptr) event_free(info->ev);
        delete info;
    }
    if (web->timer != nullptr) event_free(web->timer);
    if (web->closeTimer != nullptr) event_free(web->closeTimer);
    delete web;
}

static void collectFinished(ql_web* web) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(web->multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* e = msg->easy_handle;
        const CURLcode result = msg->data.result;
        char* priv = nullptr;
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &priv);
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        auto* task = reinterpret_cast<WebTask*>(priv);
        releaseHandle(web, task);
        // A transfer that failed after its status line (a redirect loop, a stall, a body
        // too large) brought no usable answer.
        finishTask(task, result == CURLE_OK ? code : 0);
    }
}

static void pumpQueue(ql_web* web) {
    while (web->stillRunning < QL_WEB_MAX_RUNNING && !web->pendingQueue.empty()) {
        WebTask* task = web->pendingQueue.front();
        web->pendingQueue.pop_front();
        if (addHandle(web, task))
            ql_dbgTrace(nullptr, "pumped the task queue, %d remain",
                        static_cast<int>(web->pendingQueue.size()));
    }
}

// Lets libcurl act on a socket (or on its time-out when fd is CURL_SOCKET_TIMEOUT), hands
// finished transfers to their callbacks and starts queued ones. May free a closing client.
static void checkRunCount(ql_web* web, curl_socket_t fd, int mask) {
    ql_dbgTrace(nullptr, "check_run_count: prev_running %d, still_running %d", web->prevRunning,
                web->stillRunning);
    CURLMcode rc;
    do {
        rc = curl_multi_socket_action(web->multi, fd, mask, &web->stillRunning);
        ql_dbgTrace(nullptr, "event_cb(): fd %d, mask %d, still_running is %d", static_cast<int>(fd), mask,
                    web->stillRunning);
    } while (rc == CURLM_CALL_MULTI_PERFORM);
    if (rc != CURLM_OK) ql_err(nullptr, "%s", curl_multi_strerror(rc));

    collectFinished(web);
    web->prevRunning = web->stillRunning;
    pumpQueue(web);

    if (web->stillRunning == 0) {
        removeTimer(web);
        if (web->closing) destroyClient(web);
    } else if (web->timer == nullptr || !evtimer_pending(web->timer, nullptr)) {
        // A pending timer is the one libcurl asked for last (possibly "at once"): moving it
        // would delay libcurl's own work.
        restartTimer(web, web->timerMsec);
    }
}

static void onTimer(evutil_socket_t, short, void* arg) {
    ql_dbgTrace(nullptr, "libevent timer is done");
    checkRunCount(static_cast<ql_web*>(arg), CURL_SOCKET_TIMEOUT, 0);
}

// The socket is handed to libcurl as readable or writable, even when an error waits on it:
// libcurl meets the error when it reads or writes. An error reported up front would end the
// transfer with what the socket still holds unread, such as a whole answer that a server sent
// before resetting the connection (which a server does when it closes with some of the
// request unread).
static void onSocketEvent(evutil_socket_t fd, short kind, void* arg) {
    auto* info = static_cast<SockInfo*>(arg);
    int mask = 0;
    if (kind & EV_READ) mask |= CURL_CSELECT_IN;
    if (kind & EV_WRITE) mask |= CURL_CSELECT_OUT;
    checkRunCount(info->web, fd, mask);
}

static void registerSocket(SockInfo* info, int what) {
    short kind = EV_PERSIST;
    if (what & CURL_POLL_IN) kind |= EV_READ;
    if (what & CURL_POLL_OUT) kind |= EV_WRITE;
    ql_dbgTrace(nullptr, "setsock: fd is %d, curl action is %d, libevent action is %d",
                static_cast<int>(info->fd), what, static_cast<int>(kind));
    if (info->ev != nullptr) event_free(info->ev);
    info->ev = event_new(eventBase(info->web), info->fd, kind, onSocketEvent, info);
    event_add(info->ev, nullptr);
}

static int socketCallback(CURL*, curl_socket_t fd, int what, void* user, void* socketData) {
    auto* web = static_cast<ql_web*>(user);
    auto* info = static_cast<SockInfo*>(socketData);
    ql_dbgTrace(nullptr, "sock_cb: what is %d, sockinfo is %p", what, socketData);
    if (what == CURL_POLL_REMOVE) {
        if (info != nullptr) {
            ql_dbgTrace(nullptr, "deleting sockinfo %p", socketData);
            std::erase(web->sockets, info);
            if (info->ev != nullptr) event_free(info->ev);
            delete info;
        }
    } else if (info == nullptr) {
        info = new SockInfo{web, fd};
        ql_dbgTrace(nullptr, "creating a sockinfo %p for fd %d", static_cast<void*>(info),
                    static_cast<int>(fd));
        web->sockets.push_back(info);
        registerSocket(info, what);
        curl_multi_assign(web->multi, fd, info);
    } else {
        registerSocket(info, what);
    }
    return 0;
}

// libcurl must not be called from here: a time-out of 0 only arms the timer at once.
static int timerCallback(CURLM*, long timeoutMsec, void* user) {
    auto* web = static_cast<ql_web*>(user);
    web->timerMsec = timeoutMsec > 0 ? static_cast<int>(std::min(timeoutMsec, 86400000L)) : IDLE_TIMER_MSEC;
    restartTimer(web, timeoutMsec == 0 ? 0 : web->timerMsec);
    return 0;
}

ql_web* ql_webInit(ql_session* session) noexcept {
    initCurlOnce();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        ql_err(nullptr, "Couldn't create the web client");
        return nullptr;
    }
    auto* web = new ql_web;
    web->multi = multi;
    web->session = session;
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, web);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, socketCallback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, web);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, timerCallback);
    return web;
}

static void startTask(void* user) {
    auto* task = static_cast<WebTask*>(user);
    ql_web* web = task->session->web;
    if (web == nullptr) {
        delete task;
        return;
    }
    ql_dbgTrace(nullptr, "adding task #%lu [%s]", static_cast<unsigned long>(task->tag), task->url.c_str());
    if (web->stillRunning < QL_WEB_MAX_RUNNING) {
        addHandle(web, task);
    } else {
        // Queued without its libcurl handle, which takes kilobytes: a daemon that starts
        // thousands of torrents queues thousands of announces.
        web->pendingQueue.push_back(task);
        ql_dbgTrace(nullptr, " >> enqueueing a task ... size is now %d",
                    static_cast<int>(web->pendingQueue.size()));
    }
}

int ql_webRun(ql_session* session, const char* url, const char* range, ql_webDoneFunc done,
              void* user) noexcept {
    if (ql_amInEventThread(session) && session->web == nullptr) return ENOTCONN;
    auto task = std::make_unique<WebTask>(
        WebTask{nextTag++, {}, url, range != nullptr ? range : "", range != nullptr, session, done, user});
    const int err = ql_runInEventThread(session, startTask, task.get());
    if (err == 0) task.release();
    return err;
}

// Ends every transfer that outlived the grace period of the close, running and queued alike.
static void onCloseGraceOver(evutil_socket_t, short, void* arg) {
    auto* web = static_cast<ql_web*>(arg);
    std::vector<WebTask*> unfinished = web->running;
    unfinished.insert(unfinished.end(), web->pendingQueue.begin(), web->pendingQueue.end());
    web->pendingQueue.clear();
    for (WebTask* task : unfinished) {
        releaseHandle(web, task);
        finishTask(task, 0);
    }
    destroyClient(web);
}

void ql_webClose(ql_session* session) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_web* web = session->web;
    if (web == nullptr) return;
    session->web = nullptr;
    if (!web->running.empty() || !web->pendingQueue.empty()) {
        web->closing = true;
        web->closeTimer = evtimer_new(eventBase(web), onCloseGraceOver, web);
        const timeval grace{QL_WEB_CLOSE_GRACE_MSEC / 1000, (QL_WEB_CLOSE_GRACE_MSEC % 1000) * 1000};
        evtimer_add(web->closeTimer, &grace);
    } else {
        destroyClient(web);
    }
}

namespace {

struct ResponseText {
    long code;
    const char* text;
};

// Sorted by code for the binary search.
constexpr ResponseText RESPONSE_TEXTS[] = {
    {0, "No Response"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "(Unused)"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};
static_assert(std::size(RESPONSE_TEXTS) == 41);

}  // namespace

const char* ql_webResponseText(long code) noexcept {
    const auto* end = std::end(RESPONSE_TEXTS);
    const auto* it = std::lower_bound(std::begin(RESPONSE_TEXTS), end, code,
                                      [](const ResponseText& entry, long key) { return entry.code < key; });
    return it != end && it->code == code ? it->text : "Unknown Error";
}
