// The system's text for a GetLastError code: FormatMessage's English message, on one line,
// without inserts.
//
// FormatMessage reads message resources, and a system may take the loader lock to find them.
// The server thread must never wait for that lock: an unload holds it while it waits for the
// thread's end. So the text is looked up only while this thread can have the loader lock at
// once (it then holds it for the lookup), and a line written meanwhile carries the number alone.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/stop_signal.h"
#include "platform/trace_sink.h"
#include "platform/win32/win32_internal.h"

namespace velk::platform {

namespace {

using LockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoaderLock = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
constexpr ULONG kTryOnly = 0x2;   // LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY
constexpr ULONG kAcquired = 0x1;  // LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED
// A library that another thread loads meanwhile holds the lock for a moment: try for a while.
constexpr int kLockTries = 50;

// The loader's own lock calls, found while the DLL loads (where finding them is safe); absent in
// a program linked with the library's core, which has no unload to fear.
struct LoaderLock {
    std::atomic<LockLoaderLock> lock{nullptr};
    std::atomic<UnlockLoaderLock> unlock{nullptr};
};

LoaderLock g_loader;

DWORD format(int error, char* buffer, size_t size) {
    const DWORD flags =
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    const DWORD capacity = size > 0xFFFF ? 0xFFFF : static_cast<DWORD>(size);
    const DWORD code = static_cast<DWORD>(error);
    DWORD n = FormatMessageA(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buffer, capacity, nullptr);
    // A system without English messages: its own language.
    if (n == 0) n = FormatMessageA(flags, nullptr, code, 0, buffer, capacity, nullptr);
    return n;
}

// Looks the text up where no wait for the loader lock can come of it; 0 when it could not.
DWORD format_without_waiting(int error, char* buffer, size_t size) {
    const LockLoaderLock lock = g_loader.lock.load(std::memory_order_acquire);
    const UnlockLoaderLock unlock = g_loader.unlock.load(std::memory_order_acquire);
    if (lock == nullptr || unlock == nullptr) return format(error, buffer, size);
    for (int attempt = 0; attempt < kLockTries && !stop_signal_fired(); ++attempt) {
        ULONG disposition = 0;
        ULONG_PTR cookie = 0;
        if (lock(kTryOnly, &disposition, &cookie) >= 0 && disposition == kAcquired) {
            const DWORD n = format(error, buffer, size);
            unlock(0, cookie);
            return n;
        }
        Sleep(1);
    }
    return 0;
}

}  // namespace

void find_loader_lock() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return;
    g_loader.lock.store(reinterpret_cast<LockLoaderLock>(reinterpret_cast<void (*)()>(
                            GetProcAddress(ntdll, "LdrLockLoaderLock"))),
                        std::memory_order_release);
    g_loader.unlock.store(reinterpret_cast<UnlockLoaderLock>(reinterpret_cast<void (*)()>(
                              GetProcAddress(ntdll, "LdrUnlockLoaderLock"))),
                          std::memory_order_release);
}

const char* error_text(int error, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return "";
    const DWORD saved = GetLastError();
    size_t n = format_without_waiting(error, buffer, size);
    if (n >= size) n = size - 1;
    // One line, without the closing stop, like the texts of the other systems.
    while (n > 0 && (buffer[n - 1] == ' ' || buffer[n - 1] == '\r' || buffer[n - 1] == '\n' ||
                     buffer[n - 1] == '.')) {
        --n;
    }
    buffer[n] = 0;
    if (n == 0) snprintf(buffer, size, "system error %d", error);
    SetLastError(saved);
    return buffer;
}

}  // namespace velk::platform
