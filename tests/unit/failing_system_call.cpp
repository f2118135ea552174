/*
 * Puts a table of wrapper functions in place of the platform layer's system calls, so that a test
 * can make one kind of call fail. Each wrapper asks strike() whether the current fault applies and
 * then either reports failure in the manner of that call or passes it on to the real one. The
 * fault and its counters are one global state, filled by the constructor of FailingSystemCall
 * before the table is installed. Just one such object can therefore be in use at a time, as a
 * second would overwrite the fault of the first.
 */
#include "failing_system_call.h"

#include <string.h>

#include <atomic>

#include "platform/posix/system_calls.h"

namespace velk::test {

namespace {

using platform::real_system_calls;

// The fault itself is a plain struct, so it may change only while no other thread is making calls
// through the table. The flag and the counters are atomic because the wrappers can run on several
// threads.
struct Injected {
    SysFault fault{SysCall::open, 0};
    std::atomic<bool> active{false};
    std::atomic<int> remaining{0};
    std::atomic<int> failures{0};
};

Injected g_injected;

const char* last_part(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// True when this call is to fail; errno is then set for it.
bool strike(SysCall call, const char* path = nullptr, int fd = -1) {
    // The acquire load pairs with the release store in the constructor, so a thread that sees
    // active also sees the complete fault.
    if (!g_injected.active.load(std::memory_order_acquire)) return false;
    const SysFault& fault = g_injected.fault;
    if (fault.call != call) return false;
    // With a prefix set, a call that has no path never matches. The prefix is compared with the
    // last part alone, so "lock" matches "/tmp/lock_1" but not "/lock/file".
    if (fault.name_prefix != nullptr &&
        (path == nullptr ||
         strncmp(last_part(path), fault.name_prefix, strlen(fault.name_prefix)) != 0)) {
        return false;
    }
    if (fault.fd >= 0 && fd != fault.fd) return false;
    if (fault.times >= 0) {
        // Takes one failure from the budget without ever going below zero. When another thread
        // changes the counter first, the exchange reloads left and the check runs again, so times
        // = 2 gives exactly two failures.
        int left = g_injected.remaining.load();
        do {
            if (left <= 0) return false;
        } while (!g_injected.remaining.compare_exchange_weak(left, left - 1));
    }
    g_injected.failures.fetch_add(1);
    errno = fault.error;
    return true;
}

int failing_open(const char* path, int flags, mode_t mode) {
    return strike(SysCall::open, path) ? -1 : real_system_calls().open(path, flags, mode);
}
int failing_openat(int dir, const char* path, int flags, mode_t mode) {
    return strike(SysCall::openat, path) ? -1 : real_system_calls().openat(dir, path, flags, mode);
}
int failing_mkdirat(int dir, const char* path, mode_t mode) {
    return strike(SysCall::mkdirat, path) ? -1 : real_system_calls().mkdirat(dir, path, mode);
}
int failing_lock_file(int fd, int command, struct flock* lock) {
    return strike(SysCall::lock_file, nullptr, fd)
               ? -1
               : real_system_calls().lock_file(fd, command, lock);
}
int failing_flock(int fd, int operation) {
    return strike(SysCall::flock, nullptr, fd) ? -1 : real_system_calls().flock(fd, operation);
}
int failing_pipe2(int ends[2], int flags) {
    return strike(SysCall::pipe2) ? -1 : real_system_calls().pipe2(ends, flags);
}
int failing_pthread_create(pthread_t* out, const pthread_attr_t* attributes, void* (*entry)(void*),
                           void* argument) {
    // The pthread calls answer with the error number and leave errno alone.
    const int saved = errno;
    // strike() sets errno as for the other calls, so the earlier value is put back here.
    if (strike(SysCall::pthread_create)) {
        errno = saved;
        return g_injected.fault.error;
    }
    return real_system_calls().pthread_create(out, attributes, entry, argument);
}
ssize_t failing_read(int fd, void* buffer, size_t size) {
    return strike(SysCall::read, nullptr, fd) ? -1 : real_system_calls().read(fd, buffer, size);
}
ssize_t failing_write(int fd, const void* buffer, size_t size) {
    return strike(SysCall::write, nullptr, fd) ? -1 : real_system_calls().write(fd, buffer, size);
}
int failing_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    return strike(SysCall::poll) ? -1 : real_system_calls().poll(fds, count, timeout_ms);
}
int failing_tcflush(int fd, int queue) {
    return strike(SysCall::tcflush, nullptr, fd) ? -1 : real_system_calls().tcflush(fd, queue);
}

int failing_isatty(int fd) {
    // isatty answers 0 on failure and not -1, with the reason in errno.
    return strike(SysCall::isatty, nullptr, fd) ? 0 : real_system_calls().isatty(fd);
}
int failing_dup_above(int fd, int lowest) {
    return strike(SysCall::dup_above, nullptr, fd) ? -1 : real_system_calls().dup_above(fd, lowest);
}

platform::SystemCalls failing_table() {
    // Starting from the real table keeps every entry that is not replaced below working.
    platform::SystemCalls calls = real_system_calls();
    calls.open = failing_open;
    calls.openat = failing_openat;
    calls.mkdirat = failing_mkdirat;
    calls.lock_file = failing_lock_file;
    calls.flock = failing_flock;
    calls.pipe2 = failing_pipe2;
    calls.pthread_create = failing_pthread_create;
    calls.read = failing_read;
    calls.write = failing_write;
    calls.poll = failing_poll;
    calls.tcflush = failing_tcflush;
    calls.isatty = failing_isatty;
    calls.dup_above = failing_dup_above;
    return calls;
}

// It has static storage because set_system_calls is given its address, which must stay valid while
// the table is installed.
const platform::SystemCalls kFailingCalls = failing_table();

}  // namespace

FailingSystemCall::FailingSystemCall(const SysFault& fault) {
    g_injected.fault = fault;
    g_injected.remaining.store(fault.times);
    g_injected.failures.store(0);
    // Stored after the fault and the counters; set earlier, it could let a call strike with the
    // values of the previous fault.
    g_injected.active.store(true, std::memory_order_release);
    platform::set_system_calls(&kFailingCalls);
}

FailingSystemCall::~FailingSystemCall() {
    lift();
}

void FailingSystemCall::lift() {
    // Clearing the flag first makes a wrapper that is entered before the table is swapped pass its
    // call on. Lifting twice does no harm, which the destructor relies on after an explicit
    // lift().
    g_injected.active.store(false, std::memory_order_release);
    platform::set_system_calls(nullptr);
}

int FailingSystemCall::failures() const {
    // The count survives lift() and is reset when the next fault is set up.
    return g_injected.failures.load();
}

}  // namespace velk::test
