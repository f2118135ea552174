// A small mutual-exclusion lock for the library's own short critical sections. It needs no
// construction at run time: a lock with static storage is ready at load, before any
// constructor has run, and costs nothing until it is first taken.
#pragma once

#include <cstdint>

namespace velk::platform {

class Lock {
public:
    constexpr Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void acquire();
    void release();
    // Puts the lock back to its initial state, whoever held it: only for a forked child, in
    // which the holder's thread does not exist.
    void reset() {
        for (unsigned char& byte : storage_) byte = 0;
    }

private:
    // The system's lock, all zero in its initial state (a POSIX mutex on Linux, an SRW lock on
    // Windows); the implementation checks that it fits.
    alignas(16) unsigned char storage_[48] = {};
};

// Holds a lock for the length of a scope.
class LockGuard {
public:
    explicit LockGuard(Lock& lock) : lock_(lock) { lock_.acquire(); }
    ~LockGuard() { lock_.release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

}  // namespace velk::platform
