// The trace captured on Linux: an anonymous in-memory file that the program started again
// inherits, named to the library through /proc/self/fd.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace_capture.h"

extern char** environ;

namespace velkctl {

namespace {

constexpr const char* kCaptureVariable = "VELKCTL_TRACE_FD";

int capture_fd() {
    const char* fd = std::getenv(kCaptureVariable);
    return fd != nullptr ? std::atoi(fd) : -1;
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
    const int fd = capture_fd();
    if (fd < 0) return {};
    std::string text;
    char chunk[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    return lines_of(text);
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

}  // namespace velkctl
