// The benchmarks, each measured beside its baseline in the same run.
#pragma once

#include <string>

#include "report.h"

namespace velk::bench {

struct Options {
    bool short_mode = false;
    std::string sim_command;  // velkcom-sim, for the figures that need it in a process of its own
};

// 1 and 2: read_svmem against the raw baseline on the unpaced simulator.
void bench_exchange_rate(const Options& options, Report& report);
void bench_exchange_latency(const Options& options, Report& report);
// 3 and 4: heap allocations per exchange, CPU time of an idle link (simulator in a process).
void bench_allocations(const Options& options, Report& report);
void bench_idle_cpu(const Options& options, Report& report);
// 5 and 6: close_velk with the link idle, bringing the link up to one and to sixteen drives.
void bench_link_up_and_close(const Options& options, Report& report);
// 7: receive time-outs against their bounds, with a silent drive.
void bench_timeouts(const Options& options, Report& report);
// 8: exchanges per second on a line paced by its wire time, against the physical limit.
void bench_paced_rate(const Options& options, Report& report);
// 9: callers competing for the resource lock, against the lock it replaced.
void bench_lock_contention(const Options& options, Report& report);
// 10: the exchange rate with the trace off and on to a file, against the hooks compiled out.
void bench_trace_cost(const Options& options, Report& report);

}  // namespace velk::bench
