#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>

#include "platform/posix/system_calls.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"

namespace velk::platform {

namespace {

void* run_entry(void* entry) {
    reinterpret_cast<void (*)()>(entry)();
    return nullptr;
}

}  // namespace

bool thread_start(void (*entry)(), ThreadHandle* out) {
    pthread_t thread;
    const int error =
        system_calls().pthread_create(&thread, nullptr, run_entry, reinterpret_cast<void*>(entry));
    if (error != 0) {
        out->running = false;
        errno = error;  // where the caller's report of the failure looks for it
        return false;
    }
    out->native = static_cast<uint64_t>(thread);
    out->running = true;
    return true;
}

bool thread_begin(ThreadHandle*) {
    return true;  // every thread begins in thread_start here
}

void thread_join(ThreadHandle* thread) {
    if (!thread->running) return;
    system_calls().pthread_join(static_cast<pthread_t>(thread->native), nullptr);
    // Cleared so that a second join returns at once; joining the same pthread twice is undefined.
    thread->running = false;
}

void thread_make_time_critical() {
    // The default slack of 50 us would make every 1 ms pause between frames noticeably longer.
    const SystemCalls& calls = system_calls();
    calls.set_timer_slack(1UL);
    struct sched_param param;
    // Linux has a FIFO minimum of 1, which makes this 10.
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
    if (calls.pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    // Without the right to real-time scheduling, the best an ordinary user may have.
    calls.setpriority(PRIO_PROCESS, static_cast<id_t>(calls.gettid()), -20);
}

uint64_t monotonic_us() {
    struct timespec now;
    system_calls().clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void sleep_ms(uint32_t ms) {
    const SystemCalls& calls = system_calls();
    struct timespec deadline;
    calls.clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Keeps the nanoseconds below one second, as the clock calls require: 1500 ms from 2 s
    // 700000000 ns gives 3 s 1200000000 ns, carried to 4 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (stop_signal_fired()) return;
        // Asked for again on each round, because a repair may have put the pipe under another
        // number.
        int fd = stop_signal_fd();
        struct timespec now;
        calls.clock_gettime(CLOCK_MONOTONIC, &now);
        long long left_ns =
            (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) return;
        struct timespec left = {static_cast<time_t>(left_ns / 1000000000LL),
                                static_cast<long>(left_ns % 1000000000LL)};
        if (fd < 0) {
            calls.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
            continue;
        }
        struct pollfd wake = {fd, POLLIN, 0};
        // Readable while not fired: the number is no longer our pipe's.
        if (calls.ppoll(&wake, 1, &left, nullptr) > 0 && !stop_signal_fired()) stop_signal_repair();
    }
}

}  // namespace velk::platform
