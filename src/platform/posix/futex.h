// The kernel's wait-on-a-word primitive, for the platform layer's own locks and events: a
// thread sleeps only while a word holds the value it saw, and a wake costs a system call only
// when somebody sleeps.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace velk::platform {

enum class FutexWait {
    woken,      // a futex_wake on the word ended the sleep; the waker is done with the word
    not_slept,  // the word had changed already, or a signal cut the sleep short
    timeout,
};

// Sleeps while *word == expected, until woken or until the absolute monotonic deadline
// (nullptr: no deadline). Callers look at the word again whatever the result.
FutexWait futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* deadline);
// Wakes up to `count` threads sleeping on the word.
void futex_wake(std::atomic<uint32_t>* word, int count);

}  // namespace velk::platform
