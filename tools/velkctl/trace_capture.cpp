// What velkctl makes of the library's trace, whichever way the trace was captured
// (trace_capture_linux.cpp, trace_capture_win32.cpp).
#include "trace_capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace velkctl {

namespace {

// The value of key=... in a trace line: a word, or the text between quotes.
std::string field(const std::string& line, const std::string& key) {
    // The leading space makes the key match only as a whole word: asking for "t" finds " t=" and
    // passes over the end of "result=". A key at the very start of the line is therefore not
    // found.
    const std::string mark = " " + key + "=";
    const size_t at = line.find(mark);
    if (at == std::string::npos) return {};
    size_t start = at + mark.size();
    if (start < line.size() && line[start] == '"') {
        // For reason="no port" this returns no port, without the quotes. When the closing quote is
        // missing, npos goes on as the count and the rest of the line is taken.
        const size_t end = line.find('"', start + 1);
        return line.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    }
    const size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? end : end - start);
}

// Returns the third word. In "velkcom t=12 claim result=failed" the spaces are at 7, 12 and 18, so
// it takes 5 characters from 13: "claim". A line with fewer than two spaces gives an empty string.
std::string event_of(const std::string& line) {
    // "velkcom t=<us> <event> ..."
    const size_t first = line.find(' ');
    if (first == std::string::npos) return {};
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) return {};
    const size_t third = line.find(' ', second + 1);
    return line.substr(second + 1, third == std::string::npos ? third : third - second - 1);
}

// Why a claim line says the process got no channel: its account, else its reason; empty for
// a claim that did not fail.
std::string claim_failure(const std::string& line) {
    if (field(line, "result") != "failed") return {};
    const std::string account = field(line, "account");
    return account.empty() ? field(line, "reason") : account;
}

}  // namespace

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A newline at the end adds no empty last line, while blank lines inside the text are kept:
    // "a\n\nb" gives "a", "" and "b". A last line without its newline is included.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> trace_findings() {
    std::string port_reason;
    std::string port_hint;
    std::string claim_reason;
    std::set<int> failed_axes;
    std::string rs485;
    for (const std::string& line : trace_lines()) {
        const std::string event = event_of(line);
        // A new initialisation starts the list of failed axes over, so axes that failed only in an
        // earlier attempt are not reported.
        if (event == "init" && field(line, "step") == "start") failed_axes.clear();
        if (event == "port-error") {
            const std::string reason = field(line, "reason");
            // Kept apart so that a refused RS-485 mode does not overwrite the reason and hint of a
            // port error.
            if (field(line, "step") == "rs485") {
                rs485 = reason;
                continue;
            }
            port_reason = reason.empty() ? "step " + field(line, "step") + " failed" : reason;
            // Taken from the same line as the reason, even when empty, so that an older error's
            // hint is never shown beside a newer reason.
            port_hint = field(line, "hint");
        } else if (event == "init" && field(line, "step") == "axis" &&
                   field(line, "result") == "failed") {
            failed_axes.insert(std::atoi(field(line, "axis").c_str()));
        } else if (event == "claim" && field(line, "result") == "failed") {
            claim_reason = claim_failure(line);
        }
    }
    std::vector<std::string> findings;
    if (!claim_reason.empty()) findings.push_back("no channel: " + claim_reason);
    if (!port_reason.empty()) findings.push_back("port: " + port_reason);
    if (!port_hint.empty()) findings.push_back("hint: " + port_hint);
    if (!rs485.empty()) findings.push_back("RS-485 mode refused: " + rs485);
    if (!failed_axes.empty()) {
        std::string axes;
        for (int axis : failed_axes) axes += (axes.empty() ? "" : ", ") + std::to_string(axis);
        findings.push_back("axes that did not answer the initialisation: " + axes);
    }
    return findings;
}

std::string no_channel_reason() {
    std::string reason;
    for (const std::string& line : trace_lines()) {
        // Each claim line overwrites the one before, so a later successful claim clears an earlier
        // failure.
        if (event_of(line) == "claim") reason = claim_failure(line);
    }
    return reason;
}

void print_trace(std::FILE* out) {
    const std::vector<std::string> lines = trace_lines();
    if (lines.empty()) {
        std::fprintf(out, "trace: none captured (VELKCOM_TRACE is set to %s)\n",
                     std::getenv("VELKCOM_TRACE") ? std::getenv("VELKCOM_TRACE") : "nothing");
        return;
    }
    std::fprintf(out, "trace (%zu lines, ms since the first):\n", lines.size());
    unsigned long long first = 0;
    for (const std::string& line : lines) {
        const unsigned long long t = std::strtoull(field(line, "t").c_str(), nullptr, 10);
        if (first == 0) first = t;
        // The event starts after the second space. Without any space the inner find gives npos,
        // which plus 1 wraps to 0; the outer find then fails too and the whole line is printed.
        const size_t event = line.find(' ', line.find(' ') + 1);
        std::fprintf(out, "%10.3f  %s\n", static_cast<double>(t - first) / 1000.0,
                     event == std::string::npos ? line.c_str() : line.c_str() + event + 1);
    }
}

}  // namespace velkctl
