// Threads and pauses on Windows.
//
// A thread's last step is one kernel call that tells its joiner it has finished and parks it
// until the joiner lets it return: SignalObjectAndWait. An ordinary join (close_velk) then lets
// it return and waits for its end. A join under the loader lock (FreeLibrary) cannot wait for
// an end, because a thread's exit needs that lock; the parked thread holds no lock and runs no
// more of our code, so the join ends it there (TerminateThread) and the DLL can be unmapped.
#include <atomic>

#include "platform/stop_signal.h"
#include "platform/thread.h"
#include "platform/win32/system_calls_win32.h"
#include "platform/win32/win32_internal.h"

namespace velk::platform {

namespace {

constexpr int kMaxThreads = 4;
// Bounds for the unload: the server thread ends its work within about a second of the stop
// signal; past these it is ended where it stands rather than hang the process's FreeLibrary.
constexpr DWORD kUnloadFinishWaitMs = 10000;
constexpr DWORD kUnloadEndWaitMs = 2000;

struct ThreadSlot {
    std::atomic<bool> in_use{false};
    void (*entry)() = nullptr;
    // The thread has begun: DLL_THREAD_ATTACH, which needs the loader lock, is past.
    std::atomic<bool> started{false};
    HANDLE thread = nullptr;
    HANDLE finished = nullptr;  // set by the thread's last step
    HANDLE leave = nullptr;     // lets the parked thread return
};

// The library's threads, and how a join may wait (read by the thread that joins).
struct Threads {
    ThreadSlot slots[kMaxThreads];
    std::atomic<JoinContext> context{JoinContext::normal};
};

Threads g_threads;

DWORD WINAPI run_entry(void* arg) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(arg);
    slot->started.store(true);
    slot->entry();
    // Directly, not through the table: the thread's last step is this one kernel call.
    SignalObjectAndWait(slot->finished, slot->leave, INFINITE, FALSE);
    return 0;
}

void close_if(HANDLE* handle) {
    if (*handle != nullptr) system_calls().close_handle(*handle);
    *handle = nullptr;
}

void free_slot(ThreadSlot* slot) {
    close_if(&slot->thread);
    close_if(&slot->finished);
    close_if(&slot->leave);
    slot->in_use.store(false, std::memory_order_release);
}

}  // namespace

void set_join_context(JoinContext context) {
    g_threads.context.store(context);
}

bool thread_start(void (*entry)(), ThreadHandle* out) {
    out->running = false;
    for (int i = 0; i < kMaxThreads; ++i) {
        ThreadSlot* slot = &g_threads.slots[i];
        bool expected = false;
        if (!slot->in_use.compare_exchange_strong(expected, true)) continue;
        slot->entry = entry;
        slot->started.store(false);
        const SystemCalls& calls = system_calls();
        slot->finished = calls.create_event(TRUE, FALSE, nullptr);
        slot->leave = calls.create_event(TRUE, FALSE, nullptr);
        if (slot->finished != nullptr && slot->leave != nullptr) {
            slot->thread = calls.create_thread(run_entry, slot);
        }
        if (slot->thread == nullptr) {
            free_slot(slot);
            return false;
        }
        out->native = static_cast<uint64_t>(i);
        out->running = true;
        return true;
    }
    return false;
}

void thread_join(ThreadHandle* thread) {
    if (!thread->running || thread->native >= kMaxThreads) return;
    ThreadSlot* slot = &g_threads.slots[thread->native];
    const SystemCalls& calls = system_calls();
    if (g_threads.context.load() == JoinContext::loader_lock) {
        // A thread that has not begun cannot begin while the loader lock is held: it has run
        // none of our code, and there is nothing to wait for.
        if (slot->started.load()) calls.wait_for_one(slot->finished, kUnloadFinishWaitMs);
        TerminateThread(slot->thread, 0);  // the parked thread's end, see above
        calls.wait_for_one(slot->thread, kUnloadEndWaitMs);
    } else {
        calls.wait_for_one(slot->finished, INFINITE);
        calls.set_event(slot->leave);
        calls.wait_for_one(slot->thread, INFINITE);
    }
    free_slot(slot);
    thread->running = false;
}

void thread_make_time_critical() {
    // Refusal is not an error.
    system_calls().set_thread_priority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
}

void sleep_ms(uint32_t ms) {
    if (stop_signal_fired()) return;
    HANDLE stop = stop_signal_event();
    if (stop == nullptr) {
        system_calls().sleep(ms);
        return;
    }
    system_calls().wait_for_one(stop, ms);
}

uint64_t monotonic_us() {
    // Fixed at boot, so a race only reads it twice. Not a guarded static: the C++ runtime's
    // guard makes a mutex and an event on first use and keeps them past the DLL's unload, two
    // handles lost with every load.
    static std::atomic<uint64_t> frequency{0};
    uint64_t per_second = frequency.load(std::memory_order_relaxed);
    if (per_second == 0) {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        per_second = static_cast<uint64_t>(f.QuadPart);
        frequency.store(per_second, std::memory_order_relaxed);
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / per_second * 1000000u + ticks % per_second * 1000000u / per_second;
}

}  // namespace velk::platform
