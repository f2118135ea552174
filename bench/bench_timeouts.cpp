// 7: how long a transaction with a silent drive lasts against the bound its receive time-out
// sets, with retry count 0 so that one attempt is made. read_svmem waits 100 ms, and its caller
// sees the end; save_param waits 1000 ms on the line, longer than its caller's 300 ms, so its
// end is read from the simulator's log: the request and the next frame the library sends. The
// next command goes to a second drive: a request to the silent axis itself would first wait
// for the quiet interval that follows a transaction without an answer.
#include <chrono>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "clock.h"
#include "link.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk::bench {

namespace {

constexpr int kAxis = 0;
constexpr int kNextAxis = 1;
// Past the quiet interval that holds back the next request to an axis that did not answer, so
// that each silent call starts on a line left alone.
constexpr int64_t kBetweenRepsUs = 200 * 1000;
constexpr int kBaudCode = 20;
constexpr double kPerByteMs = 1;  // the read multiplier of baud code 20
constexpr double kShortBoundMs = 100 + 16 * kPerByteMs;
constexpr double kLongBoundMs = 1000 + 16 * kPerByteMs;

double ms_apart(const sim::ReceivedFrame& a, const sim::ReceivedFrame& b) {
    return std::chrono::duration<double, std::milli>(b.at - a.at).count();
}

// The time from the first request in the log, which must start with `code`, to the request
// after it; -1 when the log does not hold the two.
double wire_ms(const sim::Bus& bus, const char* code) {
    std::vector<sim::ReceivedFrame> requests;
    for (const sim::ReceivedFrame& frame : bus.frames()) {
        if (!frame.enq) requests.push_back(frame);
    }
    if (requests.size() < 2 || requests[0].command.compare(0, 2, code) != 0) return -1;
    return ms_apart(requests[0], requests[1]);
}

bool within(double figure, double bound) {
    return figure >= 0.9 * bound && figure <= 1.1 * bound;
}

}  // namespace

void bench_timeouts(const Options& options, Report& report) {
    const std::string target = "receive time-outs within 10 % of their bound";
    const int short_reps = options.short_mode ? 3 : 15;
    const int long_reps = options.short_mode ? 1 : 4;
    report.section(7, "Receive time-out accuracy: a silent drive, retry count 0, baud code 20");
    report.note(
        strf("bounds: time-out + 16 x %.0f ms per byte = %.0f ms (read_svmem, 100 ms) and "
             "%.0f ms (save_param, 1000 ms)",
             kPerByteMs, kShortBoundMs, kLongBoundMs));
    report.note(
        strf("%d repetitions of read_svmem, %d of save_param; the next command follows "
             "at once (on a second drive), so the wire figure also holds the pauses of 1 ms "
             "after the attempt and after the transaction; 200 ms between repetitions",
             short_reps, long_reps));
    progress("7: receive time-outs");
    sim::Bus bus;
    if (!bus.start(0x0003)) {
        report.failed(7, target, "no pty for the simulator");
        return;
    }
    fresh_channel();
    if (!bring_up(bus.path(), kBaudCode, 0, 0x0003).ok) {
        report.failed(7, target, "the link did not come up");
        return;
    }
    int32_t word = 0;
    for (int k = 0; k < 20; ++k) read_svmem(kAxis, 0x100 + k, &word);

    int unexpected = 0;
    std::vector<double> short_call;
    std::vector<double> short_wire;
    for (int rep = 0; rep < short_reps; ++rep) {
        bus.clear_frames();
        bus.inject(kAxis, sim::Fault::silent, 1);
        const int64_t t0 = now_ns();
        const int32_t silent = read_svmem(kAxis, 0x120, &word);
        const int64_t t1 = now_ns();
        const int32_t next = read_svmem(kNextAxis, 0x121, &word);
        const double wire = wire_ms(bus, "R4");
        if (silent != 0 || next != 1 || wire < 0) {
            ++unexpected;
            continue;
        }
        short_call.push_back(ms_between(t0, t1));
        short_wire.push_back(wire);
        sleep_us(kBetweenRepsUs);
    }

    std::vector<double> long_call;
    std::vector<double> long_wire;
    std::vector<double> long_next;
    for (int rep = 0; rep < long_reps; ++rep) {
        bus.clear_frames();
        bus.inject(kAxis, sim::Fault::silent, 1);
        const int64_t t0 = now_ns();
        const int32_t silent = save_param(kAxis);
        const int64_t t1 = now_ns();
        // Each try waits up to 300 ms for the transaction still on the line.
        int64_t answered = -1;
        for (int attempt = 0; attempt < 12 && answered < 0; ++attempt) {
            if (read_svmem(kNextAxis, 0x122, &word) == 1) answered = now_ns();
        }
        const double wire = wire_ms(bus, "V6");
        if (silent != 0 || answered < 0 || wire < 0) {
            ++unexpected;
            continue;
        }
        long_call.push_back(ms_between(t0, t1));
        long_wire.push_back(wire);
        long_next.push_back(ms_between(t0, answered));
        sleep_us(kBetweenRepsUs);
    }

    report.columns("ms");
    report.row("read_svmem: call to return", summarize(short_call), 2);
    report.row("read_svmem: request to next request", summarize(short_wire), 2);
    report.row("save_param: call to return (300 ms)", summarize(long_call), 2);
    report.row("save_param: request to next request", summarize(long_wire), 2);
    report.row("save_param: call to next answer", summarize(long_next), 2);
    if (unexpected != 0) report.note(strf("repetitions that went otherwise: %d", unexpected));
    if (short_call.empty() || long_wire.empty()) {
        report.failed(7, target, "no repetition went as planned");
        return;
    }
    const double short_ratio = median_of(short_call) / kShortBoundMs;
    const double short_wire_ratio = median_of(short_wire) / kShortBoundMs;
    const double long_ratio = median_of(long_wire) / kLongBoundMs;
    report.note(strf("median / bound: read_svmem return %.4f (wire %.4f); save_param wire %.4f",
                     short_ratio, short_wire_ratio, long_ratio));
    report.verdict(
        7, target,
        strf("%.0f ms: %.4f, %.0f ms: %.4f of the bound", kShortBoundMs, short_ratio, kLongBoundMs,
             long_ratio),
        within(median_of(short_call), kShortBoundMs) && within(median_of(long_wire), kLongBoundMs));
}

}  // namespace velk::bench
