// The timed loops of read_svmem exchanges, through the library and by the raw baseline. Both
// sides send the same requests (R4 to addresses that hold their default word in the simulated
// drive, so that every answer shows which request it belongs to) and check every answer.
#pragma once

#include <cstdint>
#include <vector>

#include "raw_line.h"
#include "worker.h"

namespace velk::bench {

constexpr int kLoopAxis = 0;
constexpr int64_t kGapUs = 1000;  // the pause the server thread makes after every transaction

int32_t loop_address(int k);
int32_t loop_expected_word(int32_t address);

// n exchanges back to back. Each appends the period of every exchange in us (when `periods` is
// given), counts failed or wrong answers into *wrong and returns the rate in exchanges/s.
double library_block(int n, int first, std::vector<double>* periods, int* wrong);
// Write, read the answer, pause 1 ms (clock_nanosleep): what the server thread does, by hand.
double raw_block(RawLine& raw, int n, int first, std::vector<double>* periods, int* wrong);

// Blocks of exchanges through the library and by the raw loop (on `worker`), the two sides
// taking turns to go first so that a drift of the machine stays out of their ratio.
struct InterleavedBlocks {
    std::vector<double> library_periods;  // us, every exchange
    std::vector<double> raw_periods;
    std::vector<double> library_rates;  // exchanges/s, every block
    std::vector<double> raw_rates;
    int library_wrong = 0;
    int raw_wrong = 0;
};
InterleavedBlocks interleaved_blocks(RawLine& raw, Worker& worker, int blocks, int per_block);

// n single exchanges, each after idle_us of quiet; appends call-to-return times in us.
void library_latency(int n, int first, int64_t idle_us, std::vector<double>& out, int* wrong);
void raw_latency(RawLine& raw, int n, int first, int64_t idle_us, std::vector<double>& out,
                 int* wrong);

}  // namespace velk::bench
