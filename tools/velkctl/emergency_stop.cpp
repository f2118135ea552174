#include "emergency_stop.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include "velkcom.h"

namespace velkctl::emergency_stop {

namespace {

struct State {
    std::atomic<uint16_t> moving{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> installed{false};
};
State g_emergency;
static_assert(std::atomic<uint16_t>::is_always_lock_free, "read from a signal handler");

#ifdef _WIN32
constexpr int kFatalSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT};
#else
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
#endif

// Once, whichever way comes first. A crash inside the library may have left one of its short
// internal locks taken: the alarm ends the process if a stop hangs on it.
void stop_marked_axes() {
    if (g_emergency.stopping.exchange(true)) return;
#ifndef _WIN32
    alarm(2);
#endif
    uint16_t mask = g_emergency.moving.load();
    for (int axis = 0; axis < 16; ++axis)
        if (mask & (1u << axis)) follow_position(axis);
}

void on_fatal_signal(int signal_number) {
    stop_marked_axes();
    // The handler was reset on entry: the signal now does what it would have done.
#ifdef _WIN32
    std::signal(signal_number, SIG_DFL);
#endif
    std::raise(signal_number);
}

}  // namespace

void mark_moving(int axis) {
    if (axis >= 0 && axis < 16) g_emergency.moving.fetch_or(static_cast<uint16_t>(1u << axis));
}

void mark_standing(int axis) {
    if (axis >= 0 && axis < 16) g_emergency.moving.fetch_and(static_cast<uint16_t>(~(1u << axis)));
}

uint16_t moving_axes() {
    return g_emergency.moving.load();
}

void install() {
    if (g_emergency.installed.exchange(true)) return;
#ifdef _WIN32
    for (int signal_number : kFatalSignals) std::signal(signal_number, on_fatal_signal);
#else
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
#endif
    std::set_terminate([] {
        stop_marked_axes();
        std::abort();
    });
}

}  // namespace velkctl::emergency_stop
