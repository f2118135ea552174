/*
 * Puts threads to sleep on a 32-bit word and wakes them through the futex system call; both sides
 * pass the private flag, so waiter and waker must be in one process.
 */
#include <linux/futex.h>

#include <cerrno>
#include <climits>

#include "platform/posix/futex.h"
#include "platform/posix/system_calls.h"

namespace velk::platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

FutexWait futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline) {
    // The bitset form takes an absolute time on the monotonic clock.
    const long rc = system_calls().futex(reinterpret_cast<uint32_t*>(word),
                                         FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, deadline,
                                         nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc == 0) return FutexWait::woken;
    // EAGAIN (the word no longer held expected) and EINTR both end up as not_slept.
    return errno == ETIMEDOUT ? FutexWait::timeout : FutexWait::not_slept;
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
    // A negative count wakes every sleeper: -1 becomes INT_MAX.
    system_calls().futex(reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
                         static_cast<uint32_t>(count < 0 ? INT_MAX : count), nullptr, nullptr, 0);
}

}  // namespace velk::platform
