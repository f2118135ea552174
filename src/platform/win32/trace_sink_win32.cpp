// The trace sink's system calls on Windows: the C runtime's descriptors, so that the sink's
// state is the same number as on POSIX.
#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/trace_sink.h"
#include "platform/trace_sink_os.h"
#include "platform/win32/system_calls_win32.h"

namespace velk::platform {

namespace trace_os {

int stderr_fd() {
    return 2;
}

int open_append(const char* path) {
    return system_calls().open_append(path);
}

bool write_line(int fd, const char* line, size_t length) {
    return system_calls().write(fd, line, static_cast<unsigned>(length)) >= 0;
}

void close_fd(int fd) {
    system_calls().close(fd);
}

}  // namespace trace_os

const char* error_text(int error, char* buffer, size_t size) {
    if (strerror_s(buffer, size, error) != 0 && size > 0) buffer[0] = 0;
    return buffer;
}

}  // namespace velk::platform
