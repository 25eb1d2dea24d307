// Checked thread contracts. Where a function's comment says "Event thread" or "the caller
// holds the session lock", its first lines say the same to the machine:
//
//     void ql_fooPulse(ql_foo* foo) noexcept {
//         QL_ASSERT_EVENT_THREAD(foo->session);
//         QL_ASSERT_SESSION_LOCKED(foo->session);
//         ...
//
// A broken contract prints the file, line, function and the contract, then aborts, so that
// a test that breaks it fails there and then, whether or not a race happens to show. A null
// session (a torrent made without one, as tools and tests do) has no event thread and no
// lock: every contract on it holds. The checks are built when QUENLIT_THREAD_CHECKS is
// defined, which the CMake option of the same name does (on in every build type but Release
// and MinSizeRel); otherwise they compile to nothing and do not evaluate their argument.
#pragma once

#include "libquenlit/session.h"

// Whether the calling thread keeps the contract on `session` (null: always).
bool ql_threadIsEventThreadOf(const ql_session* session) noexcept;
bool ql_threadHoldsLockOf(const ql_session* session) noexcept;
bool ql_threadIsEventThreadOrHoldsLockOf(const ql_session* session) noexcept;

// Prints "<file>:<line>: <function>: broken thread contract: <contract>" and aborts.
[[noreturn]] void ql_threadContractBroken(const char* contract, const char* file, int line,
                                          const char* function) noexcept;

#ifdef QUENLIT_THREAD_CHECKS
#define QL_CHECK_THREAD_CONTRACT(isKept, contract) \
    ((isKept) ? void(0) : ql_threadContractBroken(contract, __FILE__, __LINE__, __func__))
#else
#define QL_CHECK_THREAD_CONTRACT(isKept, contract) void(sizeof(isKept))
#endif

// The calling thread is the event thread of `session` (a ql_session*, const or not).
#define QL_ASSERT_EVENT_THREAD(session) \
    QL_CHECK_THREAD_CONTRACT(ql_threadIsEventThreadOf(session), "on the event thread")

// The calling thread holds the lock of `session`.
#define QL_ASSERT_SESSION_LOCKED(session) \
    QL_CHECK_THREAD_CONTRACT(ql_threadHoldsLockOf(session), "holds the session lock")

// Either: for state that the event thread changes with the lock held and that others read
// under the lock.
#define QL_ASSERT_EVENT_THREAD_OR_SESSION_LOCKED(session)                  \
    QL_CHECK_THREAD_CONTRACT(ql_threadIsEventThreadOrHoldsLockOf(session), \
                             "on the event thread or holds the session lock")
