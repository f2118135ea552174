// The resource lock is let go on every way out of every call that takes it: answered, failed on
// the line, given up while the transaction still runs, refused, and the calls that take it for
// something other than a command (the init functions, exchg_2axes, reset_stwrf).
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "channel/channel_lifecycle.h"
#include "channel/channel_names.h"
#include "platform/named_objects.h"
#include "support/sim_link.h"
#include "velkcom.h"
#include "velksim/bus.h"

using namespace velk;
using velk::sim::Fault;

namespace {

constexpr uint16_t kDrives = 0x000F;

class ResourceLock : public ::testing::Test {
protected:
    void SetUp() override {
        start_channel();
        ASSERT_TRUE(bus.start(kDrives));
        list = test::axis_list_of_mask(kDrives);
        ASSERT_EQ(test::bring_up(bus.path(), list), 1);
        resource = platform::create_mutex(channel_names(claimed_row()).names[kResource], nullptr);
        ASSERT_NE(resource, platform::kNoHandle);
    }
    void TearDown() override {
        platform::close_handle(resource);
        stop_channel();
    }

    // True when another thread can have the lock at once: nobody holds it.
    bool lock_free() {
        bool free = false;
        std::thread other([&] {
            free = platform::wait_object(resource, 0) == platform::WaitResult::signaled;
            if (free) platform::release_mutex(resource);
        });
        other.join();
        return free;
    }

    sim::Bus bus;
    std::vector<int32_t> list;
    platform::NamedHandle resource = platform::kNoHandle;
};

struct LockCase {
    const char* what;
    std::function<void(sim::Bus&)> arrange;
    std::function<int32_t(const std::string& port)> call;
    int32_t expected;
};

int32_t read_word(int axis) {
    int32_t value = 0;
    return read_svmem(axis, 0x123, &value);
}

const LockCase lock_cases[] = {
    {"an answered command", [](sim::Bus&) {}, [](const std::string&) { return read_word(1); }, 1},
    {"a command whose every attempt goes unanswered",
     [](sim::Bus& bus) { bus.inject(2, Fault::silent, 3); },
     [](const std::string&) { return read_word(2); }, 0},
    {"a command whose caller gives up while it still runs",
     [](sim::Bus& bus) { bus.set_answer_delay(3, 350); },
     [](const std::string&) { return read_word(3); }, 0},
    {"a command answered with a bad checksum",
     [](sim::Bus& bus) { bus.inject(1, Fault::bad_checksum, 3); },
     [](const std::string&) { return read_word(1); }, 0},
    {"exchg_2axes", [](sim::Bus&) {}, [](const std::string&) { return exchg_2axes(12, 13); }, 1},
    {"reset_stwrf", [](sim::Bus&) {}, [](const std::string&) { return reset_stwrf(1); }, 1},
    {"an init function on a ready link", [](sim::Bus&) {},
     [](const std::string& port) {
         std::vector<int32_t> list = test::axis_list_of_mask(kDrives);
         return init_velk_config(port.c_str(), 20, 2, 0, 0, list.data());
     },
     1},
};

}  // namespace

TEST_F(ResourceLock, EveryCallThatTakesTheLockLetsItGo) {
    for (const LockCase& c : lock_cases) {
        c.arrange(bus);
        EXPECT_EQ(c.call(bus.path()), c.expected) << c.what;
        EXPECT_TRUE(lock_free()) << c.what;
        bus.set_answer_delay(3, 0);
        test::settle(bus, 200);
        // And the next caller is served, whatever the last one left running.
        EXPECT_EQ(read_word(0), 1) << "after " << c.what;
    }
}

TEST_F(ResourceLock, AnOwnerThatTookItRecursivelyHandsItOverOnlyAtItsLastRelease) {
    ASSERT_EQ(platform::wait_object(resource, 0), platform::WaitResult::signaled);
    ASSERT_EQ(platform::wait_object(resource, 0), platform::WaitResult::signaled);
    platform::WaitResult waited = platform::WaitResult::failed;
    std::thread waiter([&] {
        waited = platform::wait_object(resource, 10000);
        if (waited == platform::WaitResult::signaled) platform::release_mutex(resource);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(platform::release_mutex(resource));
    // Still ours: a second wait on it from this thread succeeds at once.
    EXPECT_EQ(platform::wait_object(resource, 0), platform::WaitResult::signaled);
    ASSERT_TRUE(platform::release_mutex(resource));
    ASSERT_TRUE(platform::release_mutex(resource));
    waiter.join();
    EXPECT_EQ(waited, platform::WaitResult::signaled);
    EXPECT_FALSE(platform::release_mutex(resource)) << "no longer ours";
    EXPECT_TRUE(lock_free());
}
