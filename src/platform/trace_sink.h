// Where the trace goes: nowhere unless VELKCOM_TRACE says so ("stderr", or a file path that is
// appended to). The switch is one relaxed atomic load, so a hook costs nothing while the trace
// is off; a line is handed to the system in one write(), with no lock of ours held.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/lock.h"

namespace velk::platform {

namespace trace_detail {
struct TraceSink {
    // -2: VELKCOM_TRACE not looked at yet; -1: off; otherwise the descriptor written to.
    std::atomic<int> fd{-2};
    // Only opening and closing the file take it, never a write.
    Lock open_lock;
    bool own_fd = false;  // fd is a file we opened (not stderr), closed at a reset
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

// Writes one finished line (its newline included) in one call. A sink that cannot be written
// turns the trace off, with one message on stderr.
void trace_sink_write(const char* line, size_t length);

// The system's text for an error number; buffer is used when the text needs a place.
const char* error_text(int error, char* buffer, size_t size);

// Reads VELKCOM_TRACE again (for tests, and for programs that set it after loading us).
void trace_sink_reset();

}  // namespace velk::platform
