// The library's lifecycle inside one process: start and stop of the channel, unload with
// dlclose.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "channel/channel_lifecycle.h"
#include "channel/channel_names.h"
#include "platform/named_objects.h"
#include "velkcom.h"

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

// Checks about once a millisecond until timeout_ms has passed, then once more, so a condition that
// came true during the last sleep still counts. The parameter is a plain function pointer, so a
// lambda passed here must capture nothing.
bool wait_for(bool (*condition)(), int timeout_ms = 3000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

const char* name(int row, ChannelObject which) {
    return channel_names(row).names[which];
}

// The claimed row is read afresh on each call, so wait_for follows a claim that changes between
// polls.
bool server_announced() {
    return platform::name_held_here(name(claimed_row(), kServerExist));
}

class Lifecycle : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves the test early, so a failed test does not hand a running
    // channel to the next one. After a test that stopped the channel itself this is just a second
    // stop.
    void TearDown() override { stop_channel(); }
};

}  // namespace

TEST_F(Lifecycle, StopEndsTheServerThreadPromptlyAndASecondStopIsHarmless) {
    start_channel();
    ASSERT_EQ(claimed_row(), 0);
    ASSERT_TRUE(wait_for(server_announced));
    ASSERT_TRUE(wait_for([] { return connect_server() == 1; }));
    EXPECT_EQ(get_velk_state(), LINK_WAIT_INIT);

    auto start = Clock::now();
    stop_channel();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500))
        << "the thread must notice its release at once, not at its next poll";
    // Row 0 is written out because the assertion at the start fixed it as the claimed one. Going
    // through each ChannelObject value means a single name left open fails the test and is
    // printed.
    for (int which = 0; which < kChannelObjects; ++which) {
        EXPECT_FALSE(platform::name_held_here(name(0, static_cast<ChannelObject>(which))))
            << name(0, static_cast<ChannelObject>(which));
    }
    EXPECT_FALSE(channel_held());
    stop_channel();
    EXPECT_EQ(get_velk_state(), LINK_WAIT_INIT) << "the record keeps its last state";
    EXPECT_FALSE(lock_record()) << "with the channel stopped nothing can take the lock";
}

TEST_F(Lifecycle, ReopenWhileHeldRestartsInsteadOfStartingASecondThread) {
    start_channel();
    ASSERT_TRUE(wait_for(server_announced));
    ASSERT_TRUE(wait_for([] { return connect_server() == 1; }));
    EXPECT_EQ(reopen_velk(), 1);
    EXPECT_EQ(claimed_row(), 0) << "the old claim was given back first, so 0 is free again";
    EXPECT_EQ(get_velk_state(), 0) << "not bound again until the next init call";
    ASSERT_TRUE(wait_for(server_announced));
    // Had the restart claimed a new row while still holding row 0, it would have ended up in row
    // 1, so that row's client name must not be held.
    EXPECT_FALSE(platform::name_held_here(name(1, kClientExist)));
    stop_channel();
    EXPECT_FALSE(platform::name_held_here(name(0, kServerExist)));
}

TEST(Unload, DlcloseWaitsUntilTheServerThreadHasFinished) {
    void* library = dlopen(VELK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // No function of the library is called: loading it is enough to start the server thread, whose
    // name shows up some time after dlopen returns.
    ASSERT_TRUE(wait_for([] { return platform::name_in_use(name(0, kServerExist)); }));
    // The clock starts only after the thread has announced itself, so the 500 ms cover stopping a
    // live thread and not one still starting.
    auto start = Clock::now();
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(platform::name_in_use(name(0, kServerExist))) << "the thread closed its names";
    EXPECT_FALSE(platform::name_in_use(name(0, kClientExist)));
}

namespace {

// Names starting with a dot are skipped, which drops "." and "..". On /proc/self/fd the count
// includes the descriptor opendir itself holds: with only 0, 1 and 2 open the result is 4. That
// extra one is there in each count, so differences stay exact. A directory that cannot be opened
// counts as 0.
size_t entries_in(const char* directory) {
    size_t count = 0;
    DIR* dir = opendir(directory);
    if (!dir) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// Reads the file word by word until the "VmRSS:" label; the word after it is the size in KiB.
// Gives 0 when the label is not found.
size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            size_t kib = 0;
            status >> kib;
            return kib;
        }
    }
    return 0;
}

struct Footprint {
    size_t descriptors;
    size_t threads;
    size_t heap_bytes;  // 0 where the allocator keeps no count (under the sanitizers)
    size_t resident_kib;
};

// uordblks covers the bytes in use inside the arenas and hblkhd the blocks the allocator mapped
// separately, so a large leaked block shows up too.
Footprint footprint() {
    struct mallinfo2 heap = mallinfo2();
    return {entries_in("/proc/self/fd"), entries_in("/proc/self/task"), heap.uordblks + heap.hblkhd,
            resident_kib()};
}

// Loads the library (which claims a channel and starts its thread) and unloads it, n times.
void load_and_unload(int n) {
    for (int i = 0; i < n; ++i) {
        void* library = dlopen(VELK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        // ASSERT leaves only this helper, which must return void for that; the caller carries on
        // with its own checks.
        ASSERT_NE(library, nullptr) << "cycle " << i << ": " << dlerror();
        ASSERT_EQ(dlclose(library), 0) << "cycle " << i;
    }
}

// Descriptors and threads must match exactly, while memory gets some slack. 16 KiB over 1000
// cycles is about 16 bytes a cycle, so a steady leak of 17 bytes (17000 against 16384) already
// fails.
void expect_load_cycles_leave_nothing_behind() {
    load_and_unload(20);  // the loader's and the C library's own one-time allocations
    const Footprint before = footprint();
    load_and_unload(1000);
    const Footprint after = footprint();
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);
    // Under the sanitizers their own bookkeeping grows with every load; their leak checker
    // watches the heap there instead.
    if (before.heap_bytes != 0) {
        EXPECT_LT(after.heap_bytes, before.heap_bytes + 16 * 1024) << "heap bytes in use";
        EXPECT_LT(after.resident_kib, before.resident_kib + 8 * 1024) << "resident KiB";
    }
    EXPECT_FALSE(platform::name_in_use(name(0, kClientExist))) << "the last unload let go";
}

}  // namespace

TEST(Unload, AThousandLoadCyclesLeaveDescriptorsThreadsAndMemoryAsTheyWere) {
    expect_load_cycles_leave_nothing_behind();
}

TEST(Unload, AThousandLoadCyclesFitInALimitOfSixtyFourDescriptors) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Fewer than 40 open out of 64 leaves about 25 free, so a library that lost one descriptor per
    // load would run out long before the 1000 cycles end.
    ASSERT_LT(entries_in("/proc/self/fd"), 40u) << "the test needs room below the limit";
    // Only the soft limit is lowered; the hard limit keeps the value getrlimit returned.
    limit.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    expect_load_cycles_leave_nothing_behind();
}
