#include "libquenlit/qlevent.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

#include "libquenlit/fdlimit.h"
#include "libquenlit/platform.h"
#include "libquenlit/utils.h"

struct ql_timer {
    bool inCallback;
    bool freeAfterCallback;  // ql_timerFree was called from the callback itself
    int (*func)(void*);
    void* user;
    timeval interval;
    event* ev;
};

using RunFunc = void (*)(void*);

struct RunPayload {
    RunFunc func;
    void* user;
};

// Sends one whole command. The caller holds the pipe lock, so the byte and its payload
// reach the pipe together and in the order the commands were posted.
static int writeCommand(ql_eventHandle* events, char command, const void* payload, size_t size) {
    if (events->pipeWrite < 0) return EPIPE;
    uint8_t buf[1 + sizeof(RunPayload)];
    buf[0] = static_cast<uint8_t>(command);
    memcpy(buf + 1, payload, size);
    size_t sent = 0;
    while (sent < 1 + size) {
        const ssize_t n = send(events->pipeWrite, buf + sent, 1 + size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EPIPE;
        sent += static_cast<size_t>(n);
    }
    return 0;
}

static int postCommand(ql_eventHandle* events, char command, const void* payload, size_t size) {
    ql_lockGuard guard(events->pipeLock);
    return writeCommand(events, command, payload, size);
}

// Reads exactly `size` bytes; false on end of stream, a short read or an error.
static bool readPayload(int fd, void* payload, size_t size) {
    ssize_t n;
    do {
        n = recv(fd, payload, size, MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

static void readFromPipe(evutil_socket_t fd, short eventType, void* arg) {
    auto* events = static_cast<ql_eventHandle*>(arg);
    ql_dbgTrace(nullptr, "readFromPipe: eventType is %hd", eventType);

    char command = '\0';
    ssize_t ret;
    do {
        ret = recv(fd, &command, 1, 0);
    } while (ret < 0 && (errno == EAGAIN || errno == EINTR) && !events->die);
    const bool endOfStream = ret == 0 || (ret < 0 && errno == ECONNRESET);
    ql_dbgTrace(nullptr, "command is [%c], ret is %d, errno is %d", command, static_cast<int>(ret), errno);

    if (endOfStream) {
        ql_dbgTrace(nullptr, "pipe eof reached... removing event listener");
        event_del(events->pipeEvent);
        return;
    }
    if (ret != 1) return;

    switch (command) {
        case QL_EVENT_CMD_RUN: {
            RunPayload run;
            if (readPayload(fd, &run, sizeof run) && !events->die) {
                ql_dbgTrace(nullptr, "invoking function in libevent thread");
                run.func(run.user);
            }
            break;
        }
        case QL_EVENT_CMD_TIMER: {
            ql_timer* timer;
            if (readPayload(fd, &timer, sizeof timer) && !events->die) {
                ql_dbgTrace(nullptr, "adding timer in libevent thread");
                evtimer_add(timer->ev, &timer->interval);
            }
            break;
        }
        default:
            break;
    }
}

static void logFromLibevent(int severity, const char* message) {
    if (severity < EVENT_LOG_ERR)
        ql_dbg(nullptr, "%s", message);
    else
        ql_err(nullptr, "%s", message);
}

static void threadBody(ql_eventHandle* events) {
    events->thread = std::this_thread::get_id();
    ql_dbg(nullptr, "Starting libevent thread");
    events->published->store(events);
    events->pipeEvent = event_new(events->base, events->pipeRead, EV_READ | EV_PERSIST, readFromPipe, events);
    event_add(events->pipeEvent, nullptr);
    event_set_log_callback(logFromLibevent);

    event_base_dispatch(events->base);

    // ql_eventClose released the lock after closing the write end; take it once so that
    // its unlock has finished before the lock goes away.
    { ql_lockGuard closeDone(events->pipeLock); }
    ql_lockFree(events->pipeLock);
    event_free(events->pipeEvent);
    event_base_free(events->base);
    close(events->pipeRead);
    std::atomic<ql_eventHandle*>* published = events->published;
    delete events;
    published->store(nullptr);
    ql_dbg(nullptr, "Closing libevent thread");
}

int ql_eventInit(std::atomic<ql_eventHandle*>* published) noexcept {
    static std::once_flag threadsEnabled;
    std::call_once(threadsEnabled, [] { evthread_use_pthreads(); });

    int pipe[2];
    if (ql_socketPair(pipe) != 0) return errno;
    event_base* base = event_base_new();
    if (base == nullptr) {
        close(pipe[0]);
        close(pipe[1]);
        return ENOMEM;
    }
    auto* events = new ql_eventHandle{};
    events->pipeRead = pipe[0];
    events->pipeWrite = pipe[1];
    events->pipeLock = ql_lockNew();
    events->published = published;
    events->base = base;
    try {
        // Nobody joins the thread: it frees everything itself when its loop ends.
        std::thread(threadBody, events).detach();
    } catch (const std::system_error& e) {
        ql_lockFree(events->pipeLock);
        event_base_free(base);
        close(pipe[0]);
        close(pipe[1]);
        delete events;
        return e.code().value();
    }
    return 0;
}

void ql_eventClose(ql_eventHandle* events) noexcept {
    events->die = true;
    ql_dbgTrace(nullptr, "closing qlevent pipe");
    ql_lockGuard guard(events->pipeLock);
    close(events->pipeWrite);
    events->pipeWrite = -1;
}

bool ql_eventAmInThread(const ql_eventHandle* events) noexcept {
    return events != nullptr && events->thread == std::this_thread::get_id();
}

int ql_eventRunInThread(ql_eventHandle* events, void (*func)(void*), void* user) noexcept {
    if (ql_eventAmInThread(events)) {
        func(user);
        return 0;
    }
    const RunPayload run{func, user};
    return postCommand(events, QL_EVENT_CMD_RUN, &run, sizeof run);
}

static void freeTimer(ql_timer* timer) {
    event_free(timer->ev);
    delete timer;
}

static void timerCallback(evutil_socket_t, short, void* arg) {
    auto* timer = static_cast<ql_timer*>(arg);
    timer->inCallback = true;
    const int more = timer->func(timer->user);
    timer->inCallback = false;
    if (more != 0 && !timer->freeAfterCallback)
        evtimer_add(timer->ev, &timer->interval);
    else
        freeTimer(timer);
}

ql_timer* ql_eventTimerNew(ql_eventHandle* events, int (*func)(void*), void* user,
                           int intervalMsec) noexcept {
    auto* timer = new ql_timer{};
    timer->func = func;
    timer->user = user;
    intervalMsec = std::max(intervalMsec, 0);
    timer->interval.tv_sec = intervalMsec / 1000;
    timer->interval.tv_usec = (intervalMsec % 1000) * 1000;
    timer->ev = evtimer_new(events->base, timerCallback, timer);
    if (timer->ev == nullptr) {
        delete timer;
        return nullptr;
    }
    if (ql_eventAmInThread(events)) {
        evtimer_add(timer->ev, &timer->interval);
    } else if (postCommand(events, QL_EVENT_CMD_TIMER, &timer, sizeof timer) != 0) {
        freeTimer(timer);
        return nullptr;
    }
    return timer;
}

void ql_timerFree(ql_timer** timer) noexcept {
    ql_timer* t = *timer;
    *timer = nullptr;
    if (t == nullptr) return;
    if (t->inCallback)
        t->freeAfterCallback = true;
    else
        freeTimer(t);
}
