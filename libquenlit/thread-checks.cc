#include "libquenlit/thread-checks.h"

#include <cstdio>
#include <cstdlib>

bool ql_threadIsEventThreadOf(const ql_session* session) noexcept {
    return session == nullptr || ql_amInEventThread(session);
}

bool ql_threadHoldsLockOf(const ql_session* session) noexcept {
    return session == nullptr || ql_sessionIsLockedByMe(session);
}

bool ql_threadIsEventThreadOrHoldsLockOf(const ql_session* session) noexcept {
    return ql_threadIsEventThreadOf(session) || ql_threadHoldsLockOf(session);
}

void ql_threadContractBroken(const char* contract, const char* file, int line,
                             const char* function) noexcept {
    fprintf(stderr, "%s:%d: %s: broken thread contract: %s\n", file, line, function, contract);
    fflush(stderr);
    abort();
}
