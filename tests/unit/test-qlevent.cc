#include "libquenlit/qlevent.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/platform.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every wait in these tests ends after this long, so a broken event thread fails a test
// instead of hanging it.
constexpr auto kPatience = 5s;

class EventThread : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ql_eventInit(&slot), 0);
        const auto deadline = Clock::now() + kPatience;
        while (slot.load() == nullptr && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        events = slot.load();
        ASSERT_NE(events, nullptr);
    }

    void TearDown() override {
        if (events == nullptr) return;
        ql_eventClose(events);
        const auto deadline = Clock::now() + kPatience;
        while (slot.load() != nullptr && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(slot.load(), nullptr) << "the event thread did not end";
    }

    // Runs fn on the event thread and waits until it has run.
    template <typename Fn>
    void runAndWait(Fn fn) {
        struct Job {
            Fn fn;
            std::promise<void> done;
        } job{std::move(fn), {}};
        auto finished = job.done.get_future();
        ASSERT_EQ(ql_eventRunInThread(
                      events,
                      [](void* user) {
                          auto* j = static_cast<Job*>(user);
                          j->fn();
                          j->done.set_value();
                      },
                      &job),
                  0);
        ASSERT_EQ(finished.wait_for(kPatience), std::future_status::ready);
    }

    std::atomic<ql_eventHandle*> slot{nullptr};
    ql_eventHandle* events = nullptr;
};

TEST_F(EventThread, PostedFunctionRunsOnTheEventThread) {
    EXPECT_FALSE(ql_eventAmInThread(events));
    bool ranThere = false;
    runAndWait([&] { ranThere = ql_eventAmInThread(events); });
    EXPECT_TRUE(ranThere);
}

TEST_F(EventThread, OnTheEventThreadTheFunctionRunsBeforeTheCallReturns) {
    bool ranBeforeReturn = false;
    runAndWait([&] {
        bool ran = false;
        ql_eventRunInThread(
            events, [](void* user) { *static_cast<bool*>(user) = true; }, &ran);
        ranBeforeReturn = ran;
    });
    EXPECT_TRUE(ranBeforeReturn);
}

struct OrderJob {
    std::vector<int>* seen;  // touched only on the event thread
    int value;
};

TEST_F(EventThread, CommandsRunInTheOrderPosted) {
    std::vector<int> seenThere;
    std::vector<OrderJob> jobs;
    for (int i = 0; i < 200; ++i)
        jobs.push_back({&seenThere, i});
    for (OrderJob& job : jobs) {
        ASSERT_EQ(ql_eventRunInThread(
                      events,
                      [](void* user) {
                          auto* j = static_cast<OrderJob*>(user);
                          j->seen->push_back(j->value);
                      },
                      &job),
                  0);
    }
    std::vector<int> seen;
    runAndWait([&] { seen = seenThere; });
    ASSERT_EQ(seen.size(), jobs.size());
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(seen[i], i);
}

// A thread that holds a lock the event thread is waiting for can still post any number of
// commands: posting must never wait for the event thread to read them.
TEST_F(EventThread, PostingNeverWaitsForTheEventThread) {
    static std::mutex held;
    static std::atomic<int> ran{0};
    ran = 0;
    std::unique_lock hold(held);
    ASSERT_EQ(ql_eventRunInThread(
                  events, [](void*) { std::lock_guard wait(held); }, nullptr),
              0);

    constexpr int kCommands = 100000;  // far more than a socket buffer holds
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        for (int i = 0; i < kCommands; ++i)
            ql_eventRunInThread(
                events, [](void*) { ++ran; }, nullptr);
        posted = true;
    });
    for (int i = 0; i < 500 && !posted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(posted);
    hold.unlock();
    poster.join();
    for (int i = 0; i < 500 && ran < kCommands; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran, kCommands);
}

TEST_F(EventThread, UnknownCommandByteIsIgnored) {
    std::vector<int> seen;
    auto record = [&](int n) { runAndWait([&seen, n] { seen.push_back(n); }); };
    record(1);
    {
        ql_lockGuard guard(events->pipeLock);
        ASSERT_EQ(send(events->pipeWrite, "x", 1, MSG_NOSIGNAL), 1);
    }
    record(2);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// A timer's counters and the moments of its calls; touched only on the event thread
// until `done` is ready.
struct TimerProbe {
    int calls = 0;
    int stopAfter = 0;  // return 0 on this call
    Clock::time_point created;
    std::vector<Clock::time_point> at;
    ql_timer* timer = nullptr;
    bool freeInCallback = false;
    std::promise<void> done;
};

int probeCallback(void* user) {
    auto* probe = static_cast<TimerProbe*>(user);
    probe->at.push_back(Clock::now());
    ++probe->calls;
    if (probe->freeInCallback) {
        ql_timerFree(&probe->timer);
        probe->done.set_value();
        return 1;  // asks for more, but the timer is already freed
    }
    if (probe->calls == probe->stopAfter) {
        probe->done.set_value();
        return 0;
    }
    return 1;
}

TEST_F(EventThread, PeriodicTimerKeepsItsInterval) {
    TimerProbe probe;
    probe.stopAfter = 5;
    probe.created = Clock::now();
    probe.timer = ql_eventTimerNew(events, probeCallback, &probe, 20);
    ASSERT_NE(probe.timer, nullptr);
    ASSERT_EQ(probe.done.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(probe.at.size(), 5u);
    // The first call comes one interval after creation, each next one an interval later
    // (less a few milliseconds: the loop's clock is coarser than the test's).
    EXPECT_GE(probe.at[0] - probe.created, 15ms);
    for (size_t i = 1; i < probe.at.size(); ++i)
        EXPECT_GE(probe.at[i] - probe.at[i - 1], 15ms);
}

// Waits on the event thread for `ticks` calls of a second timer with the same interval, so
// that a timer that should have ended had every chance to run again.
void outlast(ql_eventHandle* events, int intervalMsec, int ticks) {
    TimerProbe witness;
    witness.stopAfter = ticks;
    ASSERT_NE(ql_eventTimerNew(events, probeCallback, &witness, intervalMsec), nullptr);
    ASSERT_EQ(witness.done.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST_F(EventThread, TimerReturningZeroRunsOnce) {
    TimerProbe probe;
    probe.stopAfter = 1;
    ASSERT_NE(ql_eventTimerNew(events, probeCallback, &probe, 10), nullptr);
    ASSERT_EQ(probe.done.get_future().wait_for(kPatience), std::future_status::ready);
    outlast(events, 10, 5);
    int calls = 0;
    runAndWait([&] { calls = probe.calls; });
    EXPECT_EQ(calls, 1);
}

TEST_F(EventThread, TimerFreedInsideItsCallbackRunsOnce) {
    TimerProbe probe;
    probe.freeInCallback = true;
    // Created on the event thread, so that probe.timer is set before the callback reads it.
    runAndWait([&] {
        probe.timer = ql_eventTimerNew(events, probeCallback, &probe, 10);
        ASSERT_NE(probe.timer, nullptr);
    });
    ASSERT_EQ(probe.done.get_future().wait_for(kPatience), std::future_status::ready);
    outlast(events, 10, 5);
    int calls = 0;
    ql_timer* left = nullptr;
    runAndWait([&] {
        calls = probe.calls;
        left = probe.timer;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(left, nullptr);
}

TEST_F(EventThread, TimerCreatedAndFreedOnTheEventThreadNeverRuns) {
    TimerProbe probe;
    probe.stopAfter = 1;
    runAndWait([&] {
        probe.timer = ql_eventTimerNew(events, probeCallback, &probe, 10);
        ASSERT_NE(probe.timer, nullptr);
        ql_timerFree(&probe.timer);
        EXPECT_EQ(probe.timer, nullptr);
    });
    outlast(events, 10, 5);
    int calls = -1;
    runAndWait([&] { calls = probe.calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(EventThread, TimerCreatedOnTheEventThreadRuns) {
    TimerProbe probe;
    probe.stopAfter = 2;
    runAndWait([&] { ASSERT_NE(ql_eventTimerNew(events, probeCallback, &probe, 5), nullptr); });
    EXPECT_EQ(probe.done.get_future().wait_for(kPatience), std::future_status::ready);
}

}  // namespace
