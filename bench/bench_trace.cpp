// 10: the trace's cost. The exchange rate of the library as built (trace off, one relaxed load
// at each hook), and with the trace on to a file, against the same sources with the hooks
// compiled out. Each block runs in a process of its own, the three kinds in turn.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "child_output.h"

// Declared outside the namespace so that it names the C library's variable; inside, it would
// declare a different one.
extern char** environ;

namespace velk::bench {

namespace {

// One way of running the worker. The two library kinds share a program and differ just in the
// environment that run_worker builds.
struct Kind {
    const char* label;
    const char* program;
    bool trace;
};

// Runs one worker; its microseconds per exchange, or a negative number when it failed.
double run_worker(const Kind& kind, const std::string& trace_file, int warm_up, int count,
                  int* wrong) {
    // The inherited environment is copied without VELKCOM_TRACE, so a value set by the caller
    // cannot switch the trace on in the kinds meant to run without it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("VELKCOM_TRACE=", 0) != 0) env.emplace_back(*e);
    }
    if (kind.trace) env.push_back("VELKCOM_TRACE=" + trace_file);
    Child child;
    if (!start_with_output({kind.program, std::to_string(warm_up), std::to_string(count)}, &env,
                           child, nullptr))
        return -1;
    std::string out;
    char buffer[256];
    ssize_t got;
    // The output is read to its end before waitpid, since a child held up on unread output would
    // not exit.
    while ((got = read(child.out_fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(got));
    close(child.out_fd);
    int status = 0;
    waitpid(child.pid, &status, 0);
    double us = -1;
    int bad = 0;
    // A result counts only after a normal exit with status 0 and with both numbers present: "101.5
    // 0" gives 101.5 us and no wrong answers. A failed worker leaves *wrong unchanged.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(out.c_str(), "%lf %d", &us, &bad) != 2) {
        return -1;
    }
    *wrong += bad;
    return us;
}

}  // namespace

void bench_trace_cost(const Options& options, Report& report) {
    const std::string target = "rate with the trace off / hooks compiled out >= 0.97";
    // Both counts are multiples of three, so each kind goes first equally often.
    const int blocks = options.short_mode ? 3 : 9;
    const int per_block = options.short_mode ? 300 : 1500;
    const int warm_up = options.short_mode ? 100 : 300;
    report.section(10, "Trace: exchange rate with the trace off and on, against no hooks at all");
    report.note(
        strf("read_svmem on an unpaced simulator in the worker's process, one drive, baud "
             "code 20; %d blocks of %d a kind, each block a process of its own, the "
             "kinds in turn",
             blocks, per_block));
    progress("10: trace cost");
    // A writable array, because mkstemp puts the real name over the X characters. The descriptor
    // is closed at once, as the workers are given just the name.
    char trace_file[] = "/tmp/velk-bench-trace-XXXXXX";
    const int fd = mkstemp(trace_file);
    if (fd < 0) {
        report.failed(10, target, "no file for the trace");
        return;
    }
    close(fd);
    // The order matters: the ratios below take index 0 as the baseline, 1 as trace off and 2 as
    // trace on.
    const Kind kinds[] = {
        {"hooks compiled out (baseline)", VELK_BENCH_NO_TRACE_WORKER, false},
        {"library, trace off", VELK_BENCH_TRACE_WORKER, false},
        {"library, trace on to a file", VELK_BENCH_TRACE_WORKER, true},
    };
    std::vector<double> periods[3];
    std::vector<double> off_ratio;
    std::vector<double> on_ratio;
    int wrong = 0;
    for (int b = 0; b < blocks; ++b) {
        double us[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (b + k) % 3;  // each kind goes first in turn
            us[which] = run_worker(kinds[which], trace_file, warm_up, per_block, &wrong);
            // Zero is refused as well, since the periods are used as divisors. The trace file is
            // removed before this early return.
            if (us[which] <= 0) {
                unlink(trace_file);
                report.failed(10, target, strf("the worker for \"%s\" failed", kinds[which].label));
                return;
            }
            periods[which].push_back(us[which]);
        }
        // Rates are the inverse of periods, so the baseline's period is on top: 100 us against 102
        // us gives 0.98. Pairing within a block lets slow drifts of the machine largely cancel
        // out.
        off_ratio.push_back(us[0] / us[1]);
        on_ratio.push_back(us[0] / us[2]);
        // Empties the file so that traces do not pile up over the blocks.
        truncate(trace_file, 0);
    }
    unlink(trace_file);
    report.columns("us per exchange");
    for (int k = 0; k < 3; ++k) report.row(kinds[k].label, summarize(periods[k]));
    const Summary off = summarize(off_ratio);
    const Summary on = summarize(on_ratio);
    report.note(
        strf("rate ratio to the baseline (pairs of one block): trace off median %.4f "
             "(min %.4f), trace on to a file median %.4f (min %.4f)",
             off.median, off.min, on.median, on.min));
    if (wrong != 0) report.note(strf("failed or wrong answers: %d", wrong));
    // The ratio with the trace on is reported but not judged, while a wrong answer in any of the
    // three kinds fails the verdict.
    report.verdict(10, target, strf("%.4f", off.median), off.median >= 0.97 && wrong == 0);
}

}  // namespace velk::bench
