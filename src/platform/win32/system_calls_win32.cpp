#include "platform/win32/system_calls_win32.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace velk::platform {

namespace {

BOOL call_close_handle(HANDLE handle) {
    return CloseHandle(handle);
}
HANDLE call_create_event(BOOL manual_reset, BOOL initially_set, const char* name) {
    return CreateEventA(nullptr, manual_reset, initially_set, name);
}
BOOL call_set_event(HANDLE event) {
    return SetEvent(event);
}
BOOL call_reset_event(HANDLE event) {
    return ResetEvent(event);
}
HANDLE call_create_mutex(const char* name) {
    return CreateMutexA(nullptr, FALSE, name);
}
HANDLE call_open_mutex(DWORD access, const char* name) {
    return OpenMutexA(access, FALSE, name);
}
BOOL call_release_mutex(HANDLE mutex) {
    return ReleaseMutex(mutex);
}
DWORD call_wait_for_one(HANDLE handle, DWORD timeout_ms) {
    return WaitForSingleObject(handle, timeout_ms);
}
DWORD call_wait_for_any(DWORD count, const HANDLE* handles, DWORD timeout_ms) {
    return WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
}
HANDLE call_create_thread(LPTHREAD_START_ROUTINE entry, void* argument) {
    return CreateThread(nullptr, 0, entry, argument, 0, nullptr);
}
BOOL call_set_thread_priority(HANDLE thread, int priority) {
    return SetThreadPriority(thread, priority);
}
void call_sleep(DWORD ms) {
    Sleep(ms);
}
HANDLE call_create_file(const char* path, DWORD access, DWORD flags) {
    return CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}
BOOL call_read_file(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* io) {
    return ReadFile(file, buffer, size, done, io);
}
BOOL call_write_file(HANDLE file, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* io) {
    return WriteFile(file, buffer, size, done, io);
}
BOOL call_overlapped_result(HANDLE file, OVERLAPPED* io, DWORD* done, BOOL wait) {
    return GetOverlappedResult(file, io, done, wait);
}
BOOL call_cancel_io(HANDLE file, OVERLAPPED* io) {
    return CancelIoEx(file, io);
}
BOOL call_get_comm_properties(HANDLE file, COMMPROP* out) {
    return GetCommProperties(file, out);
}
BOOL call_get_comm_state(HANDLE file, DCB* out) {
    return GetCommState(file, out);
}
BOOL call_set_comm_state(HANDLE file, DCB* dcb) {
    return SetCommState(file, dcb);
}
BOOL call_get_comm_timeouts(HANDLE file, COMMTIMEOUTS* out) {
    return GetCommTimeouts(file, out);
}
BOOL call_set_comm_timeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
    return SetCommTimeouts(file, timeouts);
}
BOOL call_set_comm_break(HANDLE file) {
    return SetCommBreak(file);
}
BOOL call_clear_comm_break(HANDLE file) {
    return ClearCommBreak(file);
}
BOOL call_clear_comm_error(HANDLE file, DWORD* errors) {
    return ClearCommError(file, errors, nullptr);
}
BOOL call_purge_comm(HANDLE file, DWORD flags) {
    return PurgeComm(file, flags);
}
DWORD call_profile_string(const char* section, const char* key, const char* default_value,
                          char* out, DWORD size, const char* file_name) {
    return GetPrivateProfileStringA(section, key, default_value, out, size, file_name);
}
int call_open_append(const char* path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
int call_write(int fd, const void* buffer, unsigned size) {
    return _write(fd, buffer, size);
}
int call_close(int fd) {
    return _close(fd);
}

// Each entry is filled from the wrapper of its own name, so that no entry can be given another's
// call, and the count shows that none is left out.
#define VELK_ENTRY(name) (calls.name = call_##name, ++filled.entries)

constexpr FilledTable<SystemCalls> real_calls() {
    FilledTable<SystemCalls> filled{};
    SystemCalls& calls = filled.table;
    VELK_ENTRY(close_handle);
    VELK_ENTRY(create_event);
    VELK_ENTRY(set_event);
    VELK_ENTRY(reset_event);
    VELK_ENTRY(create_mutex);
    VELK_ENTRY(open_mutex);
    VELK_ENTRY(release_mutex);
    VELK_ENTRY(wait_for_one);
    VELK_ENTRY(wait_for_any);
    VELK_ENTRY(create_thread);
    VELK_ENTRY(set_thread_priority);
    VELK_ENTRY(sleep);
    VELK_ENTRY(create_file);
    VELK_ENTRY(read_file);
    VELK_ENTRY(write_file);
    VELK_ENTRY(overlapped_result);
    VELK_ENTRY(cancel_io);
    VELK_ENTRY(get_comm_properties);
    VELK_ENTRY(get_comm_state);
    VELK_ENTRY(set_comm_state);
    VELK_ENTRY(get_comm_timeouts);
    VELK_ENTRY(set_comm_timeouts);
    VELK_ENTRY(set_comm_break);
    VELK_ENTRY(clear_comm_break);
    VELK_ENTRY(clear_comm_error);
    VELK_ENTRY(purge_comm);
    VELK_ENTRY(profile_string);
    VELK_ENTRY(open_append);
    VELK_ENTRY(write);
    VELK_ENTRY(close);
    return filled;
}

#undef VELK_ENTRY

constexpr FilledTable<SystemCalls> kRealCalls = real_calls();
static_assert(kRealCalls.complete(), "every system call has its entry");

}  // namespace

namespace system_calls_detail {
ReplaceableTable<SystemCalls> g_system_calls{kRealCalls.table};
}  // namespace system_calls_detail

}  // namespace velk::platform
