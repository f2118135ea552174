// The lock over a POSIX mutex. A Lock starts as zero bytes, which is glibc's
// PTHREAD_MUTEX_INITIALIZER (a unit test holds the C library to that).
#include <pthread.h>

#include <new>

#include "platform/lock.h"

namespace velk::platform {

namespace {

pthread_mutex_t* native(unsigned char* storage) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

}  // namespace

static_assert(sizeof(pthread_mutex_t) <= 48 && alignof(pthread_mutex_t) <= 16,
              "the mutex fits the lock's storage");

void Lock::acquire() {
    pthread_mutex_lock(native(storage_));
}

void Lock::release() {
    pthread_mutex_unlock(native(storage_));
}

}  // namespace velk::platform
