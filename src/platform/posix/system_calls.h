// Every call that the POSIX layer makes into the operating system goes through one table of
// function pointers, so that a test can put a table of its own in place and make any of them
// fail, with the error number of its choice. A failing entry behaves as the system's own call
// would: -1 (or the error number, for the pthread calls) with errno set.
//
// The table in use is one pointer, read with one acquire load per call.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "platform/replaceable_table.h"

namespace velk::platform {

struct SystemCalls {
    // Files and directories.
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dir, const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* out);
    int (*fstatat)(int dir, const char* path, struct stat* out, int flags);
    int (*mkdirat)(int dir, const char* path, mode_t mode);
    int (*fchmod)(int fd, mode_t mode);
    int (*unlinkat)(int dir, const char* path, int flags);
    long (*getdents64)(int dir, void* buffer, size_t size);  // the kernel's, without a DIR
    int (*fstatvfs)(int fd, struct statvfs* out);
    int (*ftruncate)(int fd, off_t length);
    off_t (*lseek)(int fd, off_t offset, int whence);
    // Locks: F_OFD_SETLK and F_OFD_GETLK through fcntl, and flock.
    int (*lock_file)(int fd, int command, struct flock* lock);
    int (*flock)(int fd, int operation);
    // Descriptors: F_DUPFD_CLOEXEC at or above `lowest`, and the descriptor limit.
    int (*dup_above)(int fd, int lowest);
    int (*getrlimit)(int resource, struct rlimit* out);
    int (*pipe2)(int ends[2], int flags);
    // Transfers and waits.
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset);
    ssize_t (*send)(int fd, const void* buffer, size_t size, int flags);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
    int (*ppoll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
                 const sigset_t* mask);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*isatty)(int fd);
    int (*tcflush)(int fd, int queue);
    long (*futex)(uint32_t* word, int operation, uint32_t value, const struct timespec* timeout,
                  uint32_t* word2, uint32_t value3);
    // Clocks and sleeps.
    int (*clock_gettime)(clockid_t clock, struct timespec* out);
    int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec* request,
                           struct timespec* remain);
    int (*nanosleep)(const struct timespec* request, struct timespec* remain);
    // Threads: the pthread calls answer with the error number, as the C library's do.
    int (*pthread_create)(pthread_t* out, const pthread_attr_t* attributes, void* (*entry)(void*),
                          void* argument);
    int (*pthread_join)(pthread_t thread, void** result);
    int (*pthread_setschedparam)(pthread_t thread, int policy, const struct sched_param* param);
    int (*set_timer_slack)(unsigned long ns);  // prctl(PR_SET_TIMERSLACK)
    int (*setpriority)(int which, id_t who, int priority);
    pid_t (*gettid)();
    // Signals of the calling thread: its mask, what is pending, and taking one that is.
    int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* old);
    int (*sigpending)(sigset_t* out);
    int (*sigtimedwait)(const sigset_t* set, siginfo_t* info, const struct timespec* timeout);
    // Who we are.
    uid_t (*geteuid)();
    gid_t (*getegid)();
    int (*getgroups)(int size, gid_t* out);
};

namespace system_calls_detail {
extern ReplaceableTable<SystemCalls> g_system_calls;
}  // namespace system_calls_detail

// The table in use: the system's own unless a test has put another in place.
inline const SystemCalls& system_calls() {
    return system_calls_detail::g_system_calls.in_use();
}

// The system's own table, for a test's table to pass on what it does not fail.
inline const SystemCalls& real_system_calls() {
    return system_calls_detail::g_system_calls.system();
}
// Puts a table in place; nullptr puts the system's own back. For tests only.
inline void set_system_calls(const SystemCalls* calls) {
    system_calls_detail::g_system_calls.replace(calls);
}

}  // namespace velk::platform
