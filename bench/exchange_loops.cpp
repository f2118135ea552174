/*
 * Times the same read requests through the library and over a raw line, so that the two costs can
 * be compared. The block functions send requests back to back and measure from one completion to
 * the next; the latency functions sleep first and time the exchange alone. interleaved_blocks
 * gives both block functions the same range of request numbers and gathers their figures. A failed
 * or wrong answer is counted and its time is still recorded.
 */
#include "exchange_loops.h"

#include "clock.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk::bench {

namespace {

constexpr int kAnswerTimeoutMs = 300;

// The order matters: the value is decoded only once a whole frame has arrived and passed its
// checks.
bool raw_exchange_ok(RawLine& raw, const Frame& request, int32_t address) {
    Frame answer{};
    return raw.exchange(request, answer, kAnswerTimeoutMs) && answer_valid(answer, kLoopAxis) &&
           answer_value(answer) == loop_expected_word(address);
}

}  // namespace

// Cycles through 256 addresses, 0x100 to 0x1FF: k = 300 gives 300 & 0xFF = 44, so 0x12C.
int32_t loop_address(int k) {
    return 0x100 + (k & 0xFF);
}

int32_t loop_expected_word(int32_t address) {
    return sim::Bus::default_word(kLoopAxis, address);
}

double library_block(int n, int first, std::vector<double>* periods, int* wrong) {
    const int64_t start = now_ns();
    int64_t previous = start;
    for (int k = 0; k < n; ++k) {
        const int32_t address = loop_address(first + k);
        int32_t word = 0;
        if (read_svmem(kLoopAxis, address, &word) != 1 || word != loop_expected_word(address)) {
            ++*wrong;
        }
        // One clock reading ends this period and starts the next, so the periods add up to the
        // whole block; the push_back below falls into the following period.
        const int64_t t = now_ns();
        if (periods) periods->push_back(us_between(previous, t));
        previous = t;
    }
    // `previous` is the last completion here: 100 exchanges in 0.25 s give 400 per second. n must
    // be above zero.
    return n / ((previous - start) / 1e9);
}

double raw_block(RawLine& raw, int n, int first, std::vector<double>* periods, int* wrong) {
    const int64_t start = now_ns();
    int64_t previous = start;
    for (int k = 0; k < n; ++k) {
        const int32_t address = loop_address(first + k);
        if (!raw_exchange_ok(raw, read_request(kLoopAxis, address), address)) ++*wrong;
        sleep_us(kGapUs);
        const int64_t t = now_ns();
        if (periods) periods->push_back(us_between(previous, t));
        previous = t;
    }
    return n / ((previous - start) / 1e9);
}

void library_latency(int n, int first, int64_t idle_us, std::vector<double>& out, int* wrong) {
    for (int k = 0; k < n; ++k) {
        const int32_t address = loop_address(first + k);
        int32_t word = 0;
        sleep_us(idle_us);
        const int64_t t0 = now_ns();
        const int32_t ok = read_svmem(kLoopAxis, address, &word);
        const int64_t t1 = now_ns();
        if (ok != 1 || word != loop_expected_word(address)) ++*wrong;
        out.push_back(us_between(t0, t1));
    }
}

void raw_latency(RawLine& raw, int n, int first, int64_t idle_us, std::vector<double>& out,
                 int* wrong) {
    for (int k = 0; k < n; ++k) {
        const int32_t address = loop_address(first + k);
        // Built before the clock starts, so that formatting the request stays out of the raw
        // latency.
        const Frame request = read_request(kLoopAxis, address);
        Frame answer{};
        sleep_us(idle_us);
        const int64_t t0 = now_ns();
        const bool ok = raw.exchange(request, answer, kAnswerTimeoutMs);
        const int64_t t1 = now_ns();
        if (!ok || !answer_valid(answer, kLoopAxis) ||
            answer_value(answer) != loop_expected_word(address)) {
            ++*wrong;
        }
        out.push_back(us_between(t0, t1));
    }
}

InterleavedBlocks interleaved_blocks(RawLine& raw, Worker& worker, int blocks, int per_block) {
    InterleavedBlocks out;
    // Reserved in full, so that no reallocation lands inside a timed block.
    out.library_periods.reserve(static_cast<size_t>(blocks * per_block));
    out.raw_periods.reserve(static_cast<size_t>(blocks * per_block));
    for (int b = 0; b < blocks; ++b) {
        double library_rate = 0;
        double raw_rate = 0;
        auto run_library = [&] {
            library_rate =
                library_block(per_block, b * per_block, &out.library_periods, &out.library_wrong);
        };
        auto run_raw = [&] {
            // raw_rate is a local that is read right after this, so the code relies on run
            // returning only when the block is done.
            worker.run([&] {
                raw_rate =
                    raw_block(raw, per_block, b * per_block, &out.raw_periods, &out.raw_wrong);
            });
        };
        if (b % 2 == 0) {
            run_library();
            run_raw();
        } else {
            run_raw();
            run_library();
        }
        out.library_rates.push_back(library_rate);
        out.raw_rates.push_back(raw_rate);
    }
    return out;
}

}  // namespace velk::bench
