// 1 and 2: read_svmem through the exported API against the benchmark's own raw loop, each with a
// simulated drive on a pty of its own, unpaced. The raw loop runs on a thread set up like the
// library's server thread and pauses 1 ms after each answer as that thread does.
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
    const std::string target = "own cost of one exchange (median) <= 25 us";
    const int blocks = options.short_mode ? 3 : 10;
    const int per_block = options.short_mode ? 30 : 100;
    report.section(2, "Latency of one exchange with the line idle: call to return");
    report.note(
        strf("unpaced simulator, one drive; %lld ms of quiet before each exchange; %d "
             "blocks of %d a side, interleaved",
             static_cast<long long>(kIdleUs / 1000), blocks, per_block));
    progress("2: exchange latency");
    Pair pair;
    const std::string why = pair.set_up();
    if (!why.empty()) {
        report.failed(2, target, why);
        return;
    }
    int library_wrong = 0;
    int raw_wrong = 0;
    std::vector<double> warm;
    library_latency(20, 0, kIdleUs, warm, &library_wrong);
    pair.worker.run([&] { raw_latency(pair.raw, 20, 0, kIdleUs, warm, &raw_wrong); });
    library_wrong = 0;
    raw_wrong = 0;

    std::vector<double> library_us;
    std::vector<double> raw_us;
    library_us.reserve(static_cast<size_t>(blocks * per_block));
    raw_us.reserve(static_cast<size_t>(blocks * per_block));
    for (int b = 0; b < blocks; ++b) {
        auto run_library = [&] {
            library_latency(per_block, b * per_block, kIdleUs, library_us, &library_wrong);
        };
        auto run_raw = [&] {
            pair.worker.run([&] {
                raw_latency(pair.raw, per_block, b * per_block, kIdleUs, raw_us, &raw_wrong);
            });
        };
        if (b % 2 == 0) {
            run_library();
            run_raw();
        } else {
            run_raw();
            run_library();
        }
    }
    std::vector<double> differences;
    for (size_t i = 0; i < library_us.size() && i < raw_us.size(); ++i) {
        differences.push_back(library_us[i] - raw_us[i]);
    }
    const Summary library = summarize(library_us);
    const Summary raw = summarize(raw_us);
    report.columns("us");
    report.row("library: read_svmem", library);
    report.row("baseline: write to answer read", raw);
    report.row("paired difference", summarize(differences));
    const double own = library.median - raw.median;
    report.note(
        strf("library's own cost: %+.1f us at the median (%.2f x the baseline's round trip)", own,
             library.median / raw.median));
    note_wrong(report, library_wrong, raw_wrong);
    report.verdict(2, target, strf("%+.1f us (%.1f vs %.1f us)", own, library.median, raw.median),
                   own <= 25.0 && library_wrong == 0);
}

}  // namespace velk::bench
