// The stop signal as a manual-reset event, so that sleeps and port transfers can wait on it
// beside what they wait for.
#include <atomic>

#include "platform/stop_signal.h"
#include "platform/win32/system_calls_win32.h"
#include "platform/win32/win32_internal.h"

namespace velk::platform {

namespace {

// The event, made once per load; fired is read by every waiting thread.
struct StopSignal {
    std::atomic<bool> fired{false};
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    HANDLE event = nullptr;
};

StopSignal g_stop;

BOOL CALLBACK make_event(PINIT_ONCE, PVOID, PVOID*) {
    g_stop.event = system_calls().create_event(TRUE, FALSE, nullptr);
    return TRUE;
}

}  // namespace

HANDLE stop_signal_event() {
    InitOnceExecuteOnce(&g_stop.once, make_event, nullptr, nullptr);
    return g_stop.event;
}

void stop_signal_clear() {
    HANDLE e = stop_signal_event();
    g_stop.fired.store(false, std::memory_order_release);
    if (e != nullptr) system_calls().reset_event(e);
}

void stop_signal_fire() {
    HANDLE e = stop_signal_event();
    g_stop.fired.store(true, std::memory_order_release);
    if (e != nullptr) system_calls().set_event(e);
}

// At unload, once the server thread has finished: the next load makes a new event.
void stop_signal_close() {
    HANDLE e = g_stop.event;
    g_stop.event = nullptr;
    if (e != nullptr) system_calls().close_handle(e);
    InitOnceInitialize(&g_stop.once);
}

bool stop_signal_fired() {
    return g_stop.fired.load(std::memory_order_acquire);
}

}  // namespace velk::platform
