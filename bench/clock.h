// Time as the benchmarks read it: the monotonic clock in nanoseconds, the process's CPU time and
// plain relative sleeps.
#pragma once

#include <time.h>

#include <cstdint>

namespace velk::bench {

inline int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline int64_t process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void sleep_us(int64_t us) {
    timespec pause{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) != 0) {
    }
}

inline double us_between(int64_t from_ns, int64_t to_ns) {
    return (to_ns - from_ns) / 1e3;
}
inline double ms_between(int64_t from_ns, int64_t to_ns) {
    return (to_ns - from_ns) / 1e6;
}

}  // namespace velk::bench
