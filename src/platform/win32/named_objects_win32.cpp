// Named objects on Windows: the kernel's own named mutexes and events, so that channel claiming
// across processes is the kernel's. The names are exactly those the library asks for;
// VELKCOM_NAMESPACE, when set, is put in front of them ("<namespace>_<name>") so that groups of
// test processes never meet.
//
// Handles are slots of a small table that keep the name beside the kernel handle: that is what
// name_held_here looks at. A slot closed while a wait on it runs keeps its kernel handle until
// the wait has ended.
//
// A wait with an abort flag waits on the stop signal's event as well and looks at the flag in
// short slices, so that it ends at once when the channel is released and wake_waiters has
// nothing left to do.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/lock.h"
#include "platform/lock_directory.h"
#include "platform/named_objects.h"
#include "platform/stop_signal.h"
#include "platform/win32/system_calls_win32.h"
#include "platform/win32/win32_internal.h"

namespace velk::platform {

namespace {

constexpr DWORD kAbortSliceMs = 20;
constexpr size_t kMaxNamespace = 63;

enum class Kind : uint8_t { none, mutex, event };

struct Slot {
    HANDLE native = nullptr;
    Kind kind = Kind::none;
    bool open = false;   // false once closed; the slot lives on while waits use it
    uint32_t users = 0;  // waits in progress
    uint16_t generation = 0;
    char name[kMaxObjectName + 1] = {};
};

// The process's handles, and which call failed last on which kernel name; the lock guards both.
struct HandleTable {
    Slot slots[kMaxHandles];
    Lock lock;
    const char* failed_call = "";
    char failed_name[kMaxNamespace + 1 + kMaxObjectName + 1] = {};
};

HandleTable g_handles;

bool valid_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

bool valid_name(const char* name, size_t max) {
    if (name == nullptr || name[0] == '\0') return false;
    size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        if (n >= max || !valid_char(name[n])) return false;
    }
    return true;
}

// The kernel name of an object: the name itself, or "<namespace>_<name>".
bool kernel_name(const char* name, char (&out)[kMaxNamespace + 1 + kMaxObjectName + 1]) {
    if (!valid_name(name, kMaxObjectName)) return false;
    const char* ns = std::getenv("VELKCOM_NAMESPACE");
    size_t at = 0;
    if (ns != nullptr && ns[0] != '\0') {
        if (!valid_name(ns, kMaxNamespace)) return false;
        size_t n = std::strlen(ns);
        std::memcpy(out, ns, n);
        out[n] = '_';
        at = n + 1;
    }
    std::memcpy(out + at, name, std::strlen(name) + 1);
    return true;
}

// Called with the table lock held.
void note_failed_name(const char* call, const char* full) {
    g_handles.failed_call = call;
    std::strcpy(g_handles.failed_name, full);
}

NamedHandle handle_of(size_t index) {
    return (static_cast<uint32_t>(g_handles.slots[index].generation) << 16) |
           static_cast<uint32_t>(index + 1);
}

// Called with the table lock held.
Slot* slot_of(NamedHandle handle) {
    uint32_t index = handle & 0xFFFF;
    if (index == 0 || index > kMaxHandles) return nullptr;
    Slot* slot = &g_handles.slots[index - 1];
    if (slot->kind == Kind::none || !slot->open || slot->generation != (handle >> 16))
        return nullptr;
    return slot;
}

// Called with the table lock held: lets go of the kernel handle once nothing uses the slot.
void retire_if_unused(Slot* slot) {
    if (slot->open || slot->users != 0) return;
    system_calls().close_handle(slot->native);
    slot->native = nullptr;
    slot->kind = Kind::none;
    slot->name[0] = '\0';
}

NamedHandle create_object(Kind kind, const char* name, bool* already_existed) {
    if (already_existed) *already_existed = false;
    char full[kMaxNamespace + 1 + kMaxObjectName + 1];
    if (!kernel_name(name, full)) {
        note_name_failure(NameProblem::bad_name, 0);
        return kNoHandle;
    }
    LockGuard hold(g_handles.lock);
    Slot* slot = nullptr;
    size_t index = 0;
    for (; index < kMaxHandles; ++index) {
        if (g_handles.slots[index].kind == Kind::none) {
            slot = &g_handles.slots[index];
            break;
        }
    }
    if (slot == nullptr) {
        note_name_failure(NameProblem::too_many_handles, 0);
        return kNoHandle;
    }
    const SystemCalls& calls = system_calls();
    HANDLE native =
        kind == Kind::mutex ? calls.create_mutex(full) : calls.create_event(FALSE, FALSE, full);
    // An object of the other kind under the name fails here (ERROR_INVALID_HANDLE).
    if (native == nullptr) {
        const DWORD error = GetLastError();
        note_name_failure(NameProblem::kernel_object, static_cast<int>(error));
        note_failed_name(kind == Kind::mutex ? "CreateMutex" : "CreateEvent", full);
        SetLastError(error);
        return kNoHandle;
    }
    if (already_existed) *already_existed = GetLastError() == ERROR_ALREADY_EXISTS;
    slot->native = native;
    slot->kind = kind;
    slot->open = true;
    slot->users = 0;
    slot->generation = static_cast<uint16_t>(slot->generation + 1);
    if (slot->generation == 0) slot->generation = 1;
    std::strcpy(slot->name, name);
    return handle_of(index);
}

// Takes a use of the slot for the length of a call; its kernel handle stays valid until done.
HANDLE begin_use(NamedHandle handle, Kind wanted, Slot** used) {
    LockGuard hold(g_handles.lock);
    Slot* slot = slot_of(handle);
    if (slot == nullptr || (wanted != Kind::none && slot->kind != wanted)) return nullptr;
    ++slot->users;
    *used = slot;
    return slot->native;
}

void end_use(Slot* slot) {
    LockGuard hold(g_handles.lock);
    --slot->users;
    retire_if_unused(slot);
}

WaitResult result_of(DWORD rc) {
    // An abandoned mutex is owned by the caller now, like one released in order.
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED_0) return WaitResult::signaled;
    if (rc == WAIT_TIMEOUT) return WaitResult::timeout;
    return WaitResult::failed;
}

WaitResult wait_with_abort(HANDLE native, uint32_t timeout_ms, const std::atomic<int>& abort) {
    const uint64_t start = GetTickCount64();
    for (;;) {
        if (abort.load(std::memory_order_acquire) != 0) return WaitResult::aborted;
        const uint64_t spent = GetTickCount64() - start;
        if (timeout_ms != INFINITE && spent >= timeout_ms) {
            return result_of(system_calls().wait_for_one(native, 0));
        }
        DWORD slice = kAbortSliceMs;
        if (timeout_ms != INFINITE && timeout_ms - spent < slice) {
            slice = static_cast<DWORD>(timeout_ms - spent);
        }
        HANDLE stop = stop_signal_event();
        HANDLE both[2] = {native, stop};
        // While the stop signal stands, waiting on it would return at once: slices alone then.
        const DWORD count = stop != nullptr && !stop_signal_fired() ? 2 : 1;
        const DWORD rc = system_calls().wait_for_any(count, both, slice);
        if (rc == WAIT_OBJECT_0 + 1 || rc == WAIT_TIMEOUT) continue;
        return result_of(rc);
    }
}

}  // namespace

NamedHandle create_mutex(const char* name, bool* already_existed) {
    return create_object(Kind::mutex, name, already_existed);
}

NamedHandle create_event(const char* name, bool* already_existed) {
    return create_object(Kind::event, name, already_existed);
}

bool name_held_here(const char* name) {
    if (!valid_name(name, kMaxObjectName)) return false;
    LockGuard hold(g_handles.lock);
    for (const Slot& slot : g_handles.slots) {
        if (slot.kind != Kind::none && std::strcmp(slot.name, name) == 0) return true;
    }
    return false;
}

bool name_in_use(const char* name) {
    char full[kMaxNamespace + 1 + kMaxObjectName + 1];
    if (!kernel_name(name, full)) return false;
    HANDLE probe = system_calls().open_mutex(SYNCHRONIZE, full);
    if (probe != nullptr) {
        system_calls().close_handle(probe);
        return true;
    }
    // The name exists as an object of another kind (an event).
    return GetLastError() == ERROR_INVALID_HANDLE;
}

WaitResult wait_object(NamedHandle handle, uint32_t timeout_ms,
                       const std::atomic<int>* abort_flag) {
    Slot* slot = nullptr;
    HANDLE native = begin_use(handle, Kind::none, &slot);
    if (native == nullptr) return WaitResult::failed;
    WaitResult result = abort_flag != nullptr
                            ? wait_with_abort(native, timeout_ms, *abort_flag)
                            : result_of(system_calls().wait_for_one(native, timeout_ms));
    end_use(slot);
    return result;
}

bool release_mutex(NamedHandle handle) {
    Slot* slot = nullptr;
    HANDLE native = begin_use(handle, Kind::mutex, &slot);
    if (native == nullptr) return false;
    const bool ok = system_calls().release_mutex(native) != 0;
    end_use(slot);
    return ok;
}

bool set_event(NamedHandle handle) {
    Slot* slot = nullptr;
    HANDLE native = begin_use(handle, Kind::event, &slot);
    if (native == nullptr) return false;
    const bool ok = system_calls().set_event(native) != 0;
    end_use(slot);
    return ok;
}

bool wake_waiters(NamedHandle handle) {
    // Waits with an abort flag look at it at least every slice, and at once on the stop signal.
    LockGuard hold(g_handles.lock);
    return slot_of(handle) != nullptr;
}

bool close_handle(NamedHandle handle) {
    LockGuard hold(g_handles.lock);
    Slot* slot = slot_of(handle);
    if (slot == nullptr) return false;
    slot->open = false;
    retire_if_unused(slot);
    return true;
}

size_t name_failure_detail(char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) return 0;
    out[0] = 0;
    if (last_name_failure().problem != NameProblem::kernel_object) return 0;
    LockGuard hold(g_handles.lock);
    const int n = snprintf(out, out_size, "%s %s", g_handles.failed_call, g_handles.failed_name);
    return n > 0 ? std::strlen(out) : 0;
}

}  // namespace velk::platform
