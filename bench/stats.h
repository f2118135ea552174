// Order statistics of a set of samples: every figure is reported as minimum, median and p99.
#pragma once

#include <cstddef>
#include <vector>

namespace velk::bench {

struct Summary {
    size_t n = 0;
    double min = 0;
    double median = 0;
    double p99 = 0;  // nearest rank: with fewer than 100 samples, the largest
    double max = 0;
};

Summary summarize(std::vector<double> values);
double median_of(std::vector<double> values);

}  // namespace velk::bench
