// The library's lifecycle inside one process: start and stop of the channel, unload with
// dlclose.
#include <dlfcn.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "channel/channel_lifecycle.h"
#include "channel/channel_names.h"
#include "platform/named_objects.h"
#include "velkcom.h"

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

bool wait_for(bool (*condition)(), int timeout_ms = 3000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

const char* name(int row, channel_object which) { return channel_names(row).names[which]; }

bool server_announced() { return platform::name_held_here(name(claimed_row(), kServerExist)); }

class Lifecycle : public ::testing::Test {
protected:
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
    for (int which = 0; which < kChannelObjects; ++which) {
        EXPECT_FALSE(platform::name_held_here(name(0, static_cast<channel_object>(which))))
            << name(0, static_cast<channel_object>(which));
    }
    EXPECT_FALSE(channel_held());
    stop_channel();
    EXPECT_EQ(get_velk_state(), LINK_WAIT_INIT) << "the record keeps its last state";
    EXPECT_EQ(lock_record(), 0) << "with the channel stopped nothing can take the lock";
}

TEST_F(Lifecycle, ReopenWhileHeldRestartsInsteadOfStartingASecondThread) {
    start_channel();
    ASSERT_TRUE(wait_for(server_announced));
    ASSERT_TRUE(wait_for([] { return connect_server() == 1; }));
    EXPECT_EQ(reopen_velk(), 1);
    EXPECT_EQ(claimed_row(), 0) << "the old claim was given back first, so 0 is free again";
    EXPECT_EQ(get_velk_state(), 0) << "not bound again until the next init call";
    ASSERT_TRUE(wait_for(server_announced));
    EXPECT_FALSE(platform::name_held_here(name(1, kClientExist)));
    stop_channel();
    EXPECT_FALSE(platform::name_held_here(name(0, kServerExist)));
}

TEST(Unload, DlcloseWaitsUntilTheServerThreadHasFinished) {
    void* library = dlopen(VELK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_TRUE(wait_for([] { return platform::name_in_use(name(0, kServerExist)); }));
    auto start = Clock::now();
    ASSERT_EQ(dlclose(library), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(platform::name_in_use(name(0, kServerExist))) << "the thread closed its names";
    EXPECT_FALSE(platform::name_in_use(name(0, kClientExist)));
}
