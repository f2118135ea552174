#include "trace_capture.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

extern char** environ;

namespace velkctl {

namespace {

constexpr const char* kCaptureVariable = "VELKCTL_TRACE_FD";

int capture_fd() {
    const char* fd = std::getenv(kCaptureVariable);
    return fd != nullptr ? std::atoi(fd) : -1;
}

// The value of key=... in a trace line: a word, or the text between quotes.
std::string field(const std::string& line, const std::string& key) {
    const std::string mark = " " + key + "=";
    const size_t at = line.find(mark);
    if (at == std::string::npos) return {};
    size_t start = at + mark.size();
    if (start < line.size() && line[start] == '"') {
        const size_t end = line.find('"', start + 1);
        return line.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    }
    const size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? end : end - start);
}

std::string event_of(const std::string& line) {
    // "velkcom t=<us> <event> ..."
    const size_t first = line.find(' ');
    if (first == std::string::npos) return {};
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) return {};
    const size_t third = line.find(' ', second + 1);
    return line.substr(second + 1, third == std::string::npos ? third : third - second - 1);
}

}  // namespace

void capture_trace(char** argv) {
    if (capture_fd() >= 0) return;  // this is the program started again
    const char* chosen = std::getenv("VELKCOM_TRACE");
    if (chosen != nullptr && chosen[0] != 0) return;
    const int fd = memfd_create("velkctl-trace", 0);  // no close-on-exec: it must survive exec
    if (fd < 0) return;
    // The environment of the new program is built apart: the library's thread, started as it
    // loaded, reads the environment, and setenv here could pull it away under that thread.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("VELKCOM_TRACE=", 0) == 0) continue;
        if (entry.rfind(std::string(kCaptureVariable) + "=", 0) == 0) continue;
        env.push_back(entry);
    }
    env.push_back("VELKCOM_TRACE=/proc/self/fd/" + std::to_string(fd));
    env.push_back(std::string(kCaptureVariable) + "=" + std::to_string(fd));
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Started again by its own path, so that the process keeps its name (ps, top and
    // "pgrep -x velkctl" go by the name of the file executed); /proc/self/exe, which would
    // name it "exe", only when the path is gone (the program was replaced under it).
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = 0;
        execve(self, argv, envp.data());
    }
    execve("/proc/self/exe", argv, envp.data());
    // Could not start again: go on without the reasons.
    close(fd);
}

std::vector<std::string> trace_lines() {
    std::vector<std::string> lines;
    const int fd = capture_fd();
    if (fd < 0) return lines;
    std::string text;
    char chunk[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> trace_tail(size_t max_bytes) {
    std::vector<std::string> lines;
    const int fd = capture_fd();
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return lines;
    const off_t from =
        st.st_size > static_cast<off_t>(max_bytes) ? st.st_size - static_cast<off_t>(max_bytes) : 0;
    std::string text(static_cast<size_t>(st.st_size - from), '\0');
    const ssize_t n = pread(fd, &text[0], text.size(), from);
    if (n <= 0) return lines;
    text.resize(static_cast<size_t>(n));
    // A cut through the middle of a line leaves out its first part.
    size_t start = from > 0 ? text.find('\n') + 1 : 0;
    if (start == 0 && from > 0) return lines;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // still being written
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void trace_limit(size_t max_bytes) {
    const int fd = capture_fd();
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return;
    // The library appends, so its next line lands at the new end. A file that cannot be cut
    // only goes on growing.
    if (st.st_size > static_cast<off_t>(max_bytes) && ftruncate(fd, 0) != 0) return;
}

std::vector<std::string> trace_findings() {
    std::string port_reason;
    std::string port_hint;
    std::string claim_reason;
    std::set<int> failed_axes;
    std::string rs485;
    for (const std::string& line : trace_lines()) {
        const std::string event = event_of(line);
        if (event == "init" && field(line, "step") == "start") failed_axes.clear();
        if (event == "port-error") {
            const std::string reason = field(line, "reason");
            if (field(line, "step") == "rs485") {
                rs485 = reason;
                continue;
            }
            port_reason = reason.empty() ? "step " + field(line, "step") + " failed" : reason;
            port_hint = field(line, "hint");
        } else if (event == "init" && field(line, "step") == "axis" &&
                   field(line, "result") == "failed") {
            failed_axes.insert(std::atoi(field(line, "axis").c_str()));
        } else if (event == "claim" && field(line, "result") == "failed") {
            claim_reason = field(line, "account");
            if (claim_reason.empty()) claim_reason = field(line, "reason");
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
        if (event_of(line) != "claim") continue;
        reason = field(line, "result") == "failed" ? field(line, "account") : "";
        if (field(line, "result") == "failed" && reason.empty()) reason = field(line, "reason");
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
        const size_t event = line.find(' ', line.find(' ') + 1);
        std::fprintf(out, "%10.3f  %s\n", static_cast<double>(t - first) / 1000.0,
                     event == std::string::npos ? line.c_str() : line.c_str() + event + 1);
    }
}

}  // namespace velkctl
