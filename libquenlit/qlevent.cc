/*
 * Runs one libevent loop on a detached thread and lets other threads hand it work. A post appends
 * a command to a queue under the pipe lock and keeps at most one wake-up byte pending in a socket
 * pair; the loop's read callback then takes the whole queue and runs it in order. Timers are
 * one-shot libevent events that a callback wrapper adds again while their function asks for more.
 * Closing the write end lets the loop finish once no other event is left, and the thread then
 * frees the handle and clears the owner's slot as its last step.
 */
#include "libquenlit/qlevent.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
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

// Sends one wake-up byte unless one is already waiting in the pipe. Pipe lock held.
static int wakeLoop(ql_eventHandle* events) {
    if (events->pipeWrite < 0) return EPIPE;
    if (events->isWakePending) return 0;
    ssize_t n;
    do {
        // With these flags a broken connection gives an error code instead of a SIGPIPE, and a
        // full buffer does not block the caller while it holds the pipe lock.
        n = send(events->pipeWrite, &QL_EVENT_CMD_RUN, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A full pipe holds unread bytes already, so the loop wakes up anyway.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    events->isWakePending = true;
    return 0;
}

// Queues one command for the event thread. Posting never waits for the event thread: a
// thread holding the session lock may post while the event thread waits for that lock.
static int postCommand(ql_eventHandle* events, const ql_eventCommand& command) {
    ql_lockGuard guard(events->pipeLock);
    if (int err = wakeLoop(events); err != 0) return err;
    // The wake-up byte may be sent already, but the reader needs the pipe lock to take the queue,
    // so it cannot miss this command. A failed wake-up queues nothing, which leaves `user` or the
    // timer with the caller.
    events->commands.push_back(command);
    return 0;
}

static void readFromPipe(evutil_socket_t fd, short eventType, void* arg) {
    auto* events = static_cast<ql_eventHandle*>(arg);
    ql_dbgTrace(nullptr, "readFromPipe: eventType is %hd", eventType);

    char wakeups[64];
    ssize_t ret;
    do {
        ret = recv(fd, wakeups, sizeof wakeups, MSG_DONTWAIT);
    } while (ret < 0 && errno == EINTR);
    if (ret == 0 || (ret < 0 && errno == ECONNRESET)) {
        ql_dbgTrace(nullptr, "pipe eof reached... removing event listener");
        event_del(events->pipeEvent);
        return;
    }

    std::deque<ql_eventCommand> commands;
    {
        // The flag is cleared after the bytes are read. The other way round, a post in between
        // could have its byte swallowed while the flag stayed set, and later posts would send no
        // wake-up. Swapping the queue out lets the commands run without the pipe lock, so other
        // threads can post meanwhile.
        ql_lockGuard guard(events->pipeLock);
        commands.swap(events->commands);
        events->isWakePending = false;
    }
    for (const ql_eventCommand& command : commands) {
        if (events->die) break;
        switch (command.type) {
            case QL_EVENT_CMD_RUN:
                ql_dbgTrace(nullptr, "invoking function in libevent thread");
                command.func(command.user);
                break;
            case QL_EVENT_CMD_TIMER:
                ql_dbgTrace(nullptr, "adding timer in libevent thread");
                // The interval starts counting here, when the event thread picks the timer up, not
                // when it was created.
                evtimer_add(command.timer->ev, &command.timer->interval);
                break;
        }
    }
}

static void logFromLibevent(int severity, const char* message) {
    // Libevent's warnings rank below EVENT_LOG_ERR, so they go to the debug log too.
    if (severity < EVENT_LOG_ERR)
        ql_dbg(nullptr, "%s", message);
    else
        ql_err(nullptr, "%s", message);
}

static void threadBody(ql_eventHandle* events) {
    events->thread = std::this_thread::get_id();
    ql_dbg(nullptr, "Starting libevent thread");
    // The thread id is set before this store, so a thread that sees the handle can already compare
    // ids. Work posted before the read event exists waits in the pipe until the loop starts.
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
    // Copied out because the slot is still needed after the handle is deleted.
    std::atomic<ql_eventHandle*>* published = events->published;
    delete events;
    // Said before the end is published: once it is, the process may be on its way out.
    ql_dbg(nullptr, "Closing libevent thread");
    published->store(nullptr);
}

int ql_eventInit(std::atomic<ql_eventHandle*>* published) noexcept {
    static std::once_flag threadsEnabled;
    // Has to happen before the first event base is made, since libevent sets up locking when a
    // base is created.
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
    // Closed under the lock, so no poster is sending on this descriptor at the time; later posts
    // see -1 and get EPIPE.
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
    return postCommand(events, {QL_EVENT_CMD_RUN, func, user, nullptr});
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
    // 1500 ms becomes 1 s and 500000 µs, as tv_usec must stay below one million.
    timer->interval.tv_usec = (intervalMsec % 1000) * 1000;
    timer->ev = evtimer_new(events->base, timerCallback, timer);
    if (timer->ev == nullptr) {
        delete timer;
        return nullptr;
    }
    if (ql_eventAmInThread(events)) {
        evtimer_add(timer->ev, &timer->interval);
    } else if (postCommand(events, {QL_EVENT_CMD_TIMER, nullptr, nullptr, timer}) != 0) {
        freeTimer(timer);
        return nullptr;
    }
    return timer;
}

void ql_timerFree(ql_timer** timer) noexcept {
    ql_timer* t = *timer;
    *timer = nullptr;
    if (t == nullptr) return;
    // timerCallback still reads the timer after its function returns, so a free from inside the
    // callback has to wait.
    if (t->inCallback)
        t->freeAfterCallback = true;
    else
        freeTimer(t);
}
