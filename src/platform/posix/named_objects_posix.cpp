// Named objects on POSIX.
//
// Divisions: the object and handle tables; presence of a name across processes (open file
// description locks on a file per name); create, open and close; waits, release and set.
//
// Within a process every object lives in a fixed table. A mutex hands itself over: a release
// with threads waiting makes the oldest of them the owner and wakes that one alone, so a thread
// that releases and at once asks again queues behind the others instead of taking it back
// before they can run. The waiters form a queue of records on their own stacks, under a lock
// that is held for a few instructions and never across a sleep. An event is two words: the
// signal and a sequence that every set and every wake_waiters changes, on which waiters sleep.
// Either side makes a wake system call only when somebody sleeps.
//
// Across processes an object is represented by a read lock that the process holds on the
// name's file for as long as it has the object open. Creating takes a write lock first, without
// waiting: when that succeeds nobody else holds the name, so the name is new; the lock is then
// turned into a read lock atomically. Locks of open file descriptions belong to the descriptor,
// so the kernel drops them the moment a process ends, however it ends, and a file left behind
// never blocks anything. The last holder to close a name removes its file, and the namespace's
// directory once it is empty.
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fork.h"
#include "platform/lock.h"
#include "platform/lock_directory.h"
#include "platform/named_objects.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/futex.h"
#include "platform/posix/idioms.h"
#include "platform/posix/system_calls.h"

namespace velk::platform {

namespace {

enum class Kind : uint8_t { none, mutex, event };

// What a queued waiter's word says. Only the waiter turns queued into sleeping and alerted
// back into queued; only a holder of the object's lock sets granted or alerted.
enum : uint32_t {
    kQueued = 0,    // in the queue, awake
    kSleeping = 1,  // in the queue, asleep on the word (a waker must wake it)
    kGranted = 2,   // out of the queue and the owner
    kAlerted = 3,   // in the queue, to look at its abort flag
};

struct Waiter {
    Waiter* next;
    pthread_t thread;
    std::atomic<uint32_t> word;
};

struct Object {
    Lock lock;  // the mutex state and its queue; never held across a sleep
    Kind kind = Kind::none;
    char name[kMaxObjectName + 1] = {};
    uint32_t refs = 0;     // open handles plus waits in progress
    int presence_fd = -1;  // holds the read lock that tells other processes the name exists
    FileIdentity presence_file = {};
    // mutex state
    bool owned = false;
    pthread_t owner = {};
    uint32_t recursion = 0;
    Waiter* first = nullptr;  // the oldest waiter, handed the mutex at the next release
    Waiter* last = nullptr;
    // event state
    std::atomic<uint32_t> signaled{0};
    std::atomic<uint32_t> sequence{0};  // changes with every set and wake_waiters
    std::atomic<uint32_t> sleepers{0};  // waits asleep on sequence, or about to be
};

struct HandleSlot {
    uint16_t object = 0;  // index + 1; 0 when free
    uint16_t generation = 0;
};

// The process's objects and handles; table_lock guards both tables and every refs count.
struct NameTable {
    Object objects[kMaxObjects];
    HandleSlot handles[kMaxHandles];
    Lock table_lock;
    pthread_once_t table_once = PTHREAD_ONCE_INIT;
};

NameTable g_names;

void init_objects() {
    for (Object& object : g_names.objects) {
        object.lock.reset();
        object.kind = Kind::none;
        object.name[0] = 0;
        object.refs = 0;
        object.presence_fd = -1;
        object.owned = false;
        object.recursion = 0;
        object.first = nullptr;
        object.last = nullptr;
        object.signaled.store(0, std::memory_order_relaxed);
        object.sequence.store(0, std::memory_order_relaxed);
        object.sleepers.store(0, std::memory_order_relaxed);
    }
}

void lock_table() {
    g_names.table_lock.acquire();
}
void unlock_table() {
    g_names.table_lock.release();
}

// A forked child holds none of our objects: it runs none of our threads, and its copies of the
// presence descriptors would keep the parent's names alive for as long as it lives. The fork
// waited for the table lock, so the table is whole; the objects' own locks and waits belonged
// to threads that the child does not have, so they start afresh. Handles handed out before
// the fork fail from now on.
void forget_objects_in_child() {
    for (Object& object : g_names.objects) {
        if (object.presence_fd >= 0) close_if_ours(object.presence_fd, object.presence_file);
    }
    init_objects();
    for (HandleSlot& slot : g_names.handles) slot.object = 0;
    unlock_table();
}

void init_table() {
    init_objects();
    at_fork(lock_table, unlock_table, forget_objects_in_child);
}

void ensure_table() {
    pthread_once(&g_names.table_once, init_table);
}

// ---- presence across processes -----------------------------------------------------------

// True when a lock was refused because another description holds a conflicting one; any other
// error (ENOLCK, EINVAL, ...) will not pass by waiting.
bool held_by_another() {
    return errno == EAGAIN || errno == EACCES;
}

// Takes the read lock on an open name file. *was_new tells whether no other process held it.
// false with errno set when it cannot be had.
bool lock_presence(int fd, bool* was_new) {
    if (set_lock(fd, F_WRLCK)) {
        *was_new = true;
        return set_lock(fd, F_RDLCK);  // converting our own lock cannot conflict
    }
    *was_new = false;
    if (!held_by_another()) return false;
    // Somebody holds it. A write lock is only ever held for the moment of another creation or
    // removal, so the read lock comes within a few tries.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (set_lock(fd, F_RDLCK)) return true;
        if (!held_by_another()) return false;
        struct timespec pause = {0, 1000000};
        system_calls().nanosleep(&pause, nullptr);
    }
    return false;
}

bool still_linked(int fd) {
    struct stat st;
    return system_calls().fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Opens the name's file and takes the read lock. *was_new tells whether no other process held
// the name. -1 when the file cannot be had. The last holder elsewhere may be removing the file,
// or the namespace's directory, at this very moment: a file found unlinked once it is locked, or
// a directory gone before the file could be made, means starting again.
int take_presence(const char* name, bool* was_new) {
    const SystemCalls& calls = system_calls();
    for (int round = 0; round < 100; ++round) {
        int dir = open_lock_directory();
        if (dir < 0) {
            note_name_failure(NameProblem::directory, 0);  // lock_directory_problem tells why
            return -1;
        }
        int fd =
            calls.openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        int open_error = errno;
        if (fd < 0 && open_error != ENOENT) keep_name_file_problem(dir, open_error);
        calls.close(dir);
        if (fd < 0) {
            if (open_error == ENOENT) continue;
            note_name_failure(NameProblem::name_file, open_error);
            return -1;
        }
        fd = keep_high(fd);
        if (!lock_presence(fd, was_new)) {
            note_name_failure(NameProblem::name_lock);
            calls.close(fd);
            return -1;
        }
        if (still_linked(fd)) return fd;
        calls.close(fd);
    }
    return -1;
}

bool presence_elsewhere(const char* name) {
    const SystemCalls& calls = system_calls();
    int dir = open_lock_directory();
    if (dir < 0) return false;
    int fd = calls.openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    calls.close(dir);
    if (fd < 0) return false;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool held = calls.lock_file(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    calls.close(fd);
    return held;
}

// ---- tables (called with table_lock held) ---------------------------------------------------

Object* find_object(const char* name) {
    for (Object& object : g_names.objects) {
        if (object.kind != Kind::none && strcmp(object.name, name) == 0) return &object;
    }
    return nullptr;
}

Object* free_object() {
    for (Object& object : g_names.objects) {
        if (object.kind == Kind::none && object.refs == 0) return &object;
    }
    return nullptr;
}

NamedHandle new_handle(Object* object) {
    for (size_t i = 0; i < kMaxHandles; ++i) {
        HandleSlot& slot = g_names.handles[i];
        if (slot.object != 0) continue;
        slot.object = static_cast<uint16_t>(object - g_names.objects + 1);
        slot.generation = static_cast<uint16_t>(slot.generation + 1);
        if (slot.generation == 0) slot.generation = 1;
        return (static_cast<uint32_t>(slot.generation) << 16) | static_cast<uint32_t>(i + 1);
    }
    return kNoHandle;
}

HandleSlot* slot_of(NamedHandle handle) {
    uint32_t index = handle & 0xFFFF;
    uint32_t generation = handle >> 16;
    if (index == 0 || index > kMaxHandles) return nullptr;
    HandleSlot& slot = g_names.handles[index - 1];
    if (slot.object == 0 || slot.generation != generation) return nullptr;
    return &slot;
}

// Drops one reference; the last one frees the object and lets go of the name.
void unref(Object* object) {
    if (--object->refs > 0) return;
    if (object->presence_fd >= 0) {
        close_if_ours(object->presence_fd, object->presence_file);
        remove_unused_name(object->name);
    }
    object->presence_fd = -1;
    object->kind = Kind::none;
    object->name[0] = 0;
    object->owned = false;
    object->recursion = 0;
    object->first = nullptr;
    object->last = nullptr;
    object->signaled.store(0, std::memory_order_relaxed);
}

// Resolves a handle and takes a reference for the length of a call.
Object* acquire(NamedHandle handle, Kind wanted) {
    ensure_table();
    LockGuard guard(g_names.table_lock);
    if (HandleSlot* slot = slot_of(handle)) {
        Object* candidate = &g_names.objects[slot->object - 1];
        if (wanted == Kind::none || candidate->kind == wanted) {
            ++candidate->refs;
            return candidate;
        }
    }
    return nullptr;
}

void release_ref(Object* object) {
    LockGuard guard(g_names.table_lock);
    unref(object);
}

NamedHandle create_object(Kind kind, const char* name, bool* already_existed) {
    if (already_existed) *already_existed = false;
    if (!valid_object_name(name)) {
        note_name_failure(NameProblem::bad_name, 0);
        return kNoHandle;
    }
    ensure_table();
    LockGuard guard(g_names.table_lock);
    NamedHandle handle = kNoHandle;
    Object* object = find_object(name);
    if (object) {
        if (object->kind == kind) {
            handle = new_handle(object);
            if (handle != kNoHandle) {
                ++object->refs;
                if (already_existed) *already_existed = true;
            }
        }
    } else if ((object = free_object()) != nullptr) {
        bool was_new = false;
        int fd = take_presence(name, &was_new);
        if (fd >= 0) {
            object->kind = kind;
            // valid_object_name has bounded the name to kMaxObjectName, which object->name
            // holds with its terminator.
            // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy)
            strcpy(object->name, name);
            object->presence_fd = fd;
            if (!identity_of(fd, &object->presence_file)) object->presence_file = FileIdentity{};
            object->refs = 0;
            handle = new_handle(object);
            if (handle != kNoHandle) {
                object->refs = 1;
                if (already_existed) *already_existed = !was_new;
            } else {
                note_name_failure(NameProblem::too_many_handles, 0);
                object->refs = 1;
                unref(object);
            }
        }
    } else {
        note_name_failure(NameProblem::too_many_objects, 0);
    }
    return handle;
}

bool deadline_after(uint32_t ms, struct timespec* out) {
    if (system_calls().clock_gettime(CLOCK_MONOTONIC, out) != 0) return false;
    out->tv_sec += ms / 1000;
    out->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (out->tv_nsec >= 1000000000L) {
        out->tv_sec += 1;
        out->tv_nsec -= 1000000000L;
    }
    return true;
}

// True once the deadline has come: a wait that keeps being woken without cause ends on time too.
bool passed(const timespec& deadline) {
    timespec now;
    system_calls().clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

bool abort_requested(const std::atomic<int>* abort_flag) {
    return abort_flag != nullptr && abort_flag->load(std::memory_order_acquire) != 0;
}

// ---- events --------------------------------------------------------------------------------

bool take_signal(Object& object) {
    return object.signaled.load(std::memory_order_acquire) != 0 &&
           object.signaled.exchange(0, std::memory_order_acq_rel) != 0;
}

WaitResult wait_event(Object& object, uint32_t timeout_ms, const timespec& deadline,
                      const std::atomic<int>* abort_flag) {
    for (;;) {
        // The sequence first: a set or wake that comes after this read changes it, and the
        // sleep below then does not begin.
        const uint32_t seen = object.sequence.load(std::memory_order_seq_cst);
        if (take_signal(object)) return WaitResult::signaled;
        if (abort_requested(abort_flag)) return WaitResult::aborted;
        if (timeout_ms == 0) return WaitResult::timeout;
        object.sleepers.fetch_add(1, std::memory_order_seq_cst);
        const FutexWait slept = futex_wait(&object.sequence, seen, &deadline);
        object.sleepers.fetch_sub(1, std::memory_order_seq_cst);
        if (slept == FutexWait::timeout || passed(deadline)) {
            // A signal that arrived with the time-out still counts.
            return take_signal(object) ? WaitResult::signaled : WaitResult::timeout;
        }
    }
}

// Changes the sequence and wakes up to `count` sleepers, if there are any.
void wake_event(Object& object, int count) {
    object.sequence.fetch_add(1, std::memory_order_seq_cst);
    if (object.sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(&object.sequence, count);
}

// ---- mutexes (the queue with object.lock held) ----------------------------------------------

void own(Object& object, pthread_t thread) {
    object.owned = true;
    object.owner = thread;
    object.recursion = 1;
}

void enqueue(Object& object, Waiter* waiter) {
    waiter->next = nullptr;
    if (object.last) {
        object.last->next = waiter;
    } else {
        object.first = waiter;
    }
    object.last = waiter;
}

void unlink(Object& object, Waiter* waiter) {
    Waiter* before = nullptr;
    for (Waiter* w = object.first; w; before = w, w = w->next) {
        if (w != waiter) continue;
        (before ? before->next : object.first) = w->next;
        if (object.last == w) object.last = before;
        return;
    }
}

// Sets a queued waiter's word and wakes it if it sleeps. The wake is made with object.lock held:
// a waiter that leaves the queue takes that lock, so its record outlives the wake.
void post_to(Waiter* waiter, uint32_t word) {
    if (waiter->word.exchange(word, std::memory_order_acq_rel) == kSleeping) {
        futex_wake(&waiter->word, 1);
    }
}

// Leaves the queue after a time-out or an abort, unless the mutex was handed over first: then
// the waiter owns it, and the hand-over wins.
WaitResult leave_queue(Object& object, Waiter* me, WaitResult result) {
    LockGuard guard(object.lock);
    if (me->word.load(std::memory_order_acquire) == kGranted) return WaitResult::signaled;
    unlink(object, me);
    return result;
}

WaitResult wait_mutex(Object& object, uint32_t timeout_ms, const timespec& deadline,
                      const std::atomic<int>* abort_flag) {
    const pthread_t self = pthread_self();
    Waiter me;
    {
        LockGuard guard(object.lock);
        if (!object.owned) {
            own(object, self);
            return WaitResult::signaled;
        }
        if (pthread_equal(object.owner, self)) {
            ++object.recursion;
            return WaitResult::signaled;
        }
        if (timeout_ms == 0) return WaitResult::timeout;
        if (abort_requested(abort_flag)) return WaitResult::aborted;
        me.thread = self;
        me.word.store(kQueued, std::memory_order_relaxed);
        enqueue(object, &me);
    }

    // True while a waker that saw us asleep may still be inside its wake call.
    bool wake_in_flight = false;
    for (;;) {
        uint32_t word = me.word.load(std::memory_order_acquire);
        if (word == kGranted) {
            if (wake_in_flight) {
                // It wakes with object.lock held; once we have had the lock it is done.
                LockGuard guard(object.lock);
            }
            return WaitResult::signaled;
        }
        if (word == kAlerted) {
            if (abort_requested(abort_flag)) return leave_queue(object, &me, WaitResult::aborted);
            me.word.compare_exchange_strong(word, kQueued, std::memory_order_acq_rel);
            continue;
        }
        if (word == kQueued &&
            !me.word.compare_exchange_strong(word, kSleeping, std::memory_order_acq_rel)) {
            continue;
        }
        const FutexWait slept = futex_wait(&me.word, kSleeping, &deadline);
        if (slept == FutexWait::timeout || passed(deadline)) {
            return leave_queue(object, &me, WaitResult::timeout);
        }
        wake_in_flight = slept == FutexWait::not_slept;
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
    if (!valid_object_name(name)) return false;
    ensure_table();
    LockGuard guard(g_names.table_lock);
    return find_object(name) != nullptr;
}

bool name_in_use(const char* name) {
    if (name_held_here(name)) return true;
    return valid_object_name(name) && presence_elsewhere(name);
}

WaitResult wait_object(NamedHandle handle, uint32_t timeout_ms,
                       const std::atomic<int>* abort_flag) {
    Object* object = acquire(handle, Kind::none);
    if (!object) return WaitResult::failed;
    struct timespec deadline;
    WaitResult result = WaitResult::failed;
    if (deadline_after(timeout_ms, &deadline)) {
        result = object->kind == Kind::event
                     ? wait_event(*object, timeout_ms, deadline, abort_flag)
                     : wait_mutex(*object, timeout_ms, deadline, abort_flag);
    }
    release_ref(object);
    return result;
}

bool release_mutex(NamedHandle handle) {
    Object* object = acquire(handle, Kind::mutex);
    if (!object) return false;
    bool ok = false;
    {
        LockGuard guard(object->lock);
        ok = object->owned && pthread_equal(object->owner, pthread_self());
        if (ok && --object->recursion == 0) {
            Waiter* next = object->first;
            if (next) {
                // Straight to the oldest waiter: the mutex is never free while anybody waits.
                object->first = next->next;
                if (!object->first) object->last = nullptr;
                own(*object, next->thread);
                post_to(next, kGranted);
            } else {
                object->owned = false;
            }
        }
    }
    release_ref(object);
    return ok;
}

bool set_event(NamedHandle handle) {
    Object* object = acquire(handle, Kind::event);
    if (!object) return false;
    object->signaled.store(1, std::memory_order_seq_cst);
    wake_event(*object, 1);
    release_ref(object);
    return true;
}

bool wake_waiters(NamedHandle handle) {
    Object* object = acquire(handle, Kind::none);
    if (!object) return false;
    if (object->kind == Kind::event) {
        wake_event(*object, -1);
    } else {
        LockGuard guard(object->lock);
        for (Waiter* w = object->first; w; w = w->next) post_to(w, kAlerted);
    }
    release_ref(object);
    return true;
}

bool close_handle(NamedHandle handle) {
    ensure_table();
    LockGuard guard(g_names.table_lock);
    HandleSlot* slot = slot_of(handle);
    if (slot == nullptr) return false;
    Object* object = &g_names.objects[slot->object - 1];
    slot->object = 0;
    unref(object);
    return true;
}

}  // namespace velk::platform
