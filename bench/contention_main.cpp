// velk-bench-contention: callers competing for the resource lock. The library's code is linked
// in (not loaded as the shared object), so that the same program can be built a second time
// around the broadcast lock of bench/baseline and the two compared in one run.
//
//   velk-bench-contention CALLERS CALLS [IDLE_US]
//
// Sixteen simulated drives on a pty, baud code 20; CALLERS threads make CALLS read_svmem calls
// in all, back to back, each thread on axes of its own turn. Prints one line:
//   calls failures mismatches median_us p99_us max_us cpu_us_per_exchange switches_per_exchange
// CPU time and context switches are the whole process's (callers, server thread, simulator).
// With IDLE_US each caller pauses that long before every call, so that every exchange finds the
// server thread asleep, as on an idle line; the measured calls then begin and end with a
// getppid() of the first caller, which bench/syscalls looks for in a system-call trace.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_lifecycle.h"
#include "clock.h"
#include "stats.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace {

using namespace velk::bench;

constexpr int32_t kBaudCode = 20;
constexpr int kAxes = 16;

bool bring_up(const std::string& port) {
    int32_t list[kAxes] = {};
    const int64_t deadline = now_ns() + 10'000'000'000LL;
    while (now_ns() < deadline) {
        if (init_velk_config(port.c_str(), kBaudCode, 2, 0, 0, list) == 1) return true;
        sleep_us(200);
    }
    return false;
}

double usage_us(const rusage& u) {
    return u.ru_utime.tv_sec * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1e6 +
           u.ru_stime.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: velk-bench-contention CALLERS CALLS [IDLE_US]\n");
        return 2;
    }
    const int callers = std::atoi(argv[1]);
    const int calls = std::atoi(argv[2]);
    const int64_t idle_us = argc == 4 ? std::atoll(argv[3]) : 0;
    if (callers < 1 || callers > 64 || calls < callers || idle_us < 0) return 2;
    const std::string space = "velk-bench-lock-" + std::to_string(getpid());
    setenv("VELKCOM_NAMESPACE", space.c_str(), 1);

    velk::sim::Bus bus;
    bus.set_log_limit(1024);
    if (!bus.start(0xFFFF)) return 3;
    velk::start_channel();
    if (!bring_up(bus.path())) {
        velk::stop_channel();
        return 4;
    }

    const int per_caller = calls / callers;
    std::vector<std::vector<double>> latencies(static_cast<size_t>(callers));
    std::atomic<int> failures{0};
    std::atomic<int> mismatches{0};
    // Held until every caller exists, so that all start together.
    std::mutex start;
    std::unique_lock<std::mutex> hold_start(start);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double>& mine = latencies[static_cast<size_t>(c)];
            mine.reserve(static_cast<size_t>(per_caller));
            { std::lock_guard<std::mutex> started(start); }
            if (idle_us > 0 && c == 0) getppid();
            for (int k = 0; k < per_caller; ++k) {
                if (idle_us > 0) sleep_us(idle_us);
                const int axis = (c + k * callers) % kAxes;
                const int32_t address = 0x100 + (k & 0xFF);
                int32_t word = 0;
                const int64_t t0 = now_ns();
                const int32_t ok = read_svmem(axis, address, &word);
                mine.push_back(us_between(t0, now_ns()));
                if (ok != 1) {
                    ++failures;
                } else if (word != velk::sim::Bus::default_word(axis, address)) {
                    ++mismatches;
                }
            }
            if (idle_us > 0 && c == 0) getppid();
        });
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    hold_start.unlock();
    for (std::thread& t : threads) t.join();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    velk::stop_channel();

    std::vector<double> all;
    for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
    const Summary s = summarize(all);
    const double n = static_cast<double>(all.size());
    const double switches = static_cast<double>((after.ru_nvcsw - before.ru_nvcsw) +
                                                (after.ru_nivcsw - before.ru_nivcsw));
    std::printf("%zu %d %d %.1f %.1f %.1f %.2f %.2f\n", all.size(), failures.load(),
                mismatches.load(), s.median, s.p99, s.max, (usage_us(after) - usage_us(before)) / n,
                switches / n);
    return 0;
}
