/*
 * Prints each result as soon as it is known and keeps the targets for a closing table. verdict,
 * not_judged and failed each print a line and store an entry; summary prints the entries in the
 * order they were added, so it belongs after the last benchmark. Only failed raises the count
 * behind any_failed, so a missed target leaves that false.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace velk::bench {

std::string strf(const char* format, ...) {
    // vsnprintf cuts the text to 511 characters plus the null, so a longer line loses its end.
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

void Report::line(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    // On a pipe or a file, stdout would otherwise hold lines back until its buffer fills.
    std::fflush(stdout);
}

void Report::section(int number, const std::string& title) {
    line("");
    line(strf("%d. %s", number, title.c_str()));
}

void Report::note(const std::string& text) {
    line("   " + text);
}

void Report::columns(const std::string& unit) {
    line(strf("   %-36s %6s %10s %10s %10s  (%s)", "", "n", "min", "median", "p99", unit.c_str()));
}

// The widths match those in columns, so change both together to keep figures under their heads.
void Report::row(const std::string& label, const Summary& s, int decimals) {
    line(strf("   %-36s %6zu %10.*f %10.*f %10.*f", label.c_str(), s.n, decimals, s.min, decimals,
              s.median, decimals, s.p99));
}

void Report::verdict(int number, const std::string& target, const std::string& figure, bool met) {
    line(
        strf("   => target %s: %s -- %s", target.c_str(), figure.c_str(), met ? "MET" : "NOT MET"));
    entries_.push_back({number, target, figure, met ? "met" : "NOT MET"});
}

void Report::not_judged(int number, const std::string& target, const std::string& figure,
                        const std::string& why) {
    line(
        strf("   => target %s: %s -- NOT JUDGED: %s", target.c_str(), figure.c_str(), why.c_str()));
    entries_.push_back({number, target, figure, "not judged"});
}

void Report::failed(int number, const std::string& target, const std::string& why) {
    line(strf("   => could not run: %s", why.c_str()));
    // The reason takes the figure's place, so that summary shows it.
    entries_.push_back({number, target, why, "FAILED TO RUN"});
    ++failures_;
}

void Report::summary() {
    line("");
    line("Summary of the targets");
    for (const Entry& e : entries_) {
        line(strf("   %d  %-44s %-13s %s", e.number, e.target.c_str(), e.result.c_str(),
                  e.figure.c_str()));
    }
}

void progress(const std::string& text) {
    std::fprintf(stderr, "velk-bench: %s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace velk::bench
