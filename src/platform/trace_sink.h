// Where the trace goes: nowhere unless VELKCOM_TRACE says so ("stderr", or a path that is
// appended to: a file, a FIFO, a device). The switch is one relaxed atomic load, so a hook costs
// nothing while the trace is off; a line is handed to the system in one call, with no lock of
// ours held.
//
// The trace never holds up or harms the application: the target is opened without waiting (a
// FIFO with no reader fails at once), a line that cannot be written at once (a full pipe, a
// stalled reader, a full file system) is dropped and counted, and the next line that gets
// through is preceded by "velkcom t=<us> trace lost=<n>"; a reader that goes away turns the
// trace off without a signal; a file never keeps part of a line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/lock.h"

namespace velk::platform {

namespace trace_detail {
struct TraceSink {
    // -2: VELKCOM_TRACE not looked at yet; -1: off; otherwise the descriptor written to.
    std::atomic<int> fd{-2};
    std::atomic<int> kind{0};  // trace_os::TargetKind of fd, stored before fd
    // Lines dropped since the last one that got through, and whether the target was left
    // holding part of a line (the next write then ends it first).
    std::atomic<uint64_t> lost{0};
    std::atomic<bool> cut{false};
    std::atomic<bool> told_loss{false};
    // Only opening and closing the target take it, never a write.
    Lock open_lock;
    bool own_fd = false;  // fd is a descriptor we opened, closed at a reset
    char name[256] = {};  // what VELKCOM_TRACE said, for the messages
};
extern TraceSink g_sink;
bool open_from_environment();
}  // namespace trace_detail

// True while lines are wanted. The first call reads VELKCOM_TRACE.
inline bool trace_sink_on() {
#ifdef VELKCOM_NO_TRACE
    return false;
#else
    const int fd = trace_detail::g_sink.fd.load(std::memory_order_relaxed);
    if (fd >= 0) return true;
    if (fd == -1) return false;
    return trace_detail::open_from_environment();
#endif
}

// Writes one finished line (its newline included) in one call, or drops and counts it. A target
// whose reader is gone, or that fails otherwise, turns the trace off, with one message on stderr;
// the first line dropped says so once too.
void trace_sink_write(const char* line, size_t length);

// One line on standard error for a person (its newline included), written the way the trace is:
// never waited for, never a signal, dropped when it cannot be written at once.
void stderr_line(const char* line, size_t length);

// The system's text for an error number; buffer is used when the text needs a place.
const char* error_text(int error, char* buffer, size_t size);

// Reads VELKCOM_TRACE again (for tests, and for programs that set it after loading us).
void trace_sink_reset();
// Turns the trace off for good and closes its target; at unload.
void trace_sink_close();

}  // namespace velk::platform
