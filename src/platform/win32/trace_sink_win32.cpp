// The trace sink on Windows: standard error, or a file opened for appending, through the C
// runtime's descriptors so that the sink's state is the same number as on POSIX.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/lock.h"
#include "platform/trace_sink.h"

namespace velk::platform {

namespace trace_detail {

std::atomic<int> sink_fd{-2};

namespace {

constexpr int kUnread = -2;
constexpr int kOff = -1;

// Only opening and closing the file take it, never a write.
Lock g_open_lock;
bool g_own_fd = false;

void say_on_stderr(const char* what, const char* path, int error) {
    char text[512];
    char reason[128];
    const char* why = error_text(error, reason, sizeof reason);
    const int n = snprintf(text, sizeof text, "velkcom: trace %s %s: %s; trace off\n", what,
                           path != nullptr ? path : "", why);
    if (n > 0) {
        (void)!_write(
            2, text,
            static_cast<unsigned>(static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1));
    }
}

int open_target(const char* target) {
    if (target == nullptr || target[0] == '\0') return kOff;
    if (strcmp(target, "stderr") == 0) return 2;
    const int fd = _open(target, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        say_on_stderr("file", target, errno);
        return kOff;
    }
    g_own_fd = true;
    return fd;
}

}  // namespace

bool open_from_environment() {
    LockGuard guard(g_open_lock);
    int fd = sink_fd.load(std::memory_order_relaxed);
    if (fd == kUnread) {
        fd = open_target(getenv("VELKCOM_TRACE"));
        sink_fd.store(fd, std::memory_order_relaxed);
    }
    return fd >= 0;
}

}  // namespace trace_detail

using trace_detail::sink_fd;

void trace_sink_write(const char* line, size_t length) {
    const int fd = sink_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    const int n = _write(fd, line, static_cast<unsigned>(length));
    if (n >= 0) return;
    const int error = errno;
    // Only the first writer to fail says so.
    int expected = fd;
    if (sink_fd.compare_exchange_strong(expected, trace_detail::kOff, std::memory_order_relaxed)) {
        trace_detail::say_on_stderr("write to", getenv("VELKCOM_TRACE"), error);
    }
}

const char* error_text(int error, char* buffer, size_t size) {
    if (strerror_s(buffer, size, error) != 0 && size > 0) buffer[0] = 0;
    return buffer;
}

void trace_sink_reset() {
    LockGuard guard(trace_detail::g_open_lock);
    const int fd = sink_fd.exchange(trace_detail::kUnread, std::memory_order_relaxed);
    if (fd >= 0 && trace_detail::g_own_fd) _close(fd);
    trace_detail::g_own_fd = false;
}

}  // namespace velk::platform
