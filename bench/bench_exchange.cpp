// 1 and 2: read_svmem through the exported API against the benchmark's own raw loop, each with a
// simulated drive on a pty of its own, unpaced. The raw loop runs on a thread set up like the
// library's server thread and pauses 1 ms after each answer as that thread does. For 2 the two
// take turns exchange by exchange, in a shuffled order, with their threads pinned.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "exchange_loops.h"
#include "link.h"
#include "raw_line.h"
#include "velkcom.h"
#include "velksim/bus.h"
#include "worker.h"

namespace velk::bench {

namespace {

constexpr int kBaudCode = 20;
constexpr int64_t kIdleUs = 4000;  // well past the 1 ms pause: the server thread waits again

struct Pair {
    sim::Bus library_bus;
    sim::Bus raw_bus;
    RawLine raw;
    Worker worker;

    std::string set_up() {
        library_bus.set_log_limit(1024);
        raw_bus.set_log_limit(1024);
        if (!library_bus.start(0x0001) || !raw_bus.start(0x0001)) return "no pty for the simulator";
        fresh_channel();
        if (!bring_up(library_bus.path(), kBaudCode, 2, 0x0001).ok)
            return "the link did not come up";
        if (!raw.open(raw_bus.path())) return "cannot open the baseline's pty";
        return {};
    }
};

// The threads of this process, by id.
std::set<pid_t> task_ids() {
    std::set<pid_t> ids;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(tasks);
    return ids;
}

bool pin(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

enum class Layout { one_cpu, split };

// Pins the threads for a pass of benchmark 2 to the given CPUs: the caller (this thread) and the
// baseline's worker to one CPU; the library's server thread to the same CPU (one_cpu) or to a
// second (split); the simulators' threads to a third. `started` holds the threads that set-up
// started: the simulators' and the server thread. Returns what was done, for the table. Three CPUs
// this process may use, the last ones first; fewer when it may not use three.
std::vector<int> three_cpus() {
    std::vector<int> cpus;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 3; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    return cpus;
}

std::string pin_threads(const std::vector<int>& cpus, const std::set<pid_t>& started,
                        Worker& worker, Layout layout) {
    if (cpus.size() < 3) return "threads not pinned: fewer than three CPUs allowed";
    const int server_cpu = layout == Layout::one_cpu ? cpus[0] : cpus[1];
    bool ok = pin(static_cast<pid_t>(syscall(SYS_gettid)), cpus[0]);
    worker.run([&] { ok = pin(0, cpus[0]) && ok; });
    int simulators = 0;
    for (pid_t tid : started) {
        // The server thread is the one scheduled as time-critical; the rest serve the ptys.
        const bool server = sched_getscheduler(tid) == SCHED_FIFO ||
                            getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) == -20;
        if (!server) ++simulators;
        if (!pin(tid, server ? server_cpu : cpus[2]) && task_ids().count(tid) != 0) ok = false;
    }
    if (!ok) return "threads not pinned: the system refused";
    return strf(
        "pinned: caller and baseline loop to CPU %d, server thread to CPU %d, %d "
        "simulator threads to CPU %d",
        cpus[0], server_cpu, simulators, cpus[2]);
}

struct Pairs {
    Summary library;
    Summary raw;
    Summary own;  // library minus baseline, pair by pair
    double ratio = 0;
    int library_wrong = 0;
    int raw_wrong = 0;
};

// `count` pairs of one exchange through the library and one by the baseline, each pair in a
// random order, so that a drift of the machine or a rhythm of its own favours neither side.
Pairs measure_pairs(RawLine& raw, Worker& worker, int count, uint32_t seed) {
    Pairs out;
    std::vector<double> library_us;
    std::vector<double> raw_us;
    std::vector<double> differences;
    std::mt19937 order(seed);
    for (int k = 0; k < count; ++k) {
        auto run_library = [&] { library_latency(1, k, kIdleUs, library_us, &out.library_wrong); };
        auto run_raw = [&] {
            worker.run([&] { raw_latency(raw, 1, k, kIdleUs, raw_us, &out.raw_wrong); });
        };
        if ((order() & 1) != 0) {
            run_library();
            run_raw();
        } else {
            run_raw();
            run_library();
        }
        differences.push_back(library_us.back() - raw_us.back());
    }
    out.library = summarize(library_us);
    out.raw = summarize(raw_us);
    out.own = summarize(differences);
    out.ratio = out.library.median / out.raw.median;
    return out;
}

void note_wrong(Report& report, int library_wrong, int raw_wrong) {
    if (library_wrong == 0 && raw_wrong == 0) return;
    report.note(strf("failed or wrong answers: library %d, baseline %d", library_wrong, raw_wrong));
}

}  // namespace

void bench_exchange_rate(const Options& options, Report& report) {
    const std::string target = "exchange rate library/baseline >= 0.97";
    const int blocks = options.short_mode ? 3 : 10;
    const int per_block = options.short_mode ? 200 : 500;
    const int warm_up = options.short_mode ? 100 : 300;
    report.section(1, "Sustained exchange rate: read_svmem through the API against the raw loop");
    report.note(
        strf("unpaced simulator on a pty, one drive, baud code %d; %d blocks of %d "
             "exchanges a side, interleaved, after %d to warm up",
             kBaudCode, blocks, per_block, warm_up));
    progress("1: exchange rate");
    Pair pair;
    const std::string why = pair.set_up();
    if (!why.empty()) {
        report.failed(1, target, why);
        return;
    }
    int library_wrong = 0;
    int raw_wrong = 0;
    library_block(warm_up, 0, nullptr, &library_wrong);
    pair.worker.run([&] { raw_block(pair.raw, warm_up, 0, nullptr, &raw_wrong); });
    InterleavedBlocks runs = interleaved_blocks(pair.raw, pair.worker, blocks, per_block);
    library_wrong = runs.library_wrong;
    raw_wrong = runs.raw_wrong;
    std::vector<double> ratios;
    for (size_t b = 0; b < runs.library_rates.size(); ++b) {
        ratios.push_back(runs.library_rates[b] / runs.raw_rates[b]);
    }
    report.columns("us per exchange");
    report.row("library: read_svmem", summarize(runs.library_periods));
    report.row("baseline: write, read, 1 ms pause", summarize(runs.raw_periods));
    const Summary ratio = summarize(ratios);
    const double library_rate = median_of(runs.library_rates);
    const double raw_rate = median_of(runs.raw_rates);
    report.note(
        strf("rate (median of blocks): library %.1f ex/s, baseline %.1f ex/s; ratio of "
             "the pairs: min %.4f, median %.4f",
             library_rate, raw_rate, ratio.min, ratio.median));
    note_wrong(report, library_wrong, raw_wrong);
    report.verdict(1, target,
                   strf("%.4f (%.1f vs %.1f ex/s)", ratio.median, library_rate, raw_rate),
                   ratio.median >= 0.97 && library_wrong == 0);
}

void bench_exchange_latency(const Options& options, Report& report) {
    const std::string target = "own cost (median) <= 35 us and round trip <= 1.4 x";
    const int pairs = options.short_mode ? 200 : 2500;
    report.section(2, "Latency of one exchange with the line idle: call to return");
    report.note(
        strf("unpaced simulator, one drive; %lld ms of quiet before each exchange; per pass %d "
             "pairs of one library and one baseline exchange, each pair in a random order",
             static_cast<long long>(kIdleUs / 1000), pairs));
    progress("2: exchange latency");
    Pair pair;
    const std::set<pid_t> before = task_ids();
    const std::string why = pair.set_up();
    if (!why.empty()) {
        report.failed(2, target, why);
        return;
    }
    std::set<pid_t> started;
    for (pid_t tid : task_ids()) {
        if (before.count(tid) == 0) started.insert(tid);
    }
    int wrong = 0;
    std::vector<double> warm;
    library_latency(20, 0, kIdleUs, warm, &wrong);
    pair.worker.run([&] { raw_latency(pair.raw, 20, 0, kIdleUs, warm, &wrong); });

    // One pass with the caller and the server thread on one CPU: the hand-over between them is
    // the library's own. A second with them apart adds what the machine charges for waking a
    // thread on another CPU, twice per exchange (there and back).
    const struct {
        Layout layout;
        const char* name;
    } passes[] = {{Layout::one_cpu, "caller and server thread on one CPU"},
                  {Layout::split, "caller and server thread on two CPUs"}};
    const std::vector<int> cpus = three_cpus();
    // The pins end with this benchmark: threads that later ones start inherit this thread's.
    cpu_set_t unpinned;
    const bool restore = sched_getaffinity(0, sizeof unpinned, &unpinned) == 0;
    uint32_t seed = 20261224;
    for (const auto& pass : passes) {
        report.note(strf("-- %s; %s", pass.name,
                         pin_threads(cpus, started, pair.worker, pass.layout).c_str()));
        const Pairs m = measure_pairs(pair.raw, pair.worker, pairs, seed++);
        report.columns("us");
        report.row("library: read_svmem", m.library);
        report.row("baseline: write to answer read", m.raw);
        report.row("own cost: paired difference", m.own);
        note_wrong(report, m.library_wrong, m.raw_wrong);
        const std::string figure =
            strf("%+.1f us (p99 %+.1f), %.2f x (%.1f vs %.1f us)", m.own.median, m.own.p99, m.ratio,
                 m.library.median, m.raw.median);
        const std::string labelled = target + ", " + pass.name;
        if (!options.short_mode) {
            report.verdict(2, labelled, figure,
                           m.own.median <= 35.0 && m.ratio <= 1.4 && m.library_wrong == 0);
        } else {
            report.not_judged(2, labelled, figure,
                              "a short run has too few samples to judge it; run bench/run");
        }
    }
    if (restore) {
        sched_setaffinity(0, sizeof unpinned, &unpinned);
        pair.worker.run([&] { sched_setaffinity(0, sizeof unpinned, &unpinned); });
    }
}

}  // namespace velk::bench
