// The trace sink's system calls on POSIX.
//
// A trace target is whatever the user named, and none of it may reach the application: a FIFO
// with no reader, a pipe whose reader stalls or goes away, a full file system. So every target is
// opened with O_NONBLOCK (a FIFO with no reader fails at once instead of holding up the load
// handler), pipes and terminals that belong to the application (standard error) are opened
// afresh through /proc so that our O_NONBLOCK stays on a description of our own, SIGPIPE is
// blocked on the writing thread around a write to a pipe and the one the write raised is taken
// back, and a short write to a file is truncated away.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/descriptor_posix.h"
#include "platform/posix/idioms.h"
#include "platform/posix/system_calls.h"
#include "platform/trace_sink.h"
#include "platform/trace_sink_os.h"

namespace velk::platform {

namespace trace_os {

namespace {

TargetKind kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return TargetKind::file;
    if (S_ISFIFO(st.st_mode)) return TargetKind::pipe;
    if (S_ISSOCK(st.st_mode)) return TargetKind::socket;
    return TargetKind::stream;
}

bool dropped_error(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOSPC || error == EDQUOT ||
           error == EFBIG;
}

Written failure(int error) {
    if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) return Written::gone;
    return dropped_error(error) ? Written::dropped : Written::failed;
}

// A write to a pipe whose reader may be gone, with SIGPIPE blocked on this thread. The signal
// that the write raises is directed at this thread, and it is taken back before the mask is
// restored; one that was pending already is the application's and stays as it was.
ssize_t write_without_sigpipe(int fd, const char* data, size_t length) {
    const SystemCalls& calls = system_calls();
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (calls.pthread_sigmask(SIG_BLOCK, &pipe_only, &old) != 0) {
        errno = EPIPE;  // without the mask a write could kill the application: not written
        return -1;
    }
    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = calls.sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE);
    const ssize_t n = retry_on_eintr([&] { return calls.write(fd, data, length); });
    const int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        const struct timespec now = {0, 0};
        retry_on_eintr([&] { return calls.sigtimedwait(&pipe_only, nullptr, &now); });
    }
    calls.pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

// Takes back the first `written` bytes of line from the end of a file that could not take the
// rest, so that no half line is left in it. Only when the file still ends with exactly them:
// bytes that another writer appended meanwhile are never cut away. A descriptor that cannot be
// read (standard error opened for writing only) is judged by the file's end alone.
bool take_back(int fd, const char* line, size_t written) {
    const SystemCalls& calls = system_calls();
    char tail[2048];
    if (written > sizeof tail) return false;
    const off_t end = calls.lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (end < static_cast<off_t>(written) || calls.fstat(fd, &st) != 0 || st.st_size != end) {
        return false;
    }
    const off_t start = end - static_cast<off_t>(written);
    const ssize_t got = calls.pread(fd, tail, written, start);
    const bool unreadable = got < 0 && errno == EBADF;
    if (!unreadable && (got != static_cast<ssize_t>(written) || memcmp(tail, line, written) != 0)) {
        return false;
    }
    if (calls.ftruncate(fd, start) != 0) return false;
    calls.lseek(fd, start, SEEK_SET);  // a file without O_APPEND goes on from there
    return true;
}

// A regular file is kept open for reading too where we may, so that take_back can check what it
// cuts: opened afresh through /proc, the same file whatever the path names by now.
int readable_too(int fd) {
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int both = retry_on_eintr([&] {
        return system_calls().open(path, O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    });
    if (both < 0) return fd;
    system_calls().close(fd);
    return both;
}

ssize_t send_without_waiting(int fd, const char* line, size_t length) {
    return retry_on_eintr(
        [&] { return system_calls().send(fd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL); });
}

}  // namespace

bool open_stderr(Target* out) {
    const SystemCalls& calls = system_calls();
    struct stat st;
    if (calls.fstat(STDERR_FILENO, &st) != 0) return false;
    const TargetKind kind = kind_of(st);
    if (kind == TargetKind::file || kind == TargetKind::socket) {
        *out = Target{STDERR_FILENO, kind, false};
        return true;
    }
    const int fd = retry_on_eintr([&] {
        return calls.open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
    });
    if (fd < 0) return false;
    *out = Target{keep_high(fd), kind, true};
    return true;
}

bool open_path(const char* path, Target* out) {
    const SystemCalls& calls = system_calls();
    int fd = retry_on_eintr([&] {
        return calls.open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                          0600);
    });
    if (fd < 0) return false;
    struct stat st;
    if (calls.fstat(fd, &st) != 0) {
        const int error = errno;
        calls.close(fd);
        errno = error;
        return false;
    }
    const TargetKind kind = kind_of(st);
    if (kind == TargetKind::file) fd = readable_too(fd);
    *out = Target{keep_high(fd), kind, true};
    return true;
}

bool names_fifo(const char* path) {
    struct stat st;
    return system_calls().fstatat(AT_FDCWD, path, &st, 0) == 0 && S_ISFIFO(st.st_mode);
}

Written write_line(const Target& target, const char* line, size_t length) {
    ssize_t n = -1;
    switch (target.kind) {
        case TargetKind::pipe:
            n = write_without_sigpipe(target.fd, line, length);
            break;
        case TargetKind::socket:
            n = send_without_waiting(target.fd, line, length);
            break;
        case TargetKind::file:
        case TargetKind::stream:
            n = retry_on_eintr([&] { return system_calls().write(target.fd, line, length); });
            break;
    }
    if (n == static_cast<ssize_t>(length)) return Written::whole;
    if (n < 0) return failure(errno);
    // A file takes only part of a line when it is full; anything else when its reader is slow.
    if (n == 0 ||
        (target.kind == TargetKind::file && take_back(target.fd, line, static_cast<size_t>(n)))) {
        errno = target.kind == TargetKind::file ? ENOSPC : EAGAIN;
        return Written::dropped;
    }
    errno = EAGAIN;
    return Written::cut;
}

void close_target(const Target& target) {
    if (target.own && target.fd >= 0) system_calls().close(target.fd);
}

size_t atomic_write_size() {
    return PIPE_BUF;
}

void stderr_notice(const char* text, size_t length) {
    Target target;
    if (open_stderr(&target)) {
        (void)write_line(target, text, length);
        close_target(target);
        return;
    }
    // Standard error cannot be opened afresh (no /proc): written only when it would not wait.
    struct pollfd ready = {STDERR_FILENO, POLLOUT, 0};
    if (system_calls().poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0 &&
        (ready.revents & (POLLERR | POLLHUP)) == 0) {
        (void)write_without_sigpipe(STDERR_FILENO, text, length);
    }
}

}  // namespace trace_os

const char* error_text(int error, char* buffer, size_t size) {
    return strerror_r(error, buffer, size);  // the GNU form
}

}  // namespace velk::platform
