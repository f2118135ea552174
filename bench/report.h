// The table the benchmarks print: one section per figure with its rows of samples, a verdict
// per target, and a summary of the targets at the end. Everything goes to stdout as it is
// measured (bench/run copies it into the results file); progress notes go to stderr.
#pragma once

#include <string>
#include <vector>

#include "stats.h"

namespace velk::bench {

std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

class Report {
public:
    void line(const std::string& text);
    void section(int number, const std::string& title);
    void note(const std::string& text);  // an indented line of a section
    // Column heads for the rows that follow, with the unit their numbers are in.
    void columns(const std::string& unit);
    void row(const std::string& label, const Summary& s, int decimals = 1);
    void verdict(int number, const std::string& target, const std::string& figure, bool met);
    // A figure that this run cannot judge (a short run): printed, and its target left open.
    void not_judged(int number, const std::string& target, const std::string& figure,
                    const std::string& why);
    // The benchmark could not be run at all (no link, no simulator): the run fails.
    void failed(int number, const std::string& target, const std::string& why);
    void summary();
    bool any_failed() const { return failures_ > 0; }

private:
    struct Entry {
        int number;
        std::string target;
        std::string figure;
        std::string result;
    };
    std::vector<Entry> entries_;
    int failures_ = 0;
};

// Progress on stderr, so that it stays out of the table.
void progress(const std::string& text);

}  // namespace velk::bench
