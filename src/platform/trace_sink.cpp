// The trace sink's state: VELKCOM_TRACE read once, the file opened once, and the sink turned off
// with one message on stderr after the first failed write. The system calls are in
// trace_sink_<os>.cpp.
#include "platform/trace_sink.h"

#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <cstdio>

#include "platform/lock.h"
#include "platform/trace_sink_os.h"

namespace velk::platform {

namespace trace_detail {

// Holds the process's one trace descriptor and its moves between unread, off and open. The
// header's inline check calls open_from_environment only while the state is unread; opening and
// reset take open_lock, while writers just load the descriptor and can switch it to off.
TraceSink g_sink;

namespace {

constexpr int kUnread = -2;
constexpr int kOff = -1;

void say_on_stderr(const char* what, const char* path, int error) {
    char text[512];
    char reason[128];
    const char* why = error_text(error, reason, sizeof reason);
    const int n = snprintf(text, sizeof text, "velkcom: trace %s %s: %s; trace off\n", what,
                           path != nullptr ? path : "", why);
    if (n > 0) {
        // snprintf returns the length the whole text needs, so a long path is cut: a result of 600
        // sends the 511 characters that fit, without the newline.
        const size_t length =
            static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
        (void)trace_os::write_line(trace_os::stderr_fd(), text, length);
    }
}

int open_target(const char* target) {
    if (target == nullptr || target[0] == '\0') return kOff;
    if (strcmp(target, "stderr") == 0) return trace_os::stderr_fd();
    const int fd = trace_os::open_append(target);
    if (fd < 0) {
        say_on_stderr("file", target, errno);
        return kOff;
    }
    // Set only for a file opened here, so a reset never closes stderr.
    g_sink.own_fd = true;
    return fd;
}

}  // namespace

bool open_from_environment() {
    LockGuard guard(g_sink.open_lock);
    int fd = g_sink.fd.load(std::memory_order_relaxed);
    // Looked at again under the lock, since another thread may have opened the target meanwhile.
    if (fd == kUnread) {
        fd = open_target(getenv("VELKCOM_TRACE"));
        g_sink.fd.store(fd, std::memory_order_relaxed);
    }
    return fd >= 0;
}

}  // namespace trace_detail

using trace_detail::g_sink;

void trace_sink_write(const char* line, size_t length) {
    const int fd = g_sink.fd.load(std::memory_order_relaxed);
    // Also drops lines while the state is still unread; writing never opens the target.
    if (fd < 0) return;
    if (trace_os::write_line(fd, line, length)) return;
    // Saved at once, before later calls can change errno.
    const int error = errno;
    // Only the first writer to fail says so.
    int expected = fd;
    if (g_sink.fd.compare_exchange_strong(expected, trace_detail::kOff,
                                          std::memory_order_relaxed)) {
        trace_detail::say_on_stderr("write to", getenv("VELKCOM_TRACE"), error);
    }
}

void trace_sink_reset() {
    LockGuard guard(g_sink.open_lock);
    const int fd = g_sink.fd.exchange(trace_detail::kUnread, std::memory_order_relaxed);
    if (fd >= 0 && g_sink.own_fd) trace_os::close_fd(fd);
    g_sink.own_fd = false;
}

}  // namespace velk::platform
