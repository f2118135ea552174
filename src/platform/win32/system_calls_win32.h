// Every call that the Windows layer makes into the system goes through one table of function
// pointers, as on POSIX, so that a test can put a table of its own in place and make any of
// them fail: a failing entry answers as the system's call would (FALSE, nullptr, -1 or a wait
// result) with SetLastError (errno for the C runtime's calls) set.
//
// Left out: the SRW locks and one-time initialisation, which cannot fail, and the server
// thread's last kernel call and its end at unload (thread_win32.cpp), which must stay one
// call with no code of ours around it.
#pragma once

#include <windows.h>

#include "platform/replaceable_table.h"

namespace velk::platform {

struct SystemCalls {
    // Handles, events, mutexes and waits.
    BOOL (*close_handle)(HANDLE handle);
    HANDLE (*create_event)(BOOL manual_reset, BOOL initially_set, const char* name);
    BOOL (*set_event)(HANDLE event);
    BOOL (*reset_event)(HANDLE event);
    HANDLE (*create_mutex)(const char* name);
    HANDLE (*open_mutex)(DWORD access, const char* name);
    BOOL (*release_mutex)(HANDLE mutex);
    DWORD (*wait_for_one)(HANDLE handle, DWORD timeout_ms);
    DWORD (*wait_for_any)(DWORD count, const HANDLE* handles, DWORD timeout_ms);
    // Threads and pauses.
    HANDLE (*create_thread)(LPTHREAD_START_ROUTINE entry, void* argument);
    BOOL (*set_thread_priority)(HANDLE thread, int priority);
    void (*sleep)(DWORD ms);
    // Ports.
    HANDLE (*create_file)(const char* path, DWORD access, DWORD flags);
    BOOL (*read_file)(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* io);
    BOOL (*write_file)(HANDLE file, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* io);
    BOOL (*overlapped_result)(HANDLE file, OVERLAPPED* io, DWORD* done, BOOL wait);
    BOOL (*cancel_io)(HANDLE file, OVERLAPPED* io);
    BOOL (*get_comm_properties)(HANDLE file, COMMPROP* out);
    BOOL (*get_comm_state)(HANDLE file, DCB* out);
    BOOL (*set_comm_state)(HANDLE file, DCB* dcb);
    BOOL (*get_comm_timeouts)(HANDLE file, COMMTIMEOUTS* out);
    BOOL (*set_comm_timeouts)(HANDLE file, COMMTIMEOUTS* timeouts);
    BOOL (*set_comm_break)(HANDLE file);
    BOOL (*clear_comm_break)(HANDLE file);
    BOOL (*clear_comm_error)(HANDLE file, DWORD* errors);
    BOOL (*purge_comm)(HANDLE file, DWORD flags);
    // The profile file and the trace file (the C runtime's descriptors).
    DWORD(*profile_string)
    (const char* section, const char* key, const char* default_value, char* out, DWORD size,
     const char* file_name);
    int (*open_append)(const char* path);
    int (*write)(int fd, const void* buffer, unsigned size);
    int (*close)(int fd);
};

namespace system_calls_detail {
extern ReplaceableTable<SystemCalls> g_system_calls;
}  // namespace system_calls_detail

// The table in use: the system's own unless a test has put another in place.
inline const SystemCalls& system_calls() {
    return system_calls_detail::g_system_calls.in_use();
}

// The system's own table, for a test's table to pass on what it does not fail.
inline const SystemCalls& real_system_calls() {
    return system_calls_detail::g_system_calls.system();
}
// Puts a table in place; nullptr puts the system's own back. For tests only.
inline void set_system_calls(const SystemCalls* calls) {
    system_calls_detail::g_system_calls.replace(calls);
}

}  // namespace velk::platform
