/*
 * Forwards each table entry to one Windows or C runtime call, fixing here the arguments that
 * callers do not choose, such as security attributes and sharing. Results and error codes pass
 * through untouched, so callers must read GetLastError or errno straight after a failure. The
 * forwarders are gathered in a constant table, which the replaceable table starts from; callers
 * reach it through system_calls() in the header, and a replacement affects calls made after it.
 */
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
// The creator does not own the mutex, so it must wait for it like any other user. If the name
// exists already, the existing mutex is opened.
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
// FALSE means that one signalled handle is enough; the result is WAIT_OBJECT_0 plus its index, the
// lowest if several are set.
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
// Share mode 0 makes the open exclusive, which win_open relies on to report a busy port.
// OPEN_EXISTING keeps a mistyped name from creating a file.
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
// Cancels just the request described by io, and may be called from a thread other than the one
// that started it.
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
// Binary mode keeps line ends as written, and _O_NOINHERIT keeps child processes from holding the
// file open. The permissions matter only when the file is created.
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

// Filled by position, so the order must match SystemCalls. Swapping two entries of one signature,
// such as set_event and reset_event, would still compile.
constexpr SystemCalls kRealCalls = {
    call_close_handle,
    call_create_event,
    call_set_event,
    call_reset_event,
    call_create_mutex,
    call_open_mutex,
    call_release_mutex,
    call_wait_for_one,
    call_wait_for_any,
    call_create_thread,
    call_set_thread_priority,
    call_sleep,
    call_create_file,
    call_read_file,
    call_write_file,
    call_overlapped_result,
    call_cancel_io,
    call_get_comm_properties,
    call_get_comm_state,
    call_set_comm_state,
    call_get_comm_timeouts,
    call_set_comm_timeouts,
    call_set_comm_break,
    call_clear_comm_break,
    call_clear_comm_error,
    call_purge_comm,
    call_profile_string,
    call_open_append,
    call_write,
    call_close,
};

}  // namespace

namespace system_calls_detail {
// Outside the unnamed namespace because the inline system_calls() in the header needs to link to
// it.
ReplaceableTable<SystemCalls> g_system_calls{kRealCalls};
}  // namespace system_calls_detail

const SystemCalls& real_system_calls() {
    return system_calls_detail::g_system_calls.system();
}

void set_system_calls(const SystemCalls* calls) {
    system_calls_detail::g_system_calls.replace(calls);
}

}  // namespace velk::platform
