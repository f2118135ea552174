// The stop signal is a pipe: a byte in it makes the read end poll readable. A pipe rather than
// an eventfd because every pipe is a file of its own, so fstat tells for certain whether a
// number still names ours before anything is written into it or read from it.
#include <fcntl.h>
#include <pthread.h>

#include <atomic>

#include "platform/fork.h"
#include "platform/lock.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/system_calls.h"
#include "platform/stop_signal.h"

namespace velk::platform {

namespace {

// The stop signal: fired and the read end are read by every waiting thread without the lock;
// the write end and the pipe's identity only under it.
struct StopSignal {
    std::atomic<bool> fired{false};
    std::atomic<int> read_end{-1};
    int write_end = -1;
    FileIdentity pipe_identity = {};  // both ends name the same pipe
    Lock pipe_lock;
    pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;
};

StopSignal g_stop;

void lock_pipe() {
    g_stop.pipe_lock.acquire();
}
void unlock_pipe() {
    g_stop.pipe_lock.release();
}

// Called with pipe_lock held. Closes only what still is ours.
void drop_pipe() {
    int fd = g_stop.read_end.load(std::memory_order_relaxed);
    if (fd >= 0) close_if_ours(fd, g_stop.pipe_identity);
    if (g_stop.write_end >= 0) close_if_ours(g_stop.write_end, g_stop.pipe_identity);
    g_stop.read_end.store(-1, std::memory_order_release);
    g_stop.write_end = -1;
}

// Called with pipe_lock held: one byte makes the read end readable.
void write_wake_byte() {
    char one = 1;
    ssize_t ignored = system_calls().write(g_stop.write_end, &one, 1);
    (void)ignored;
}

// The child must never reach the parent's pipe: a byte written there would stop the parent's
// thread. Its copies go at once; it makes a pipe of its own when it needs one.
void forget_pipe_in_child() {
    drop_pipe();
    g_stop.fired.store(false, std::memory_order_relaxed);
    unlock_pipe();
}

// Called with pipe_lock held. Makes the pipe when there is none; false when it cannot be made.
bool make_pipe() {
    if (g_stop.read_end.load(std::memory_order_relaxed) >= 0) return true;
    const SystemCalls& calls = system_calls();
    int ends[2];
    if (calls.pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    ends[0] = keep_high(ends[0]);
    ends[1] = keep_high(ends[1]);
    if (!identity_of(ends[0], &g_stop.pipe_identity)) {
        calls.close(ends[0]);
        calls.close(ends[1]);
        return false;
    }
    g_stop.write_end = ends[1];
    g_stop.read_end.store(ends[0], std::memory_order_release);
    // Fired before the pipe was (re)made: the new one must say so too.
    if (g_stop.fired.load(std::memory_order_acquire)) write_wake_byte();
    return true;
}

// Called with pipe_lock held: the pipe, made anew when a number no longer names it.
bool checked_pipe() {
    int fd = g_stop.read_end.load(std::memory_order_relaxed);
    if (fd >= 0 && (!still_ours(fd, g_stop.pipe_identity) ||
                    !still_ours(g_stop.write_end, g_stop.pipe_identity))) {
        drop_pipe();
    }
    return make_pipe();
}

void register_fork_handlers() {
    at_fork(lock_pipe, unlock_pipe, forget_pipe_in_child);
}

// Before the pipe is first made, and never under pipe_lock: a fork holds the C library's lock
// of the handlers while it takes ours.
void lock_pipe_for_use() {
    pthread_once(&g_stop.fork_handlers, register_fork_handlers);
    lock_pipe();
}

}  // namespace

int stop_signal_fd() {
    int fd = g_stop.read_end.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    lock_pipe_for_use();
    make_pipe();
    fd = g_stop.read_end.load(std::memory_order_relaxed);
    unlock_pipe();
    return fd;
}

void stop_signal_repair() {
    lock_pipe_for_use();
    checked_pipe();
    unlock_pipe();
}

void stop_signal_clear() {
    lock_pipe_for_use();
    g_stop.fired.store(false, std::memory_order_release);
    if (checked_pipe()) {
        const int fd = g_stop.read_end.load(std::memory_order_relaxed);
        char drained[64];
        while (system_calls().read(fd, drained, sizeof drained) > 0) {
        }
    }
    unlock_pipe();
}

void stop_signal_fire() {
    lock_pipe_for_use();
    g_stop.fired.store(true, std::memory_order_release);
    if (checked_pipe()) write_wake_byte();
    unlock_pipe();
}

bool stop_signal_fired() {
    return g_stop.fired.load(std::memory_order_acquire);
}

void stop_signal_close() {
    lock_pipe();
    drop_pipe();
    unlock_pipe();
}

}  // namespace velk::platform
