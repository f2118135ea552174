// 9: callers competing for the resource lock on a healthy line, the lock that hands itself to
// its oldest waiter against the broadcast lock it replaced, each in a process of its own
// (velk-bench-contention and velk-bench-contention-broadcast), taking turns run by run.
#include <cstdio>
#include <string>
#include <vector>

#include "benchmarks.h"

#ifndef VELK_BENCH_CONTENTION
// A bare name is looked up in PATH by the shell that popen starts; the build can define a full
// path instead.
#define VELK_BENCH_CONTENTION "velk-bench-contention"
#endif
#ifndef VELK_BENCH_CONTENTION_BASELINE
#define VELK_BENCH_CONTENTION_BASELINE "velk-bench-contention-broadcast"
#endif

namespace velk::bench {

namespace {

// The figures of one run, in the units the child prints; they mean something only when ran is
// true.
struct Contention {
    bool ran = false;
    long calls = 0;
    int failures = 0;
    int mismatches = 0;
    double median_us = 0;
    double p99_us = 0;
    double max_us = 0;
    double cpu_us = 0;    // per exchange, whole process
    double switches = 0;  // per exchange, voluntary and involuntary
};

// Runs one build as a child process and reads its result from standard output: eight numbers, in
// the order of the fscanf below, which must match what the program prints. A program that cannot
// be found still gets past popen, because the shell itself starts; it then shows as missing
// numbers and a non-zero exit status.
Contention run_contention(const char* program, int callers, int calls) {
    Contention c;
    const std::string command = strf("'%s' %d %d", program, callers, calls);
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return c;
    c.ran = std::fscanf(out, "%ld %d %d %lf %lf %lf %lf %lf", &c.calls, &c.failures, &c.mismatches,
                        &c.median_us, &c.p99_us, &c.max_us, &c.cpu_us, &c.switches) == 8;
    // pclose stands first so that it runs even when the parse failed; otherwise the stream and the
    // child would be left behind. A run counts only with all eight numbers and exit status 0.
    c.ran = pclose(out) == 0 && c.ran;
    return c;
}

// The label and caller count fill 10 + 1 + 2 + 8 = 21 characters, the width of the blank first
// column in the heading, so a change to one needs the other. Latencies turn from microseconds to
// milliseconds here, while CPU time stays in microseconds.
std::string row_of(const char* lock, int callers, const Contention& c) {
    return strf("%-10s %2d callers %7ld %5d %9.2f %9.2f %9.2f %8.1f %7.2f", lock, callers, c.calls,
                c.failures + c.mismatches, c.median_us / 1000, c.p99_us / 1000, c.max_us / 1000,
                c.cpu_us, c.switches);
}

}  // namespace

void bench_lock_contention(const Options& options, Report& report) {
    // These strings are only labels: the limits 1.3 and 1.5 stand again as numbers in the checks
    // below and must be changed together with them.
    const std::string target = "0 lock failures at 2, 4, 16 callers; p99 <= N x 1.3 x median(1)";
    const std::string fail_target = "0 lock failures at 2, 4, 16 callers (p99 not judged)";
    const std::string cpu_target = "CPU per exchange, 16 callers <= 1.5 x 1 caller";
    const int calls = options.short_mode ? 400 : 20000;
    // The 1 has to come first: its run is the yardstick for both the latency bound and the CPU
    // ratio. The last entry is the one whose CPU time is compared with it.
    const int counts[] = {1, 2, 4, 16};
    report.section(9, "Callers competing for the resource lock, hand-off against broadcast");
    report.note(
        strf("16 unpaced simulated drives, baud code 20; %d read_svmem calls back to back per "
             "run, spread over the callers' threads and over the 16 axes",
             calls));
    report.note("hand-off: the library's lock; broadcast: the lock before it (bench-only build)");
    report.note(
        "CPU and context switches: per exchange, the whole process (callers, server, simulator)");
    report.line(strf("   %-21s %7s %5s %9s %9s %9s %8s %7s", "", "calls", "fail", "median ms",
                     "p99 ms", "max ms", "CPU us", "csw"));
    // Hand-off runs only, in the order of counts, so that index i means the same in both.
    // Broadcast results are printed for comparison and never judged.
    std::vector<Contention> fair;
    for (int callers : counts) {
        progress(strf("9: resource lock, %d callers", callers));
        // Which build goes first alternates, so that a drift of the machine favours neither.
        Contention handoff;
        Contention broadcast;
        if (callers % 2 == 0) {
            handoff = run_contention(VELK_BENCH_CONTENTION, callers, calls);
            broadcast = run_contention(VELK_BENCH_CONTENTION_BASELINE, callers, calls);
        } else {
            broadcast = run_contention(VELK_BENCH_CONTENTION_BASELINE, callers, calls);
            handoff = run_contention(VELK_BENCH_CONTENTION, callers, calls);
        }
        // Without a hand-off run the bounds cannot be worked out, so the benchmark ends as failed.
        // A missing broadcast run costs only a note.
        if (!handoff.ran) {
            report.failed(9, target,
                          strf("velk-bench-contention did not run (%d callers)", callers));
            return;
        }
        report.line("   " + row_of("hand-off", callers, handoff));
        if (broadcast.ran) {
            report.line("   " + row_of("broadcast", callers, broadcast));
        } else {
            report.note("broadcast: the baseline build did not run");
        }
        fair.push_back(handoff);
    }
    const double one = fair[0].median_us;
    bool none_failed = true;
    bool within = true;
    std::string figure;
    for (size_t i = 0; i < fair.size(); ++i) {
        const int n = counts[i];
        // The bound grows with the number of callers, as each may have to wait for the others'
        // turns: with a lone median of 2000 us, 4 callers get 4 x 1.3 x 2000 = 10400 us, or 10.4
        // ms. The lone caller is held to 1.3 times its own median.
        within = within && fair[i].p99_us <= n * 1.3 * one;
        none_failed = none_failed && fair[i].failures == 0 && fair[i].mismatches == 0;
        figure += strf("%s%d: %d failed, p99 %.1f ms (bound %.1f)", i ? "; " : "", n,
                       fair[i].failures + fair[i].mismatches, fair[i].p99_us / 1000,
                       n * 1.3 * one / 1000);
    }
    if (options.short_mode) {
        // A p99 of a few hundred calls is a handful of samples: only the failures are judged.
        report.verdict(9, fail_target, figure, none_failed);
    } else {
        report.verdict(9, target, figure, none_failed && within);
    }
    // For example, 300 us at 16 callers against 250 us at one gives 1.20, within the limit of 1.5.
    const double ratio = fair.back().cpu_us / fair.front().cpu_us;
    const std::string cpu_figure =
        strf("%.2f x (%.1f vs %.1f us)", ratio, fair.back().cpu_us, fair.front().cpu_us);
    if (options.short_mode) {
        report.not_judged(9, cpu_target, cpu_figure,
                          "a short run's few calls a thread leave CPU time to chance");
        return;
    }
    report.verdict(9, cpu_target, cpu_figure, ratio <= 1.5);
}

}  // namespace velk::bench
