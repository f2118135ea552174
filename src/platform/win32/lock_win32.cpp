// The lock over an SRW lock, whose initial state (SRWLOCK_INIT) is all zero.
#include <windows.h>

#include <new>

#include "platform/lock.h"

namespace velk::platform {

namespace {

SRWLOCK* native(unsigned char* storage) {
    return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}

}  // namespace

static_assert(sizeof(SRWLOCK) <= 48 && alignof(SRWLOCK) <= 16, "the lock fits its storage");

void Lock::acquire() {
    AcquireSRWLockExclusive(native(storage_));
}

void Lock::release() {
    ReleaseSRWLockExclusive(native(storage_));
}

}  // namespace velk::platform
