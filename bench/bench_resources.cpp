// 3 and 4: what the library costs beside the line: heap allocations per exchange, and CPU time
// while the link is up with nothing to do. velkcom-sim runs as a process of its own here, so
// that the simulator's own allocations and CPU time stay out of the figures.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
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

// Prints one row in the column widths of the heading line in bench_allocations, so the two formats
// must change together. Zero exchanges means that a ratio makes no sense: both fields show a dash
// and the division is skipped. With 25 allocations in 5000 exchanges the last column reads 0.0050.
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

// CPU time of the threads of this process other than the calling one, from the scheduler's
// own accounting (the first field of /proc/self/task/<tid>/schedstat, in ns). The threads are
// found once and their files kept open, so that a reading costs two system calls a thread. With
// the simulator in a process of its own and nothing else started, they are the library's
// server thread alone.
class OtherThreadsClock {
public:
    // Must run on the thread that will do the measuring, because the thread that constructs the
    // object is the one left out. If the task directory cannot be opened the list stays empty, and
    // threads() and ns() both give 0.
    OtherThreadsClock() {
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return;
        const long self = static_cast<long>(gettid());
        while (const dirent* entry = readdir(tasks)) {
            char* end = nullptr;
            const long tid = std::strtol(entry->d_name, &end, 10);
            // The entries "." and ".." are dropped here: strtol stops at the dot, so *end is not
            // the terminator.
            if (*end != 0 || tid <= 0 || tid == self) continue;
            const std::string path = "/proc/self/task/" + std::string(entry->d_name) + "/schedstat";
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // A thread whose file cannot be opened is left out, so threads() counts opened files.
            // Threads started after this scan are not seen.
            if (fd >= 0) fds_.push_back(fd);
        }
        closedir(tasks);
    }
    ~OtherThreadsClock() {
        for (int fd : fds_) close(fd);
    }
    // The object owns its descriptors; a copy would close the same ones a second time.
    OtherThreadsClock(const OtherThreadsClock&) = delete;
    OtherThreadsClock& operator=(const OtherThreadsClock&) = delete;

    int threads() const { return static_cast<int>(fds_.size()); }
    int64_t ns() const {
        int64_t total = 0;
        for (int fd : fds_) {
            char text[96];
            // Reading at offset 0 each time gets fresh figures from the open file without a seek.
            // One byte of the buffer is kept for the terminator.
            const ssize_t n = pread(fd, text, sizeof text - 1, 0);
            // A thread that can no longer be read adds nothing to the sum.
            if (n <= 0) continue;
            text[n] = 0;
            // strtoll stops at the first space, which picks out the first field.
            total += std::strtoll(text, nullptr, 10);
        }
        return total;
    }

private:
    std::vector<int> fds_;
};

struct CpuWindow {
    double process_percent;  // of one core
    double others_percent;   // every thread but this one
    double switches_s;       // context switches of the whole process per second
};

// The totals are taken from the first reading to the last, not averaged from the windows, so they
// also hold the little work done between windows.
struct CpuRun {
    std::vector<CpuWindow> windows;
    double process_percent = 0;  // over all the windows
    double others_percent = 0;
    int threads = 0;
};

// Sleeps through count windows and compares the clocks around each sleep. The calling thread does
// nothing else meanwhile, so what it adds is its own wake-ups and clock readings.
CpuRun cpu_windows(int count, int64_t window_us) {
    CpuRun run;
    // Taken once for the whole run: the server thread must already exist here to be counted.
    const OtherThreadsClock others;
    run.threads = others.threads();
    const int64_t cpu_start = process_cpu_ns();
    const int64_t others_start = others.ns();
    const int64_t wall_start = now_ns();
    for (int i = 0; i < count; ++i) {
        // The readings are nested: wall time is read last before the sleep and first after it,
        // with the other threads' clock, the process clock and the switch counts outside it in
        // that order. The process interval thus encloses that of the other threads.
        rusage before{};
        rusage after{};
        getrusage(RUSAGE_SELF, &before);
        const int64_t cpu0 = process_cpu_ns();
        const int64_t others0 = others.ns();
        const int64_t wall0 = now_ns();
        sleep_us(window_us);
        const int64_t wall1 = now_ns();
        const int64_t others1 = others.ns();
        const int64_t cpu1 = process_cpu_ns();
        getrusage(RUSAGE_SELF, &after);
        const double wall = static_cast<double>(wall1 - wall0);
        const long switches =
            (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
        // All three times are in nanoseconds: 50 us of CPU in a window of 1 s is 50,000 / 1e9, or
        // 0.005 %. The switches are divided by the wall time in seconds.
        run.windows.push_back({100.0 * static_cast<double>(cpu1 - cpu0) / wall,
                               100.0 * static_cast<double>(others1 - others0) / wall,
                               switches / (wall / 1e9)});
    }
    const double wall = static_cast<double>(now_ns() - wall_start);
    run.process_percent = 100.0 * static_cast<double>(process_cpu_ns() - cpu_start) / wall;
    run.others_percent = 100.0 * static_cast<double>(others.ns() - others_start) / wall;
    return run;
}

// Turns the windows into one vector per figure for summarize. The others flag is false for the
// closed channel, where there is no server thread to show.
void cpu_rows(Report& report, const std::string& label, const CpuRun& run, bool others) {
    std::vector<double> process;
    std::vector<double> threads;
    std::vector<double> switches;
    for (const CpuWindow& w : run.windows) {
        process.push_back(w.process_percent);
        threads.push_back(w.others_percent);
        switches.push_back(w.switches_s);
    }
    if (others) report.row(label + ": server thread, % of a core", summarize(threads), 5);
    report.row(label + ": process, % of a core", summarize(process), 5);
    report.row(label + ": context switches/s", summarize(switches), 1);
}

}  // namespace

void bench_allocations(const Options& options, Report& report) {
    const std::string target = "heap allocations per exchange = 0";
    const int exchanges = options.short_mode ? 500 : 5000;
    const int warm_up = options.short_mode ? 50 : 200;
    report.section(3, "Heap allocations per exchange once the link is up");
    report.note(
        "velkcom-sim in a process of its own; malloc, calloc, realloc and the aligned "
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
    // A hook that saw nothing would report 0 allocations and pass the target, so it has to prove
    // itself before anything is counted.
    if (!alloc::hook_sees_allocations()) {
        report.failed(3, target, "the allocation hook sees no allocation made in a library");
        return;
    }
    fresh_channel();
    // The bring-up has a window of its own, so its allocations are shown but do not enter the
    // figure per exchange.
    alloc::open_window();
    const BringUp up = bring_up(library_sim.path(), kBaudCode, 2, 0x0001);
    const alloc::Counts during_bring_up = alloc::close_window();
    if (!up.ok) {
        report.failed(3, target, "the link did not come up");
        return;
    }
    int library_wrong = 0;
    // The warm-up runs before the window opens, which keeps allocations made on first use out of
    // the count.
    library_block(warm_up, 0, nullptr, &library_wrong);
    alloc::open_window();
    library_block(exchanges, 0, nullptr, &library_wrong);
    const alloc::Counts library = alloc::close_window();

    // The raw line and its worker are created after the library's window has closed; the count
    // covers the whole process, so their allocations would otherwise be charged to the library.
    RawLine raw;
    Worker worker;
    if (!raw.open(raw_sim.path())) {
        report.failed(3, target, "cannot open the baseline's pty");
        return;
    }
    alloc::Counts baseline;
    int raw_wrong = 0;
    // The window opens and closes inside the job, so that handing the job to the worker is not
    // counted with the baseline.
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
    report.note(
        "the hook was checked first: it counts strdup and operator new made in the "
        "C and C++ libraries");
    if (library_wrong != 0 || raw_wrong != 0) {
        report.note(
            strf("failed or wrong answers: library %d, baseline %d", library_wrong, raw_wrong));
    }
    // The test uses the whole count, not the rounded ratio, so a single allocation fails it. Wrong
    // library answers fail it too, as those exchanges may not have taken the usual path.
    report.verdict(
        3, target,
        strf("%.4f (%llu in %d exchanges)", static_cast<double>(library.allocations) / exchanges,
             static_cast<unsigned long long>(library.allocations), exchanges),
        library.allocations == 0 && library_wrong == 0);
}

void bench_idle_cpu(const Options& options, Report& report) {
    const std::string target = "idle-link CPU < 0.01 % of a core";
    const int windows = options.short_mode ? 2 : 10;
    const int baseline_windows = options.short_mode ? 1 : 5;
    constexpr int64_t kWindowUs = 1000000;
    report.section(4, "CPU time with the link up and no commands");
    report.note(
        strf("velkcom-sim in a process of its own; %d windows of 1 s with the link up and "
             "idle, then %d with the channel closed (no server thread) as the baseline",
             windows, baseline_windows));
    report.note(
        "the server thread's time from the scheduler's per-thread accounting; the "
        "process's from its CPU clock (it holds this program's own wake-ups too)");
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
    // Lets the activity of the bring-up die down before the first window.
    sleep_us(200000);
    const CpuRun up = cpu_windows(windows, kWindowUs);
    // Read before close_velk takes the link down; a link lost during the windows would make the
    // idle figure meaningless.
    const bool still_ready = get_velk_state() == LINK_READY;
    close_velk();
    // Keeps the tail of the closing out of the baseline windows.
    sleep_us(100000);
    const CpuRun closed = cpu_windows(baseline_windows, kWindowUs);
    fresh_channel();

    report.columns("per 1 s window");
    cpu_rows(report, "link up", up, true);
    cpu_rows(report, "baseline", closed, false);
    // With any other number of threads the sum cannot be put down to the server thread. The
    // verdict then falls back on the CPU time of the whole process, which includes this thread.
    const bool measured = up.threads == 1;
    // One percent of a core is 10,000 us a second, hence the factor 1e4: 0.005 % is 50 us.
    report.note(
        strf("over %d s with the link up: server thread %.5f %% of a core (%.1f us of CPU "
             "a second), process %.5f %%; baseline process %.5f %%",
             windows, up.others_percent, up.others_percent * 1e4, up.process_percent,
             closed.process_percent));
    if (!measured) {
        report.note(
            strf("threads besides this one: %d (expected the server thread alone)", up.threads));
    }
    if (!still_ready) report.note("the link was no longer ready at the end of the windows");
    const double figure = measured ? up.others_percent : up.process_percent;
    // A figure of 0.004 % gives "25x under 0.1 %"; zero is handled apart to avoid dividing by it.
    const std::string under = figure > 0 ? strf("%.0fx under 0.1 %%", 0.1 / figure) : "none seen";
    report.verdict(4, target,
                   strf("%.5f %% (%s)%s", figure, under.c_str(), measured ? "" : ", process"),
                   figure < 0.01 && still_ready);
}

}  // namespace velk::bench
