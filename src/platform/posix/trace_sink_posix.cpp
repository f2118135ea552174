// The trace sink's system calls on POSIX: a file opened for appending, so that several processes
// can share one trace file without tearing each other's lines.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/idioms.h"
#include "platform/posix/system_calls.h"
#include "platform/trace_sink.h"
#include "platform/trace_sink_os.h"

namespace velk::platform {

namespace trace_os {

int stderr_fd() {
    return STDERR_FILENO;
}

int open_append(const char* path) {
    return retry_on_eintr([&] {
        return system_calls().open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY,
                                   0600);
    });
}

bool write_line(int fd, const char* line, size_t length) {
    return retry_on_eintr([&] { return system_calls().write(fd, line, length); }) >= 0;
}

void close_fd(int fd) {
    system_calls().close(fd);
}

}  // namespace trace_os

const char* error_text(int error, char* buffer, size_t size) {
    return strerror_r(error, buffer, size);  // the GNU form
}

}  // namespace velk::platform
