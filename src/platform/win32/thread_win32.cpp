// Threads and pauses on Windows.
//
// While the loader lock is held (DllMain) no thread can begin or end: both need that lock. So:
// - A thread started while the DLL loads is only prepared; it begins at its first need
//   (thread_begin, on an application thread). A thread started elsewhere begins at once, and
//   thread_start waits until it has: an unload never meets a thread in the midst of its start.
// - A thread's first step is to claim its slot (begun); its last step is one kernel call that
//   tells its joiner it has finished and parks it until the joiner lets it return
//   (SignalObjectAndWait). An ordinary join (close_velk) lets it return and waits for its end.
// - A join under the loader lock (FreeLibrary) waits for the last step, which comes soon after
//   the stop signal (the thread calls nothing meanwhile that needs the loader lock), and then
//   ends the thread where it is parked, in the kernel, holding nothing; no code of ours runs on
//   it again, so the DLL can go away under it. A thread that may hold a lock is never ended.
// Only a thread started by an application that holds the loader lock itself can still be
// unbegun at the unload: the unload claims its slot first, so it never runs our code, and ends
// it where it waits for the lock.
#include <atomic>
#include <cerrno>

#include "platform/lock.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"
#include "platform/win32/system_calls_win32.h"
#include "platform/win32/win32_internal.h"

namespace velk::platform {

namespace {

constexpr int kMaxThreads = 4;
// A thread begins within milliseconds unless the starting thread holds the loader lock.
constexpr DWORD kBeginWaitMs = 10000;
// How long the unload waits for a thread that it has ended to be gone: it holds nothing, so
// the bound only keeps FreeLibrary from hanging on a system that never reports its end.
constexpr DWORD kUnloadEndWaitMs = 5000;

enum class Start : int {
    deferred,   // prepared while the DLL loads; no thread yet
    created,    // CreateThread returned; the thread has not claimed the slot
    begun,      // the thread claimed it and runs its entry
    abandoned,  // an unload claimed it first: the thread must run none of our code
};

struct ThreadSlot {
    std::atomic<bool> in_use{false};
    void (*entry)() = nullptr;
    std::atomic<Start> start{Start::deferred};
    Lock begin_lock;  // one application thread begins a deferred thread
    HANDLE thread = nullptr;
    HANDLE begun = nullptr;     // set by the thread's first step
    HANDLE finished = nullptr;  // set by the thread's last step
    HANDLE leave = nullptr;     // lets the parked thread return
};

// The library's threads, and whether the loader lock is held (set by DllMain).
struct Threads {
    ThreadSlot slots[kMaxThreads];
    std::atomic<LoaderContext> context{LoaderContext::normal};
};

Threads g_threads;

DWORD WINAPI run_entry(void* arg) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(arg);
    Start expected = Start::created;
    if (!slot->start.compare_exchange_strong(expected, Start::begun)) {
        // The library is being unloaded: park in the kernel until the unload ends us.
        for (;;) Sleep(INFINITE);
    }
    // Directly, not through the table: these are the thread's own first and last steps.
    SetEvent(slot->begun);
    slot->entry();
    SignalObjectAndWait(slot->finished, slot->leave, INFINITE, FALSE);
    return 0;
}

void close_if(HANDLE* handle) {
    if (*handle != nullptr) system_calls().close_handle(*handle);
    *handle = nullptr;
}

void free_slot(ThreadSlot* slot) {
    close_if(&slot->thread);
    close_if(&slot->begun);
    close_if(&slot->finished);
    close_if(&slot->leave);
    slot->in_use.store(false, std::memory_order_release);
}

// Creates the slot's thread and waits until it has begun. False, with the system's error,
// when it cannot be created.
bool create_thread(ThreadSlot* slot) {
    const SystemCalls& calls = system_calls();
    slot->start.store(Start::created);
    slot->thread = calls.create_thread(run_entry, slot);
    if (slot->thread == nullptr) return false;
    calls.wait_for_one(slot->begun, kBeginWaitMs);
    return true;
}

// Ends a thread that holds nothing (see the top of the file) and waits until it is gone.
void end_parked(ThreadSlot* slot) {
    TerminateThread(slot->thread, 0);
    system_calls().wait_for_one(slot->thread, kUnloadEndWaitMs);
}

ThreadSlot* slot_of(const ThreadHandle* thread) {
    if (!thread->running || thread->native >= kMaxThreads) return nullptr;
    return &g_threads.slots[thread->native];
}

}  // namespace

void set_loader_context(LoaderContext context) {
    g_threads.context.store(context);
}

bool thread_start(void (*entry)(), ThreadHandle* out) {
    out->running = false;
    for (int i = 0; i < kMaxThreads; ++i) {
        ThreadSlot* slot = &g_threads.slots[i];
        bool expected = false;
        if (!slot->in_use.compare_exchange_strong(expected, true)) continue;
        slot->entry = entry;
        slot->start.store(Start::deferred);
        const SystemCalls& calls = system_calls();
        slot->begun = calls.create_event(TRUE, FALSE, nullptr);
        slot->finished = calls.create_event(TRUE, FALSE, nullptr);
        slot->leave = calls.create_event(TRUE, FALSE, nullptr);
        const bool ready =
            slot->begun != nullptr && slot->finished != nullptr && slot->leave != nullptr &&
            (g_threads.context.load() == LoaderContext::loader_lock || create_thread(slot));
        if (!ready) {
            const DWORD error = GetLastError();
            free_slot(slot);
            errno = static_cast<int>(error);  // where the caller's report looks for it
            return false;
        }
        out->native = static_cast<uint64_t>(i);
        out->running = true;
        return true;
    }
    errno = ERROR_TOO_MANY_TCBS;
    return false;
}

bool thread_begin(ThreadHandle* thread) {
    ThreadSlot* slot = slot_of(thread);
    if (slot == nullptr) return true;
    LockGuard one_at_a_time(slot->begin_lock);
    if (slot->start.load() != Start::deferred) return true;
    if (create_thread(slot)) return true;
    errno = static_cast<int>(GetLastError());
    return false;
}

void thread_join(ThreadHandle* thread) {
    ThreadSlot* slot = slot_of(thread);
    if (slot == nullptr) return;
    const SystemCalls& calls = system_calls();
    if (slot->thread == nullptr) {
        // Never begun: put off since the load, or its creation failed.
    } else if (g_threads.context.load() == LoaderContext::loader_lock) {
        Start expected = Start::created;
        if (!slot->start.compare_exchange_strong(expected, Start::abandoned)) {
            calls.wait_for_one(slot->finished, INFINITE);
        }
        end_parked(slot);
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
