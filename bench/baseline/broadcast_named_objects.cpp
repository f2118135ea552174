// The benchmarks' baseline of the resource lock: named objects as they were before a release
// handed the mutex to its oldest waiter. Each object has a pthread mutex and a condition
// variable; a release broadcasts, and whoever runs first, often the releaser asking again,
// takes it. Built only into velk-bench-contention-broadcast, never into the library.
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lock_directory.h"
#include "platform/named_objects.h"

namespace velk::platform {

namespace {

enum class Kind : uint8_t { none, mutex, event };

struct Object {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    Kind kind;
    char name[kMaxObjectName + 1];
    uint32_t refs;    // open handles plus waits in progress
    int presence_fd;  // holds the read lock that tells other processes the name exists
    // mutex state
    bool owned;
    pthread_t owner;
    uint32_t recursion;
    // event state
    bool signaled;
};

struct HandleSlot {
    uint16_t object;  // index + 1; 0 when free
    uint16_t generation;
};

// The process's named objects and the handles to them, under one lock.
struct NameTable {
    Object objects[kMaxObjects];
    HandleSlot handles[kMaxHandles];
    pthread_mutex_t lock;
    pthread_once_t once;
} g_table = {{}, {}, PTHREAD_MUTEX_INITIALIZER, PTHREAD_ONCE_INIT};

void close_presence_in_child() {
    // A forked child must not keep our names alive: it runs none of our threads.
    for (Object& object : g_table.objects) {
        if (object.presence_fd >= 0) close(object.presence_fd);
        object.presence_fd = -1;
    }
}

void init_table() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (Object& object : g_table.objects) {
        pthread_mutex_init(&object.lock, nullptr);
        pthread_cond_init(&object.changed, &attr);
        object.presence_fd = -1;
    }
    pthread_condattr_destroy(&attr);
    pthread_atfork(nullptr, nullptr, close_presence_in_child);
}

void ensure_table() {
    pthread_once(&g_table.once, init_table);
}

// ---- presence across processes -----------------------------------------------------------

bool set_lock(int fd, short type) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Opens the name's file and takes the read lock. *was_new tells whether no other process held
// the name. -1 when the file cannot be had.
int take_presence(const char* name, bool* was_new) {
    int dir = open_lock_directory();
    if (dir < 0) return -1;
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dir);
    if (fd < 0) return -1;
    if (set_lock(fd, F_WRLCK)) {
        *was_new = true;
        if (set_lock(fd, F_RDLCK)) return fd;  // converting our own lock cannot conflict
        close(fd);
        return -1;
    }
    *was_new = false;
    // Somebody holds it. A write lock is only ever held for the moment of another creation, so
    // the read lock comes within a few tries.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (set_lock(fd, F_RDLCK)) return fd;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    close(fd);
    return -1;
}

bool presence_elsewhere(const char* name) {
    int dir = open_lock_directory();
    if (dir < 0) return false;
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (fd < 0) return false;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

// ---- tables (called with g_table.lock held) -----------------------------------------------

Object* find_object(const char* name) {
    for (Object& object : g_table.objects) {
        if (object.kind != Kind::none && strcmp(object.name, name) == 0) return &object;
    }
    return nullptr;
}

Object* free_object() {
    for (Object& object : g_table.objects) {
        if (object.kind == Kind::none && object.refs == 0) return &object;
    }
    return nullptr;
}

NamedHandle new_handle(Object* object) {
    for (size_t i = 0; i < kMaxHandles; ++i) {
        HandleSlot& slot = g_table.handles[i];
        if (slot.object != 0) continue;
        slot.object = static_cast<uint16_t>(object - g_table.objects + 1);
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
    HandleSlot& slot = g_table.handles[index - 1];
    if (slot.object == 0 || slot.generation != generation) return nullptr;
    return &slot;
}

// Drops one reference; the last one frees the object and lets go of the name.
void unref(Object* object) {
    if (--object->refs > 0) return;
    if (object->presence_fd >= 0) close(object->presence_fd);
    object->presence_fd = -1;
    object->kind = Kind::none;
    object->name[0] = 0;
    object->owned = false;
    object->recursion = 0;
    object->signaled = false;
}

// Resolves a handle and takes a reference for the length of a call.
Object* acquire(NamedHandle handle, Kind wanted) {
    ensure_table();
    pthread_mutex_lock(&g_table.lock);
    Object* object = nullptr;
    if (HandleSlot* slot = slot_of(handle)) {
        Object* candidate = &g_table.objects[slot->object - 1];
        if (wanted == Kind::none || candidate->kind == wanted) {
            object = candidate;
            ++object->refs;
        }
    }
    pthread_mutex_unlock(&g_table.lock);
    return object;
}

void release_ref(Object* object) {
    pthread_mutex_lock(&g_table.lock);
    unref(object);
    pthread_mutex_unlock(&g_table.lock);
}

NamedHandle create_object(Kind kind, const char* name, bool* already_existed) {
    if (already_existed) *already_existed = false;
    if (!valid_object_name(name)) return kNoHandle;
    ensure_table();
    pthread_mutex_lock(&g_table.lock);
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
            strcpy(object->name, name);
            object->presence_fd = fd;
            object->refs = 0;
            handle = new_handle(object);
            if (handle != kNoHandle) {
                object->refs = 1;
                if (already_existed) *already_existed = !was_new;
            } else {
                object->refs = 1;
                unref(object);
            }
        }
    }
    pthread_mutex_unlock(&g_table.lock);
    return handle;
}

bool deadline_after(uint32_t ms, struct timespec* out) {
    if (clock_gettime(CLOCK_MONOTONIC, out) != 0) return false;
    out->tv_sec += ms / 1000;
    out->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (out->tv_nsec >= 1000000000L) {
        out->tv_sec += 1;
        out->tv_nsec -= 1000000000L;
    }
    return true;
}

bool ready_for(const Object& object) {
    if (object.kind == Kind::event) return object.signaled;
    return !object.owned || pthread_equal(object.owner, pthread_self());
}

void take(Object& object) {
    if (object.kind == Kind::event) {
        object.signaled = false;
    } else if (object.owned) {
        ++object.recursion;
    } else {
        object.owned = true;
        object.owner = pthread_self();
        object.recursion = 1;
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
    pthread_mutex_lock(&g_table.lock);
    bool held = find_object(name) != nullptr;
    pthread_mutex_unlock(&g_table.lock);
    return held;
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
        pthread_mutex_lock(&object->lock);
        for (;;) {
            if (ready_for(*object)) {
                take(*object);
                result = WaitResult::signaled;
                break;
            }
            if (abort_flag && abort_flag->load(std::memory_order_acquire) != 0) {
                result = WaitResult::aborted;
                break;
            }
            int rc = pthread_cond_timedwait(&object->changed, &object->lock, &deadline);
            if (rc == ETIMEDOUT) {
                // A signal that arrived with the time-out still counts.
                if (ready_for(*object)) {
                    take(*object);
                    result = WaitResult::signaled;
                } else {
                    result = WaitResult::timeout;
                }
                break;
            }
        }
        pthread_mutex_unlock(&object->lock);
    }
    release_ref(object);
    return result;
}

bool release_mutex(NamedHandle handle) {
    Object* object = acquire(handle, Kind::mutex);
    if (!object) return false;
    pthread_mutex_lock(&object->lock);
    bool ok = object->owned && pthread_equal(object->owner, pthread_self());
    if (ok && --object->recursion == 0) {
        object->owned = false;
        pthread_cond_broadcast(&object->changed);
    }
    pthread_mutex_unlock(&object->lock);
    release_ref(object);
    return ok;
}

bool set_event(NamedHandle handle) {
    Object* object = acquire(handle, Kind::event);
    if (!object) return false;
    pthread_mutex_lock(&object->lock);
    object->signaled = true;
    pthread_cond_signal(&object->changed);
    pthread_mutex_unlock(&object->lock);
    release_ref(object);
    return true;
}

bool wake_waiters(NamedHandle handle) {
    Object* object = acquire(handle, Kind::none);
    if (!object) return false;
    pthread_mutex_lock(&object->lock);
    pthread_cond_broadcast(&object->changed);
    pthread_mutex_unlock(&object->lock);
    release_ref(object);
    return true;
}

bool close_handle(NamedHandle handle) {
    ensure_table();
    pthread_mutex_lock(&g_table.lock);
    HandleSlot* slot = slot_of(handle);
    bool ok = slot != nullptr;
    if (ok) {
        Object* object = &g_table.objects[slot->object - 1];
        slot->object = 0;
        unref(object);
    }
    pthread_mutex_unlock(&g_table.lock);
    return ok;
}

}  // namespace velk::platform
