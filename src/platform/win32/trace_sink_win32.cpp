// The trace sink's system calls on Windows: the C runtime's descriptors, so that the sink's
// state is the same number as on POSIX. There is no SIGPIPE here, and a file opened by path
// never waits for a reader; a full disk drops the line and counts it.
//
// A call that fails leaves in errno the GetLastError code of the system call beneath it, which
// error_text reads on Windows (the C runtime's own numbers mean other things there).
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/trace_sink.h"
#include "platform/trace_sink_os.h"
#include "platform/win32/system_calls_win32.h"

namespace velk::platform {

namespace trace_os {

namespace {

int system_error_beneath() {
    const unsigned long kept = _doserrno;
    return static_cast<int>(kept != 0 ? kept : GetLastError());
}

}  // namespace

bool open_stderr(Target* out) {
    *out = Target{2, TargetKind::stream, false};
    return true;
}

bool open_path(const char* path, Target* out) {
    const int fd = system_calls().open_append(path);
    if (fd < 0) {
        errno = system_error_beneath();
        return false;
    }
    *out = Target{fd, TargetKind::file, true};
    return true;
}

bool names_fifo(const char*) {
    return false;
}

Written write_line(const Target& target, const char* line, size_t length) {
    const int n = system_calls().write(target.fd, line, static_cast<unsigned>(length));
    if (n == static_cast<int>(length)) return Written::whole;
    if (n < 0) {
        const Written outcome = errno == ENOSPC ? Written::dropped : Written::failed;
        errno = system_error_beneath();
        return outcome;
    }
    errno = ERROR_DISK_FULL;
    return Written::cut;
}

void close_target(const Target& target) {
    if (target.own && target.fd >= 0) system_calls().close(target.fd);
}

size_t atomic_write_size() {
    return 4096;
}

void stderr_notice(const char* text, size_t length) {
    (void)system_calls().write(2, text, static_cast<unsigned>(length));
}

}  // namespace trace_os

}  // namespace velk::platform
