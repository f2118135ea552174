// The stop signal as a manual-reset event, so that sleeps and port transfers can wait on it
// beside what they wait for.
#include <atomic>

#include "platform/stop_signal.h"
#include "platform/win32/win32_internal.h"

namespace velk::platform {

namespace {

std::atomic<int> fired{0};
INIT_ONCE once = INIT_ONCE_STATIC_INIT;
HANDLE event = nullptr;

BOOL CALLBACK make_event(PINIT_ONCE, PVOID, PVOID*) {
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return TRUE;
}

}  // namespace

HANDLE stop_signal_event() {
    InitOnceExecuteOnce(&once, make_event, nullptr, nullptr);
    return event;
}

void stop_signal_clear() {
    HANDLE e = stop_signal_event();
    fired.store(0, std::memory_order_release);
    if (e != nullptr) ResetEvent(e);
}

void stop_signal_fire() {
    HANDLE e = stop_signal_event();
    fired.store(1, std::memory_order_release);
    if (e != nullptr) SetEvent(e);
}

// At unload, once the server thread has finished: the next load makes a new event.
void stop_signal_close() {
    HANDLE e = event;
    event = nullptr;
    if (e != nullptr) CloseHandle(e);
    InitOnceInitialize(&once);
}

bool stop_signal_fired() {
    return fired.load(std::memory_order_acquire) != 0;
}

}  // namespace velk::platform
