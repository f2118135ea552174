// The stop signal is a pipe: a byte in it makes the read end poll readable. A pipe rather than
// an eventfd because every pipe is a file of its own, so fstat tells for certain whether a
// number still names ours before anything is written into it or read from it.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "platform/fork.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/stop_signal.h"

namespace velk::platform {

namespace {

std::atomic<int> fired{0};
std::atomic<int> read_end{-1};
int write_end = -1;
FileIdentity pipe_identity;  // both ends name the same pipe
pthread_mutex_t pipe_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;

void lock_pipe() {
    pthread_mutex_lock(&pipe_lock);
}
void unlock_pipe() {
    pthread_mutex_unlock(&pipe_lock);
}

// Called with pipe_lock held. Closes only what still is ours.
void drop_pipe() {
    int fd = read_end.load(std::memory_order_relaxed);
    if (fd >= 0) close_if_ours(fd, pipe_identity);
    if (write_end >= 0) close_if_ours(write_end, pipe_identity);
    read_end.store(-1, std::memory_order_release);
    write_end = -1;
}

// The child must never reach the parent's pipe: a byte written there would stop the parent's
// thread. Its copies go at once; it makes a pipe of its own when it needs one.
void forget_pipe_in_child() {
    drop_pipe();
    fired.store(0, std::memory_order_relaxed);
    unlock_pipe();
}

// Called with pipe_lock held. Makes the pipe when there is none; false when it cannot be made.
bool make_pipe() {
    if (read_end.load(std::memory_order_relaxed) >= 0) return true;
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    ends[0] = keep_high(ends[0]);
    ends[1] = keep_high(ends[1]);
    if (!identity_of(ends[0], &pipe_identity)) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    write_end = ends[1];
    read_end.store(ends[0], std::memory_order_release);
    // Fired before the pipe was (re)made: the new one must say so too.
    if (fired.load(std::memory_order_acquire) != 0) {
        char one = 1;
        ssize_t ignored = write(write_end, &one, 1);
        (void)ignored;
    }
    return true;
}

// Called with pipe_lock held: the pipe, made anew when a number no longer names it.
bool checked_pipe() {
    int fd = read_end.load(std::memory_order_relaxed);
    if (fd >= 0 && (!still_ours(fd, pipe_identity) || !still_ours(write_end, pipe_identity))) {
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
    pthread_once(&fork_handlers, register_fork_handlers);
    lock_pipe();
}

}  // namespace

int stop_signal_fd() {
    int fd = read_end.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    lock_pipe_for_use();
    make_pipe();
    fd = read_end.load(std::memory_order_relaxed);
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
    fired.store(0, std::memory_order_release);
    if (checked_pipe()) {
        char drained[64];
        while (read(read_end.load(std::memory_order_relaxed), drained, sizeof drained) > 0) {
        }
    }
    unlock_pipe();
}

void stop_signal_fire() {
    lock_pipe_for_use();
    fired.store(1, std::memory_order_release);
    if (checked_pipe()) {
        char one = 1;
        ssize_t ignored = write(write_end, &one, 1);
        (void)ignored;
    }
    unlock_pipe();
}

bool stop_signal_fired() {
    return fired.load(std::memory_order_acquire) != 0;
}

void stop_signal_close() {
    lock_pipe();
    drop_pipe();
    unlock_pipe();
}

}  // namespace velk::platform
