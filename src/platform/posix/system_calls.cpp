#include "platform/posix/system_calls.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace velk::platform {

namespace {

// Thin wrappers where the C library's function is variadic, overloaded or not there.
int call_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int call_openat(int dir, const char* path, int flags, mode_t mode) {
    return ::openat(dir, path, flags, mode);
}
int call_close(int fd) {
    return ::close(fd);
}
int call_fstat(int fd, struct stat* out) {
    return ::fstat(fd, out);
}
int call_fstatat(int dir, const char* path, struct stat* out, int flags) {
    return ::fstatat(dir, path, out, flags);
}
int call_mkdirat(int dir, const char* path, mode_t mode) {
    return ::mkdirat(dir, path, mode);
}
int call_fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int call_unlinkat(int dir, const char* path, int flags) {
    return ::unlinkat(dir, path, flags);
}
long call_getdents64(int dir, void* buffer, size_t size) {
    return ::syscall(SYS_getdents64, dir, buffer, size);
}
int call_fstatvfs(int fd, struct statvfs* out) {
    return ::fstatvfs(fd, out);
}
int call_ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}
off_t call_lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
int call_lock_file(int fd, int command, struct flock* lock) {
    return ::fcntl(fd, command, lock);
}
int call_flock(int fd, int operation) {
    return ::flock(fd, operation);
}
int call_dup_above(int fd, int lowest) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
}
int call_getrlimit(int resource, struct rlimit* out) {
    return ::getrlimit(static_cast<__rlimit_resource_t>(resource), out);
}
int call_pipe2(int ends[2], int flags) {
    return ::pipe2(ends, flags);
}
ssize_t call_read(int fd, void* buffer, size_t size) {
    return ::read(fd, buffer, size);
}
ssize_t call_write(int fd, const void* buffer, size_t size) {
    return ::write(fd, buffer, size);
}
ssize_t call_pread(int fd, void* buffer, size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
}
ssize_t call_send(int fd, const void* buffer, size_t size, int flags) {
    return ::send(fd, buffer, size, flags);
}
int call_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}
int call_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
               const sigset_t* mask) {
    return ::ppoll(fds, count, timeout, mask);
}
int call_ioctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
int call_isatty(int fd) {
    return ::isatty(fd);
}
int call_tcflush(int fd, int queue) {
    return ::tcflush(fd, queue);
}
long call_futex(uint32_t* word, int operation, uint32_t value, const struct timespec* timeout,
                uint32_t* word2, uint32_t value3) {
    return ::syscall(SYS_futex, word, operation, value, timeout, word2, value3);
}
int call_clock_gettime(clockid_t clock, struct timespec* out) {
    return ::clock_gettime(clock, out);
}
int call_clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                         struct timespec* remain) {
    return ::clock_nanosleep(clock, flags, request, remain);
}
int call_nanosleep(const struct timespec* request, struct timespec* remain) {
    return ::nanosleep(request, remain);
}
int call_pthread_create(pthread_t* out, const pthread_attr_t* attributes, void* (*entry)(void*),
                        void* argument) {
    return ::pthread_create(out, attributes, entry, argument);
}
int call_pthread_join(pthread_t thread, void** result) {
    return ::pthread_join(thread, result);
}
int call_pthread_setschedparam(pthread_t thread, int policy, const struct sched_param* param) {
    return ::pthread_setschedparam(thread, policy, param);
}
int call_set_timer_slack(unsigned long ns) {
    return ::prctl(PR_SET_TIMERSLACK, ns, 0UL, 0UL, 0UL);
}
int call_setpriority(int which, id_t who, int priority) {
    return ::setpriority(static_cast<__priority_which_t>(which), who, priority);
}
pid_t call_gettid() {
    return ::gettid();
}
int call_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    return ::pthread_sigmask(how, set, old);
}
int call_sigpending(sigset_t* out) {
    return ::sigpending(out);
}
int call_sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
    return ::sigtimedwait(set, info, timeout);
}
uid_t call_geteuid() {
    return ::geteuid();
}
gid_t call_getegid() {
    return ::getegid();
}
int call_getgroups(int size, gid_t* out) {
    return ::getgroups(size, out);
}

// Each entry is filled from the wrapper of its own name, so that no entry can be given another's
// call (geteuid and getegid have the same type), and the count shows that none is left out.
#define VELK_ENTRY(name) (calls.name = call_##name, ++filled.entries)

constexpr FilledTable<SystemCalls> real_calls() {
    FilledTable<SystemCalls> filled{};
    SystemCalls& calls = filled.table;
    VELK_ENTRY(open);
    VELK_ENTRY(openat);
    VELK_ENTRY(close);
    VELK_ENTRY(fstat);
    VELK_ENTRY(fstatat);
    VELK_ENTRY(mkdirat);
    VELK_ENTRY(fchmod);
    VELK_ENTRY(unlinkat);
    VELK_ENTRY(getdents64);
    VELK_ENTRY(fstatvfs);
    VELK_ENTRY(ftruncate);
    VELK_ENTRY(lseek);
    VELK_ENTRY(lock_file);
    VELK_ENTRY(flock);
    VELK_ENTRY(dup_above);
    VELK_ENTRY(getrlimit);
    VELK_ENTRY(pipe2);
    VELK_ENTRY(read);
    VELK_ENTRY(write);
    VELK_ENTRY(pread);
    VELK_ENTRY(send);
    VELK_ENTRY(poll);
    VELK_ENTRY(ppoll);
    VELK_ENTRY(ioctl);
    VELK_ENTRY(isatty);
    VELK_ENTRY(tcflush);
    VELK_ENTRY(futex);
    VELK_ENTRY(clock_gettime);
    VELK_ENTRY(clock_nanosleep);
    VELK_ENTRY(nanosleep);
    VELK_ENTRY(pthread_create);
    VELK_ENTRY(pthread_join);
    VELK_ENTRY(pthread_setschedparam);
    VELK_ENTRY(set_timer_slack);
    VELK_ENTRY(setpriority);
    VELK_ENTRY(gettid);
    VELK_ENTRY(pthread_sigmask);
    VELK_ENTRY(sigpending);
    VELK_ENTRY(sigtimedwait);
    VELK_ENTRY(geteuid);
    VELK_ENTRY(getegid);
    VELK_ENTRY(getgroups);
    return filled;
}

#undef VELK_ENTRY

constexpr FilledTable<SystemCalls> kRealCalls = real_calls();
static_assert(kRealCalls.complete(), "every system call has its entry");

}  // namespace

namespace system_calls_detail {
ReplaceableTable<SystemCalls> g_system_calls{kRealCalls.table};
}  // namespace system_calls_detail

}  // namespace velk::platform
