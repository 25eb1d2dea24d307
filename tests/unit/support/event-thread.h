// Running work on a session's event thread from a test's thread and waiting for it: the one
// helper that the unit tests (through runOnEventThread in event-session.h) and the fuzz
// targets share. It needs neither GoogleTest nor the support library.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "libquenlit/session.h"

namespace quenlit_test {

// Runs func on the session's event thread and waits until it ran (everything posted before
// it has run then too), at most `patience`. False when the event thread refused the call or
// did not run it in time: the call may still come then, and finds its job alive.
inline bool runOnEventThreadWithin(ql_session* session, std::function<void()> func,
                                   std::chrono::milliseconds patience) {
    struct Job {
        std::function<void()> func;
        std::promise<void> done;
    };
    auto job = std::make_shared<Job>(Job{std::move(func), {}});
    std::future<void> done = job->done.get_future();
    auto posted = std::make_unique<std::shared_ptr<Job>>(job);
    const int err = ql_runInEventThread(
        session,
        [](void* user) {
            std::unique_ptr<std::shared_ptr<Job>> job(static_cast<std::shared_ptr<Job>*>(user));
            (*job)->func();
            (*job)->done.set_value();
        },
        posted.get());
    if (err != 0) return false;
    posted.release();  // the event thread owns it now
    return done.wait_for(patience) == std::future_status::ready;
}

}  // namespace quenlit_test
