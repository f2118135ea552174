// 5 and 6: bringing the link up to one and to sixteen simulated drives, against the floor of
// the pauses the initialisation must make, and close_velk on the idle link that results.
#include <algorithm>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "link.h"
#include "raw_line.h"
#include "velkcom.h"
#include "velksim/bus.h"
#include "worker.h"

namespace velk::bench {

namespace {

constexpr int kBaudCode = 20;

// The pauses owed on every initialisation: the break, 10 ms before each of the two rate
// changes, 15 ms before each of the three all-ENQ frames and 150 ms after the final rate
// change. The 1 ms gap follows a failed attempt or a transaction only, never a successful
// initialisation frame, so none is owed on a healthy bus.
constexpr double kBreakMs = 200;
constexpr double kRateChangeMs = 10;
constexpr double kEnqPauseMs = 15;
constexpr double kSettleMs = 150;
constexpr double kFloorMs = kBreakMs + 2 * kRateChangeMs + 3 * kEnqPauseMs + kSettleMs;
constexpr int kFramesPerAxis = 5;

struct Config {
    const char* label;
    uint16_t mask;
    int axes;
};

constexpr Config kConfigs[] = {{"1 drive", 0x0001, 1}, {"16 drives", 0xFFFF, 16}};

// The median round trip of one frame exchange on this machine, by the raw loop.
double raw_turnaround_us(sim::Bus& bus) {
    RawLine raw;
    Worker worker;
    if (!raw.open(bus.path())) return 0;
    std::vector<double> round_trips;
    worker.run([&] {
        for (int k = 0; k < 200; ++k) {
            Frame answer{};
            const int64_t t0 = now_ns();
            raw.exchange(read_request(0, 0x100 + k), answer, 300);
            round_trips.push_back(us_between(t0, now_ns()));
            sleep_us(1000);
        }
    });
    return median_of(round_trips);
}

}  // namespace

void bench_link_up_and_close(const Options& options, Report& report) {
    const std::string close_target = "close_velk, link idle, < 20 ms";
    const std::string up_target = "bring-up within 5 % of the 415 ms floor";
    const int repetitions = options.short_mode ? 2 : 8;
    progress("5 and 6: bring-up and close");

    sim::Bus buses[2];
    sim::Bus raw_bus;
    for (int i = 0; i < 2; ++i) buses[i].start(kConfigs[i].mask);
    raw_bus.start(0x0001);
    const double turnaround_us = raw_turnaround_us(raw_bus);

    std::vector<double> up_ms[2];
    std::vector<double> close_ms[2];
    std::string why;
    for (int rep = 0; rep < repetitions && why.empty(); ++rep) {
        for (int j = 0; j < 2 && why.empty(); ++j) {
            const int i = (rep + j) % 2;  // each configuration goes first in turn
            fresh_channel();
            const BringUp up = bring_up(buses[i].path(), kBaudCode, 2, kConfigs[i].mask);
            if (!up.ok) {
                why = std::string("the link to ") + kConfigs[i].label + " did not come up";
                break;
            }
            up_ms[i].push_back(up.ms);
            sleep_us(50000);  // the server thread waits for requests: the link is idle
            const int64_t t0 = now_ns();
            close_velk();
            close_ms[i].push_back(ms_between(t0, now_ns()));
        }
    }
    fresh_channel();

    report.section(5, "close_velk with the link up and idle: time until it returns");
    report.note(strf("%d repetitions per bus, after 50 ms without commands", repetitions));
    if (!why.empty()) {
        report.failed(5, close_target, why);
    } else {
        report.columns("ms");
        double worst = 0;
        std::vector<double> all;
        for (int i = 0; i < 2; ++i) {
            const Summary s = summarize(close_ms[i]);
            report.row(std::string("close_velk, link to ") + kConfigs[i].label, s, 3);
            worst = std::max(worst, s.max);
            all.insert(all.end(), close_ms[i].begin(), close_ms[i].end());
        }
        const double median = median_of(all);
        report.verdict(
            5, close_target,
            strf("median %.3f ms, worst %.3f ms (%.4f of the bound)", median, worst, worst / 20.0),
            worst < 20.0);
    }

    report.section(6, "Bringing the link up: the handing over of the configuration to ready");
    report.note(
        strf("floor: break %.0f + 2 rate changes x %.0f + 3 all-ENQ frames x %.0f + %.0f "
             "after the last rate change = %.0f ms; no 1 ms gap is owed on a healthy bus",
             kBreakMs, kRateChangeMs, kEnqPauseMs, kSettleMs, kFloorMs));
    report.note(
        strf("unpaced simulator; init calls every 200 us; %d repetitions per bus, "
             "interleaved; frame round trip by the raw loop: %.1f us",
             repetitions, turnaround_us));
    if (!why.empty()) {
        report.failed(6, up_target, why);
        return;
    }
    report.columns("ms");
    double ratios[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const Summary s = summarize(up_ms[i]);
        report.row(std::string("bring-up, ") + kConfigs[i].label, s, 2);
        ratios[i] = s.median / kFloorMs;
    }
    for (int i = 0; i < 2; ++i) {
        const int frames = kFramesPerAxis * kConfigs[i].axes;
        const double with_frames = kFloorMs + frames * turnaround_us / 1000.0;
        report.note(
            strf("%s: median / floor = %.4f; floor with its %d frame round trips: %.2f "
                 "ms (median / that = %.4f)",
                 kConfigs[i].label, ratios[i], frames, with_frames,
                 summarize(up_ms[i]).median / with_frames));
    }
    report.verdict(6, up_target,
                   strf("1 drive %.4f, 16 drives %.4f of the floor", ratios[0], ratios[1]),
                   ratios[0] <= 1.05 && ratios[1] <= 1.05);
}

}  // namespace velk::bench
