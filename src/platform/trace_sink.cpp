// The trace sink's state: VELKCOM_TRACE read once, the target opened once, lines that could not
// be written counted and reported with the next that could, and the sink turned off with one
// message on stderr when its target is gone or fails. The system calls are in
// trace_sink_<os>.cpp.
#include "platform/trace_sink.h"

#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <cstdio>

#include "platform/lock.h"
#include "platform/thread.h"
#include "platform/trace_sink_os.h"

namespace velk::platform {

namespace trace_detail {

// Holds the process's one trace descriptor and its moves between unread, off and open. The
// header's inline check calls open_from_environment only while the state is unread; opening and
// reset take open_lock, while writers just load the descriptor and can switch it to off.
TraceSink g_sink;

namespace {

using trace_os::Target;
using trace_os::Written;

constexpr int kUnread = -2;
constexpr int kOff = -1;

// "velkcom: trace <what> <target>[: <reason>]; <outcome>"
void say(const char* what, const char* reason, const char* outcome) {
    char text[512];
    const int n = snprintf(text, sizeof text, "velkcom: trace %s %s%s%s; %s\n", what, g_sink.name,
                           reason != nullptr ? ": " : "", reason != nullptr ? reason : "", outcome);
    if (n > 0) {
        const size_t length =
            static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
        trace_os::stderr_notice(text, length);
    }
}

void say_error(const char* what, int error, const char* outcome) {
    char reason[128];
    say(what, error_text(error, reason, sizeof reason), outcome);
}

int open_target(const char* target) {
    if (target == nullptr || target[0] == '\0') return kOff;
    snprintf(g_sink.name, sizeof g_sink.name, "%s", target);
    Target opened;
    if (strcmp(target, "stderr") == 0) {
        if (!trace_os::open_stderr(&opened)) {
            say_error("to", errno, "it cannot be written without waiting; trace off");
            return kOff;
        }
    } else if (!trace_os::open_path(target, &opened)) {
        const int error = errno;
        if (error == ENXIO && trace_os::names_fifo(target)) {
            say("FIFO", nullptr, "it has no reader; trace off");
        } else {
            say_error("file", error, "trace off");
        }
        return kOff;
    }
    g_sink.own_fd = opened.own;
    g_sink.kind.store(static_cast<int>(opened.kind), std::memory_order_relaxed);
    g_sink.lost.store(0, std::memory_order_relaxed);
    g_sink.cut.store(false, std::memory_order_relaxed);
    g_sink.told_loss.store(false, std::memory_order_relaxed);
    return opened.fd;
}

// Only the first writer to find the target unusable turns the trace off and says so.
void turn_off(int fd, Written outcome, int error) {
    int expected = fd;
    if (!g_sink.fd.compare_exchange_strong(expected, kOff, std::memory_order_relaxed)) return;
    if (outcome == Written::gone) {
        say("to", nullptr, "its reader went away; trace off");
    } else {
        say_error("write to", error, "trace off");
    }
}

// What precedes a line after a loss: a newline that ends a line left cut in the target, and
// the count of lines lost. Returns the length written into out.
size_t loss_note(bool cut, uint64_t lost, char* out, size_t size) {
    size_t used = 0;
    if (cut) out[used++] = '\n';
    if (lost > 0) {
        const int n = snprintf(out + used, size - used, "velkcom t=%llu trace lost=%llu\n",
                               static_cast<unsigned long long>(monotonic_us()),
                               static_cast<unsigned long long>(lost));
        if (n > 0 && static_cast<size_t>(n) < size - used) used += static_cast<size_t>(n);
    }
    return used;
}

// Said once per target, at the first line dropped.
void tell_loss(int error) {
    static const char kDropped[] =
        "lines that cannot be written at once are dropped and counted; the next line written "
        "says how many";
    if (error == EAGAIN || error == EWOULDBLOCK) {
        say("to", "the reader does not keep up", kDropped);
    } else {
        say_error("to", error, kDropped);
    }
}

// Closes a target of ours and leaves the switch at `state`.
void close_and_leave(int state) {
    LockGuard guard(g_sink.open_lock);
    const int fd = g_sink.fd.exchange(state, std::memory_order_relaxed);
    if (fd >= 0 && g_sink.own_fd) trace_os::close_target(trace_os::Target{fd, {}, true});
    g_sink.own_fd = false;
}

}  // namespace

bool open_from_environment() {
    LockGuard guard(g_sink.open_lock);
    int fd = g_sink.fd.load(std::memory_order_relaxed);
    if (fd == kUnread) {
        fd = open_target(getenv("VELKCOM_TRACE"));
        g_sink.fd.store(fd, std::memory_order_release);
    }
    return fd >= 0;
}

}  // namespace trace_detail

using trace_detail::g_sink;

void trace_sink_write(const char* line, size_t length) {
    const int fd = g_sink.fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    const trace_os::Target target{
        fd, static_cast<trace_os::TargetKind>(g_sink.kind.load(std::memory_order_relaxed)), false};
    // The loss so far is reported with this line, in the same call, so that a pipe takes both
    // or neither.
    const uint64_t lost = g_sink.lost.exchange(0, std::memory_order_relaxed);
    const bool cut = g_sink.cut.exchange(false, std::memory_order_relaxed);
    char joined[1024];
    const char* text = line;
    size_t size = length;
    size_t note = 0;
    if (lost > 0 || cut) {
        note = trace_detail::loss_note(cut, lost, joined, sizeof joined);
        const size_t room = trace_os::atomic_write_size() < sizeof joined
                                ? trace_os::atomic_write_size()
                                : sizeof joined;
        if (note + length <= room) {
            memcpy(joined + note, line, length);
            text = joined;
            size = note + length;
        } else {
            note = 0;  // too long to go with it: the note waits for the next line
        }
    }
    const trace_os::Written outcome = trace_os::write_line(target, text, size);
    const int error = errno;
    if (outcome == trace_os::Written::whole) {
        if (note == 0 && (lost > 0 || cut)) {
            g_sink.lost.fetch_add(lost, std::memory_order_relaxed);
            if (cut) g_sink.cut.store(true, std::memory_order_relaxed);
        }
        return;
    }
    if (outcome == trace_os::Written::dropped || outcome == trace_os::Written::cut) {
        // A line of which part is shown counts as lost too.
        g_sink.lost.fetch_add(lost + 1, std::memory_order_relaxed);
        if (cut || outcome == trace_os::Written::cut) {
            g_sink.cut.store(true, std::memory_order_relaxed);
        }
        if (!g_sink.told_loss.exchange(true, std::memory_order_relaxed)) {
            trace_detail::tell_loss(error);
        }
        return;
    }
    trace_detail::turn_off(fd, outcome, error);
}

void stderr_line(const char* line, size_t length) {
    trace_os::stderr_notice(line, length);
}

void trace_sink_reset() {
    trace_detail::close_and_leave(trace_detail::kUnread);
}

void trace_sink_close() {
    trace_detail::close_and_leave(trace_detail::kOff);
}

}  // namespace velk::platform
