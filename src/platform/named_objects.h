// Named mutexes and auto-reset events, the kernel objects through which the two sides of a
// channel meet.
//
// Within a process an object is one object, shared by every handle opened on its name. Across
// processes only a name's existence is shared: a name exists while some handle to it is open in
// some process, and a process that ends, however it ends, lets go of its names at once. That is
// what channel claiming needs: create_mutex tells atomically, across processes, whether the name
// was already there. Names are private to the user (and to VELKCOM_NAMESPACE when it is set).
//
// Handles are small numbers; 0 is never a handle. A handle that is closed, or that was never
// handed out, makes every call fail cleanly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velk::platform {

using NamedHandle = uint32_t;
constexpr NamedHandle kNoHandle = 0;

// Longest name accepted, without the terminator. Names are made of letters, digits, '_', '-'
// and '.'.
constexpr size_t kMaxObjectName = 63;
// Objects (distinct names) that one process can hold open at once.
constexpr size_t kMaxObjects = 64;
// Handles that one process can hold open at once.
constexpr size_t kMaxHandles = 256;

enum class WaitResult {
    signaled,  // the event was set, or the mutex is now owned by the caller
    timeout,
    aborted,  // the abort flag given to the wait became non-zero
    failed,   // bad or closed handle
};

// Creates the named object or opens the one that exists. *already_existed (optional) tells
// whether the name existed, in this process or another, before the call. Mutexes are created
// not owned; events auto-reset and not signalled. kNoHandle on failure.
NamedHandle create_mutex(const char* name, bool* already_existed);
NamedHandle create_event(const char* name, bool* already_existed);

// True while a handle to the name is open in any process.
bool name_in_use(const char* name);
// True while this process holds a handle to the name.
bool name_held_here(const char* name);

// Waits up to timeout_ms for the object: for an event, until it is set (and takes the signal);
// for a mutex, until the calling thread owns it (ownership is recursive). A mutex released while
// threads wait for it goes to one of them (on POSIX the one that has waited longest), never back
// to a thread that asks for it again after the release; a wait that has timed out is over and
// is handed nothing. A wait with an abort flag also ends, with `aborted`, as soon as the flag is
// non-zero and wake_waiters is called.
WaitResult wait_object(NamedHandle handle, uint32_t timeout_ms,
                       const std::atomic<int>* abort_flag = nullptr);
bool release_mutex(NamedHandle handle);  // false unless the calling thread owns it
bool set_event(NamedHandle handle);      // releases one wait, now or the next one
// Makes every wait on the object look at its abort flag again.
bool wake_waiters(NamedHandle handle);
bool close_handle(NamedHandle handle);

// Why the latest create_mutex or create_event failed, with the system's error number where it
// gave one. Kept for the trace of a channel that cannot be claimed.
enum class NameProblem {
    none,
    bad_name,          // not a name this layer accepts
    too_many_objects,  // kMaxObjects names open already
    too_many_handles,  // kMaxHandles handles open already
    directory,         // the directory of the lock files cannot be used: see the detail
    name_file,         // the lock file of the name cannot be opened (EMFILE: no descriptors)
    name_lock,         // its lock cannot be taken
    kernel_object,     // the system refused the named object itself (Windows: see the error)
};

struct NameFailure {
    NameProblem problem;
    int error;  // errno (GetLastError on Windows), 0 when none
};

NameFailure last_name_failure();
const char* name_problem_text(NameProblem problem);
// The system's own account of the latest failure where it has one (which directory, and why),
// cut to out_size - 1 characters; 0 when there is none.
size_t name_failure_detail(char* out, size_t out_size);

}  // namespace velk::platform
