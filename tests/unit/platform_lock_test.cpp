// The platform lock: ready without construction, and exclusive.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/lock.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

#if !defined(_WIN32)
TEST(PlatformLock, StartsAsTheCLibrarysMutexInitialiser) {
    // A Lock is zero bytes until first taken; that is only a mutex if the initialiser is zero.
    const pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
    unsigned char zero[sizeof initial] = {};
    EXPECT_EQ(0, std::memcmp(&initial, zero, sizeof initial));
}
#endif

velk::platform::Lock g_static_lock;  // taken before any constructor of this file could run
long g_counter = 0;

TEST(PlatformLock, KeepsIncrementsOfManyThreadsApart) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                velk::platform::LockGuard hold(g_static_lock);
                long seen = g_counter;
                g_counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(static_cast<long>(kThreads) * kRounds, g_counter);
}

}  // namespace
