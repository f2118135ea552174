// velkctl reads the library's own trace to say why a call failed: at its start it hands the
// library a file of its own through VELKCOM_TRACE (an anonymous in-memory file on Linux, a
// temporary file on Windows) and starts itself again (by its own path, so under its own name),
// so that the library, which reads the variable as it loads, writes there from the first line
// on.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velkctl {

// Call first thing in main. Starts the program again with the trace captured, unless the user
// chose a trace of their own or the capture cannot be had; returns only when nothing is to be
// started again.
void capture_trace(char** argv);

// Every line the library traced so far; empty when nothing was captured.
std::vector<std::string> trace_lines();
// The lines of a captured trace's text, for each system's trace_lines.
std::vector<std::string> lines_of(const std::string& text);

// The whole lines among the last max_bytes of the trace, for a program that runs long and
// looks at its trace often.
std::vector<std::string> trace_tail(size_t max_bytes);

// For a program that runs for hours: once the captured trace is larger than max_bytes it
// starts again from empty, so that it never holds more than that in memory.
void trace_limit(size_t max_bytes);
// What serve and mqtt keep: a few megabytes, with their polling tracing some tens of KB a
// second (serve's status stream about 22 KB).
constexpr size_t kTraceKeptBytes = 4 << 20;

// What the trace tells about a failure, one finding a line: the system's reason of the latest
// port error and its hint, the axes whose initialisation failed, why no channel was claimed.
std::vector<std::string> trace_findings();

// Why this process has no channel, in the library's words, when the latest claim in the trace
// failed; empty when it holds one or nothing was captured.
std::string no_channel_reason();

// Prints the captured trace, time relative to its first line.
void print_trace(std::FILE* out);

}  // namespace velkctl
