/*
 * Sorts its own copy of the samples and reads the order statistics from it by index.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace velk::bench {

Summary summarize(std::vector<double> values) {
    Summary s;
    s.n = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    const size_t mid = s.n / 2;
    s.median = s.n % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    // With 150 samples 148.5 rounds up to rank 149, which is index 148 because ranks start at 1.
    const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(s.n)));
    s.p99 = values[rank == 0 ? 0 : rank - 1];
    return s;
}

double median_of(std::vector<double> values) {
    return summarize(std::move(values)).median;
}

}  // namespace velk::bench
