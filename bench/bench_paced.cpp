// 8: exchanges per second when the simulator paces its answers by the wire time (10 bits a
// byte at the bus's rate, the request's 16 bytes before the answer's 16), against the physical
// limit of the line: 32 bytes of wire time plus the 1 ms pause after every transaction. The raw
// loop on a second paced bus shows how close the simulator itself lets a client come.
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

// One measured rate: the code given to the link, the same rate in bits per second for the limit,
// and the block counts and sizes for a full and for a short run.
struct Rate {
    int code;
    int baud;
    int blocks;
    int per_block;
    int short_blocks;
    int short_per_block;
};

// The slower line gets fewer exchanges because each takes at least about 34 ms: 3 x 40 of them
// need some 4 s a side, where 4 x 400 at 115200 baud need about 6 s.
constexpr Rate kRates[] = {{20, 115200, 4, 400, 2, 60}, {4, 9600, 3, 40, 1, 12}};

double limit_rate(int baud) {
    return 1.0 / (32.0 * 10.0 / baud + kGapUs / 1e6);
}

}  // namespace

void bench_paced_rate(const Options& options, Report& report) {
    const std::string target = "paced rate / physical limit >= 0.97";
    report.section(8, "Exchanges per second on a paced line, against the physical limit");
    report.note(
        "limit: 32 bytes x 10 bits of wire time + the 1 ms pause; one drive; library and "
        "raw loop on paced buses of their own, blocks interleaved");
    progress("8: paced exchange rate");
    Worker worker;
    double ratios[2] = {0, 0};
    std::string figures[2];
    for (int i = 0; i < 2; ++i) {
        const Rate& rate = kRates[i];
        const int blocks = options.short_mode ? rate.short_blocks : rate.blocks;
        const int per_block = options.short_mode ? rate.short_per_block : rate.per_block;
        sim::Bus library_bus;
        sim::Bus raw_bus;
        for (sim::Bus* bus : {&library_bus, &raw_bus}) {
            bus->set_pacing(true);
            bus->set_log_limit(1024);
        }
        if (!library_bus.start(0x0001) || !raw_bus.start(0x0001)) {
            report.failed(8, target, "no pty for the simulator");
            return;
        }
        fresh_channel();
        RawLine raw;
        // A failed open is kept in raw_up and reported after the library's bring-up, together with
        // a failed raw bring-up.
        bool raw_up = raw.open(raw_bus.path());
        if (!bring_up(library_bus.path(), rate.code, 2, 0x0001).ok) {
            report.failed(8, target, strf("the link at %d baud did not come up", rate.baud));
            return;
        }
        if (raw_up) worker.run([&] { raw_up = raw_bring_up(raw, kLoopAxis, rate.code); });
        // Pacing follows the rate each bus has switched to, so a bus left at another rate would be
        // compared with the wrong limit.
        if (!raw_up || library_bus.current_baud_code() != rate.code ||
            raw_bus.current_baud_code() != rate.code) {
            report.failed(8, target, strf("the buses did not switch to %d baud", rate.baud));
            return;
        }
        int library_wrong = 0;
        int raw_wrong = 0;
        // Five unmeasured exchanges a side come first; the wrong-answer counts they leave are
        // replaced below by those of the measured blocks.
        library_block(5, 0, nullptr, &library_wrong);
        worker.run([&] { raw_block(raw, 5, 0, nullptr, &raw_wrong); });
        InterleavedBlocks runs = interleaved_blocks(raw, worker, blocks, per_block);
        library_wrong = runs.library_wrong;
        raw_wrong = runs.raw_wrong;
        std::vector<double>& library_periods = runs.library_periods;
        std::vector<double>& raw_periods = runs.raw_periods;
        // The references change the periods in place from microseconds to the milliseconds of the
        // column heading. The rates come from separate vectors and are not touched.
        for (double& us : library_periods) us /= 1000.0;
        for (double& us : raw_periods) us /= 1000.0;
        const double limit = limit_rate(rate.baud);
        const double library_rate = median_of(runs.library_rates);
        const double raw_rate = median_of(runs.raw_rates);
        ratios[i] = library_rate / limit;
        report.note(strf("%d baud (code %d): %d blocks of %d exchanges a side", rate.baud,
                         rate.code, blocks, per_block));
        report.columns("ms per exchange");
        report.row("library: read_svmem", summarize(library_periods), 3);
        report.row("baseline: raw loop", summarize(raw_periods), 3);
        report.note(
            strf("rate: library %.2f, raw loop %.2f, limit %.2f ex/s (%.3f ms); library / "
                 "limit %.4f, raw / limit %.4f, library / raw %.4f",
                 library_rate, raw_rate, limit, 1000.0 / limit, ratios[i], raw_rate / limit,
                 library_rate / raw_rate));
        if (library_wrong != 0 || raw_wrong != 0) {
            report.note(
                strf("failed or wrong answers: library %d, baseline %d", library_wrong, raw_wrong));
            // A wrong answer on the library's side sets the ratio to 0, which fails the verdict,
            // since fast but wrong exchanges prove nothing. Wrong answers of the raw loop are just
            // noted.
            ratios[i] = library_wrong != 0 ? 0 : ratios[i];
        }
        figures[i] = strf("%d: %.4f (raw loop %.4f)", rate.baud, ratios[i], raw_rate / limit);
    }
    // Both rates must pass on their own: 0.97 of the limit is about 256.8 exchanges a second at
    // 115200 baud and 28.3 at 9600.
    report.verdict(8, target, figures[0] + ", " + figures[1] + " of the limit",
                   ratios[0] >= 0.97 && ratios[1] >= 0.97);
}

}  // namespace velk::bench
