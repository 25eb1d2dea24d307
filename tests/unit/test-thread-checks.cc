#include "libquenlit/thread-checks.h"

#include <gtest/gtest.h>

#include "libquenlit/platform.h"
#include "support/event-session.h"

using quenlit_test::EventSessionTest;

namespace {

class ThreadChecks : public EventSessionTest {
  protected:
    void SetUp() override {
        // The session's event thread runs: the child of a death test must start afresh.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EventSessionTest::SetUp();
    }
};

}  // namespace

TEST_F(ThreadChecks, KeptContractsPass) {
    {
        ql_lockGuard guard(session->lock);
        QL_ASSERT_SESSION_LOCKED(session);
        QL_ASSERT_EVENT_THREAD_OR_SESSION_LOCKED(session);
    }
    bool ran = false;
    runInEventThread([&] {
        QL_ASSERT_EVENT_THREAD(session);
        QL_ASSERT_EVENT_THREAD_OR_SESSION_LOCKED(session);
        ran = true;
    });
    EXPECT_TRUE(ran);
    const ql_session* none = nullptr;  // a torrent made without a session
    QL_ASSERT_EVENT_THREAD(none);
    QL_ASSERT_SESSION_LOCKED(none);
}

#ifdef QUENLIT_THREAD_CHECKS

TEST_F(ThreadChecks, BrokenContractsAbortNamingWhereAndWhat) {
    EXPECT_DEATH(QL_ASSERT_EVENT_THREAD(session),
                 "test-thread-checks.cc:[0-9]+: .*broken thread contract: on the event thread");
    EXPECT_DEATH(QL_ASSERT_SESSION_LOCKED(session), "broken thread contract: holds the session lock");
    EXPECT_DEATH(QL_ASSERT_EVENT_THREAD_OR_SESSION_LOCKED(session),
                 "broken thread contract: on the event thread or holds the session lock");
}

#else

TEST_F(ThreadChecks, OffTheyEvaluateNothing) {
    int evaluated = 0;
    QL_ASSERT_EVENT_THREAD((++evaluated, session));
    QL_ASSERT_SESSION_LOCKED((++evaluated, session));
    EXPECT_EQ(evaluated, 0);
}

#endif
