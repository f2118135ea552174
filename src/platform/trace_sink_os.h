// What the trace sink needs from the system, one small file per OS; the sink's logic (reading
// VELKCOM_TRACE, opening once, counting the lines that could not be written, turning off when the
// target is gone) is in trace_sink.cpp.
//
// Whatever the target does, the application must not feel it: nothing here waits for a reader,
// raises a signal, or leaves part of a line in a file.
#pragma once

#include <cstddef>

namespace velk::platform::trace_os {

enum class TargetKind : int {
    file,    // a regular file: a short write is taken back
    pipe,    // a pipe or FIFO: lines up to the pipe's atomic size go in whole or not at all
    socket,  // written with a call that neither waits nor raises SIGPIPE
    stream,  // anything else (a terminal, a device): a short write leaves part of a line there
};

struct Target {
    int fd = -1;
    TargetKind kind = TargetKind::file;
    bool own = false;  // a descriptor of ours, closed with the target
};

// Standard error, in a form that can be written without waiting: standard error itself where
// that never waits (a file, a socket), else a descriptor of our own for the same pipe or
// terminal, set not to wait, so that the application's own descriptor keeps its flags. false
// with errno set when it cannot be had (ENXIO: a pipe whose reader is gone).
bool open_stderr(Target* out);

// path, for appending (created if missing, not inherited), without waiting: a FIFO with no
// reader fails at once (ENXIO), a device is not waited for. false with errno set.
bool open_path(const char* path, Target* out);

// True when path names a FIFO, for the message of a failed open.
bool names_fifo(const char* path);

enum class Written {
    whole,
    dropped,  // nothing of the line is left: the target is full or its reader does not keep up
    cut,      // part of the line stays in a target that cannot take it back (a terminal)
    gone,     // the reader went away: nothing will be read again
    failed,   // any other error
};

// Writes the line whole, or not at all where the target allows it. errno tells why when the
// result is not `whole`.
Written write_line(const Target& target, const char* line, size_t length);

void close_target(const Target& target);

// Longest line that a pipe takes whole.
size_t atomic_write_size();

// One message on standard error, written the same way: never waited for, never a signal;
// dropped when it cannot be written at once.
void stderr_notice(const char* text, size_t length);

}  // namespace velk::platform::trace_os
