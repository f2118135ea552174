// What the trace sink needs from the system, one small file per OS; the sink's logic (reading
// VELKCOM_TRACE, opening once, turning off after a failed write) is in trace_sink.cpp.
#pragma once

#include <cstddef>

namespace velk::platform::trace_os {

// The descriptor of standard error.
int stderr_fd();

// Opens path for appending (created if missing, not inherited); a descriptor, or -1 with errno
// set.
int open_append(const char* path);

// Writes the whole line in one call, retried on an interruption; false with errno set when it
// fails.
bool write_line(int fd, const char* line, size_t length);

void close_fd(int fd);

}  // namespace velk::platform::trace_os
