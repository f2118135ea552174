// velk-bench: every benchmark of the library, each beside its baseline, printed as one table.
//
//   velk-bench [--short] [--only N[,N...]] [--sim PATH]
//
// --short runs a small version of every benchmark (a smoke test: the figures are printed, and
// only a benchmark that cannot run at all fails the run). Targets missed are reported in the
// table; they do not change the exit status.
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "command_line.h"
#include "link.h"
#include "report.h"
#include "velkcom.h"
#include "worker.h"

#ifndef VELK_BENCH_SIM
#define VELK_BENCH_SIM "velkcom-sim"
#endif

namespace {

using namespace velk::bench;

const char kUsage[] =
    "usage: velk-bench [--short] [--only N[,N...]] [--sim PATH]\n"
    "  --short   a small version of every benchmark, in well under a minute\n"
    "  --only    run only the benchmarks numbered (1 to 10; 5 and 6 run together)\n"
    "  --sim     the velkcom-sim command (default: the one built beside this program)\n";

bool parse_only(const std::string& text, std::set<int>& out) {
    std::vector<int64_t> numbers;
    if (!velk::tools::parse_number_list(text, 1, 10, 10, numbers)) return false;
    out.insert(numbers.begin(), numbers.end());
    return true;
}

std::string first_line_of(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

void print_header(Report& report, const Options& options) {
    char stamp[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    utsname host{};
    uname(&host);
    std::string scheduling;
    {
        Worker probe;
        scheduling = probe.scheduling();
    }
    report.line(
        strf("VELKCOM benchmarks, %s run, %s", options.short_mode ? "short" : "full", stamp));
    report.line(strf("host: %ld cpus, %s %s, load average %s", sysconf(_SC_NPROCESSORS_ONLN),
                     host.sysname, host.release, first_line_of("/proc/loadavg").c_str()));
    report.line(strf("baseline thread: 1 ns timer slack, %s (as the library's server thread)",
                     scheduling.c_str()));
    report.line("figures: minimum, median and p99 (nearest rank; the largest below 100 samples)");
}

}  // namespace

int main(int argc, char** argv) {
    use_private_namespace();

    Options options;
    options.sim_command = VELK_BENCH_SIM;
    std::set<int> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--short") {
            options.short_mode = true;
        } else if (arg == "--only" && i + 1 < argc && parse_only(argv[i + 1], only)) {
            ++i;
        } else if (arg == "--sim" && i + 1 < argc) {
            options.sim_command = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    auto selected = [&](int n) { return only.empty() || only.count(n) != 0; };

    // Threads started from here on inherit it: the simulator's serving threads then put a paced
    // answer's bytes on the line when they are due rather than up to 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    Report report;
    print_header(report, options);
    if (selected(1)) bench_exchange_rate(options, report);
    if (selected(2)) bench_exchange_latency(options, report);
    if (selected(3)) bench_allocations(options, report);
    if (selected(4)) bench_idle_cpu(options, report);
    if (selected(5) || selected(6)) bench_link_up_and_close(options, report);
    if (selected(7)) bench_timeouts(options, report);
    if (selected(8)) bench_paced_rate(options, report);
    if (selected(9)) bench_lock_contention(options, report);
    if (selected(10)) bench_trace_cost(options, report);
    report.summary();
    close_velk();
    return report.any_failed() ? 1 : 0;
}
