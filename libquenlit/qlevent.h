// The event thread: one libevent loop per session, on which every socket, timer, HTTP
// request and transfer of the session runs, fed by a command pipe through which other
// threads post work to it, and the session's periodic timers.
//
// The session owns the event thread: it keeps a `std::atomic<ql_eventHandle*>`, passes
// its address to ql_eventInit and waits until the thread has stored itself there; at
// close it calls ql_eventClose and waits until the thread has stored null there again.
// Code that has a session goes through the session's wrappers (ql_runInEventThread,
// ql_amInEventThread, ql_timerNew), which call the functions below on the session's
// handle.
#pragma once

#include <atomic>
#include <deque>
#include <thread>

struct event;
struct event_base;
struct ql_lock;

struct ql_timer;  // below

// One command for the event thread: run func(user), or start `timer`.
struct ql_eventCommand {
    char type;  // QL_EVENT_CMD_RUN or QL_EVENT_CMD_TIMER
    void (*func)(void*);
    void* user;
    ql_timer* timer;
};

// The state of one event thread. It is created by ql_eventInit and freed by the thread
// itself once its loop has run out of events. The fields belong to this module; other
// modules read only `base`, and only on the event thread.
struct ql_eventHandle {
    std::atomic<bool> die;                    // set by ql_eventClose: pending commands are dropped
    int pipeRead;                             // watched by the loop
    int pipeWrite;                            // written under `pipeLock`; -1 once ql_eventClose has closed it
    ql_lock* pipeLock;                        // guards pipeWrite, commands and isWakePending
    std::deque<ql_eventCommand> commands;     // posted and not yet run, oldest first
    bool isWakePending;                       // a byte in the pipe will wake the loop for them
    std::atomic<ql_eventHandle*>* published;  // the owner's slot: this handle while running
    std::thread::id thread;                   // set by the thread before it publishes the handle
    event_base* base;
    event* pipeEvent;  // persistent read event on pipeRead
};

// Command types. The pipe itself only carries wake-up bytes: the commands wait in memory,
// so that posting never blocks on a full pipe.
constexpr char QL_EVENT_CMD_RUN = 'r';
constexpr char QL_EVENT_CMD_TIMER = 't';

// Creates the state, its command pipe and event base, and starts the thread, which stores
// the new handle into *published once it runs. Returns 0 at once, before that store, or an
// errno value (nothing started) when the pipe or the event base cannot be made.
// `published` must stay valid until the thread has stored null into it again.
int ql_eventInit(std::atomic<ql_eventHandle*>* published) noexcept;

// Asks the thread to end: sets the die flag and closes the pipe's write end. The thread
// finishes its loop once it has no more events (free every timer and connection first),
// frees the handle and stores null into the owner's slot. Call it once, from any thread
// but the event thread; the handle must not be used afterwards.
void ql_eventClose(ql_eventHandle* events) noexcept;

// Whether the calling thread is the event thread of `events` (false for null). Any thread.
bool ql_eventAmInThread(const ql_eventHandle* events) noexcept;

// Runs func(user) on the event thread: at once when called there, otherwise by posting it
// through the pipe without waiting. Posted functions run in the order their posts reach
// the pipe. The caller keeps `user` alive until func has run (func usually frees it).
// Returns 0, or EPIPE (nothing will run) when the pipe is already closed. Any thread.
int ql_eventRunInThread(ql_eventHandle* events, void (*func)(void*), void* user) noexcept;

// A timer on the event thread: func(user) is called one interval after creation, and again
// one interval after each call that returned nonzero; a call that returns 0 ends the timer
// and frees it.
struct ql_timer;

// Creates a timer with an interval of intervalMsec milliseconds. Returns null when the
// event cannot be made or the pipe is already closed. The timer is the caller's to free
// with ql_timerFree, unless its callback ends it first. Any thread; a timer created on
// another thread must not be freed before the event thread has picked it up (post the
// free with ql_eventRunInThread).
ql_timer* ql_eventTimerNew(ql_eventHandle* events, int (*func)(void*), void* user, int intervalMsec) noexcept;

// Takes the timer out of *timer, sets *timer to null and frees the timer. Called from the
// timer's own callback, the timer is freed when that callback returns, whatever it
// returns. A null *timer is ignored. Event thread only.
void ql_timerFree(ql_timer** timer) noexcept;
