// The trace sink's system calls on Windows: the C runtime's descriptors, so that the sink's
// state is the same number as on POSIX.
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

// The GetLastError code of the system call beneath a failed call of the C runtime, which
// error_text reads on Windows (errno's own numbers mean other things there).
int system_error_beneath() {
    const unsigned long kept = _doserrno;
    return static_cast<int>(kept != 0 ? kept : GetLastError());
}

}  // namespace

int stderr_fd() {
    return 2;
}

int open_append(const char* path) {
    const int fd = system_calls().open_append(path);
    if (fd < 0) errno = system_error_beneath();
    return fd;
}

bool write_line(int fd, const char* line, size_t length) {
    if (system_calls().write(fd, line, static_cast<unsigned>(length)) >= 0) return true;
    errno = system_error_beneath();
    return false;
}

void close_fd(int fd) {
    system_calls().close(fd);
}

}  // namespace trace_os

}  // namespace velk::platform
