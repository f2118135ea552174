#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/stop_signal.h"

namespace velk::platform {

namespace {

std::atomic<int> fired{0};
int event_fd = -1;
pthread_once_t once = PTHREAD_ONCE_INIT;

void make_fd() { event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

}  // namespace

int stop_signal_fd() {
    pthread_once(&once, make_fd);
    return event_fd;
}

void stop_signal_clear() {
    int fd = stop_signal_fd();
    fired.store(0, std::memory_order_release);
    uint64_t drained;
    if (fd >= 0) {
        while (read(fd, &drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
        }
    }
}

void stop_signal_fire() {
    int fd = stop_signal_fd();
    fired.store(1, std::memory_order_release);
    uint64_t one = 1;
    if (fd >= 0) {
        ssize_t ignored = write(fd, &one, sizeof one);
        (void)ignored;
    }
}

bool stop_signal_fired() { return fired.load(std::memory_order_acquire) != 0; }

}  // namespace velk::platform
