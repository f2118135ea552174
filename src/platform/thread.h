// The worker thread and the pauses of the library.
#pragma once

#include <cstdint>

namespace velk::platform {

struct ThreadHandle {
    uint64_t native;  // pthread_t on POSIX
    bool running;
};

// Starts entry() on a new thread with the default stack size. False when it cannot be started.
// While the library loads on Windows, where no thread can begin, the thread is only prepared
// and begins at thread_begin.
bool thread_start(void (*entry)(), ThreadHandle* out);
// Begins a thread that thread_start only prepared; nothing for any other. False when it
// cannot be started. Both leave the system's error number in errno when they fail.
bool thread_begin(ThreadHandle* thread);
// Waits until the thread has returned from entry(), then lets go of it.
void thread_join(ThreadHandle* thread);
// Raises the calling thread to the highest priority the system grants and makes its timers
// precise, so that 1 ms pauses last 1 ms. Refusal is not an error.
void thread_make_time_critical();
// Pauses the calling thread. Ends early when the stop signal fires (stop_signal.h).
void sleep_ms(uint32_t ms);
// Microseconds on a clock that never jumps.
uint64_t monotonic_us();
// Whole milliseconds, rounded up, from now until deadline_us on that clock; 0 once it has come.
inline uint32_t ms_until(uint64_t deadline_us) {
    const uint64_t now = monotonic_us();
    return now >= deadline_us ? 0 : static_cast<uint32_t>((deadline_us - now + 999) / 1000);
}

}  // namespace velk::platform
