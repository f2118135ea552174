// The library's trace: every hook asks tracing() first, one relaxed atomic load while the
// trace is off, and only then builds its line on the stack.
#pragma once

#include "platform/thread.h"
#include "platform/trace_sink.h"
#include "serial/trace_line.h"

namespace velk {

inline bool tracing() {
    return platform::trace_sink_on();
}

// A line stamped now.
inline TraceLine trace_line(const char* event) {
    return TraceLine(platform::monotonic_us(), event);
}

inline void emit(const TraceLine& line) {
    platform::trace_sink_write(line.data(), line.size());
}

}  // namespace velk
