// 3 and 4: what the library costs beside the line: heap allocations per exchange, and CPU time
// while the link is up with nothing to do. velkcom-sim runs as a process of its own here, so
// that the simulator's own allocations and CPU time stay out of the figures.
#include <sys/resource.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "benchmarks.h"
#include "clock.h"
#include "exchange_loops.h"
#include "link.h"
#include "raw_line.h"
#include "sim_process.h"
#include "velkcom.h"
#include "worker.h"

namespace velk::bench {

namespace {

constexpr int kBaudCode = 20;

void count_row(Report& report, const std::string& label, uint64_t exchanges,
               const alloc::Counts& c) {
    const std::string per =
        exchanges > 0 ? strf("%.4f", static_cast<double>(c.allocations) / exchanges) : "-";
    const std::string count = exchanges > 0 ? std::to_string(exchanges) : "-";
    report.line(strf("   %-36s %9s %8llu %8llu %10llu %12s", label.c_str(), count.c_str(),
                     static_cast<unsigned long long>(c.allocations),
                     static_cast<unsigned long long>(c.frees),
                     static_cast<unsigned long long>(c.bytes), per.c_str()));
}

struct CpuWindow {
    double percent;     // of one core
    double switches_s;  // context switches of the whole process per second
};

std::vector<CpuWindow> cpu_windows(int count, int64_t window_us) {
    std::vector<CpuWindow> out;
    for (int i = 0; i < count; ++i) {
        rusage before{};
        rusage after{};
        getrusage(RUSAGE_SELF, &before);
        const int64_t cpu0 = process_cpu_ns();
        const int64_t wall0 = now_ns();
        sleep_us(window_us);
        const int64_t cpu1 = process_cpu_ns();
        const int64_t wall1 = now_ns();
        getrusage(RUSAGE_SELF, &after);
        const double seconds = (wall1 - wall0) / 1e9;
        const long switches = (after.ru_nvcsw + after.ru_nivcsw) -
                              (before.ru_nvcsw + before.ru_nivcsw);
        out.push_back({100.0 * static_cast<double>(cpu1 - cpu0) / static_cast<double>(wall1 - wall0),
                       switches / seconds});
    }
    return out;
}

double mean_percent(const std::vector<CpuWindow>& windows) {
    double sum = 0;
    for (const CpuWindow& w : windows) sum += w.percent;
    return windows.empty() ? 0 : sum / static_cast<double>(windows.size());
}

void cpu_rows(Report& report, const std::string& label, const std::vector<CpuWindow>& windows) {
    std::vector<double> percent;
    std::vector<double> switches;
    for (const CpuWindow& w : windows) {
        percent.push_back(w.percent);
        switches.push_back(w.switches_s);
    }
    report.row(label + ": CPU, % of one core", summarize(percent), 5);
    report.row(label + ": context switches/s", summarize(switches), 1);
}

}  // namespace

void bench_allocations(const Options& options, Report& report) {
    const std::string target = "heap allocations per exchange = 0";
    const int exchanges = options.short_mode ? 500 : 5000;
    const int warm_up = options.short_mode ? 50 : 200;
    report.section(3, "Heap allocations per exchange once the link is up");
    report.note("velkcom-sim in a process of its own; malloc, calloc, realloc and the aligned "
                "forms counted over this whole process (operator new comes through malloc)");
    progress("3: heap allocations");
    std::string why;
    SimProcess library_sim;
    SimProcess raw_sim;
    if (!library_sim.start(options.sim_command, {"--count", "1"}, &why) ||
        !raw_sim.start(options.sim_command, {"--count", "1"}, &why)) {
        report.failed(3, target, why);
        return;
    }
    if (!alloc::hook_sees_allocations()) {
        report.failed(3, target, "the allocation hook sees no allocation made in a library");
        return;
    }
    fresh_channel();
    alloc::open_window();
    const BringUp up = bring_up(library_sim.path(), kBaudCode, 2, 0x0001);
    const alloc::Counts during_bring_up = alloc::close_window();
    if (!up.ok) {
        report.failed(3, target, "the link did not come up");
        return;
    }
    int library_wrong = 0;
    library_block(warm_up, 0, nullptr, &library_wrong);
    alloc::open_window();
    library_block(exchanges, 0, nullptr, &library_wrong);
    const alloc::Counts library = alloc::close_window();

    RawLine raw;
    Worker worker;
    if (!raw.open(raw_sim.path())) {
        report.failed(3, target, "cannot open the baseline's pty");
        return;
    }
    alloc::Counts baseline;
    int raw_wrong = 0;
    worker.run([&] {
        raw_block(raw, warm_up, 0, nullptr, &raw_wrong);
        alloc::open_window();
        raw_block(raw, exchanges, 0, nullptr, &raw_wrong);
        baseline = alloc::close_window();
    });

    report.line(strf("   %-36s %9s %8s %8s %10s %12s", "", "exchanges", "allocs", "frees", "bytes",
                     "per exchange"));
    count_row(report, "library: read_svmem", static_cast<uint64_t>(exchanges), library);
    count_row(report, "baseline: raw loop", static_cast<uint64_t>(exchanges), baseline);
    count_row(report, "(bring-up: init calls until ready)", 0, during_bring_up);
    report.note("the hook was checked first: it counts strdup and operator new made in the "
                "C and C++ libraries");
    if (library_wrong != 0 || raw_wrong != 0) {
        report.note(strf("failed or wrong answers: library %d, baseline %d", library_wrong,
                         raw_wrong));
    }
    report.verdict(3, target,
                   strf("%.4f (%llu in %d exchanges)",
                        static_cast<double>(library.allocations) / exchanges,
                        static_cast<unsigned long long>(library.allocations), exchanges),
                   library.allocations == 0 && library_wrong == 0);
}

void bench_idle_cpu(const Options& options, Report& report) {
    const std::string target = "idle-link CPU < 0.01 % of a core";
    const int windows = options.short_mode ? 2 : 10;
    const int baseline_windows = options.short_mode ? 1 : 5;
    constexpr int64_t kWindowUs = 1000000;
    report.section(4, "CPU time of the process with the link up and no commands");
    report.note(strf("velkcom-sim in a process of its own; %d windows of 1 s with the link up and "
                     "idle, then %d with the channel closed (no server thread) as the baseline",
                     windows, baseline_windows));
    progress("4: idle CPU");
    std::string why;
    SimProcess sim;
    if (!sim.start(options.sim_command, {"--count", "1"}, &why)) {
        report.failed(4, target, why);
        return;
    }
    fresh_channel();
    if (!bring_up(sim.path(), kBaudCode, 2, 0x0001).ok) {
        report.failed(4, target, "the link did not come up");
        return;
    }
    sleep_us(200000);
    const int64_t cpu0 = process_cpu_ns();
    const int64_t wall0 = now_ns();
    const std::vector<CpuWindow> up = cpu_windows(windows, kWindowUs);
    const double total = 100.0 * static_cast<double>(process_cpu_ns() - cpu0) /
                         static_cast<double>(now_ns() - wall0);
    const bool still_ready = get_velk_state() == LINK_READY;
    close_velk();
    sleep_us(100000);
    const std::vector<CpuWindow> closed = cpu_windows(baseline_windows, kWindowUs);
    fresh_channel();

    report.columns("per 1 s window");
    cpu_rows(report, "link up", up);
    cpu_rows(report, "baseline", closed);
    const double own = total - mean_percent(closed);
    report.note(strf("link up over %d s: %.5f %% of one core (%.1f us of CPU a second); above "
                     "the baseline: %+.5f %%",
                     windows, total, total * 1e4, own));
    if (!still_ready) report.note("the link was no longer ready at the end of the windows");
    const std::string under = total > 0 ? strf("%.0fx under 0.1 %%", 0.1 / total) : "none seen";
    report.verdict(4, target, strf("%.5f %% (%s)", total, under.c_str()),
                   total < 0.01 && still_ready);
}

}  // namespace velk::bench
