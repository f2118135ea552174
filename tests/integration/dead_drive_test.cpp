// A drive that does not answer costs the other axes nothing beyond its own exchange: one thread
// keeps asking a silent drive, another a healthy one, and every call of the healthy one
// succeeds with its own answer, at every usual retry count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/sim_link.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk::test {
namespace {

using sim::Bus;
using sim::Fault;
using Clock = std::chrono::steady_clock;

constexpr int kHealthy = 0;
constexpr int kSilent = 1;

class DeadDrive : public testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        fresh_channel();
        ASSERT_TRUE(bus.start(0b11));
        std::vector<int32_t> list = axis_list({kHealthy, kSilent});
        ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().retries(GetParam())), 1);
        bus.inject(kSilent, Fault::silent, 1000000);
    }
    void TearDown() override { close_velk(); }

    Bus bus;
};

TEST_P(DeadDrive, ASilentAxisPolledBesideAHealthyOneNeverFailsTheHealthyOne) {
    const auto until = Clock::now() + std::chrono::milliseconds(2500);
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::atomic<int> silent_answered{0};
    std::thread poller([&] {
        while (!done.load()) {
            if (check_status(kSilent) == 1) ++silent_answered;
            ++polls;
        }
    });
    int calls = 0;
    int failed = 0;
    int wrong = 0;
    for (int i = 0; Clock::now() < until; ++i) {
        const int32_t address = 0x100 + (i & 0xFF);
        int32_t word = 0;
        ++calls;
        if (read_svmem(kHealthy, address, &word) != 1) {
            ++failed;
        } else if (word != Bus::default_word(kHealthy, address)) {
            ++wrong;
        }
    }
    done = true;
    poller.join();
    std::printf("retry count %d: healthy calls %d, failed %d; polls of the silent axis %d\n",
                GetParam(), calls, failed, polls.load());
    EXPECT_EQ(failed, 0) << "of " << calls;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(silent_answered.load(), 0);
    EXPECT_GT(polls.load(), 2) << "the silent axis was asked all along";
}

// The axis that failed waits out its quiet period, so that its late answer cannot be taken for
// the next one; the line is free for the other axes meanwhile.
TEST(DeadDriveQuiet, TheFailedAxisWaitsWhileAnotherAxisGoesBetween) {
    fresh_channel();
    Bus bus;
    ASSERT_TRUE(bus.start(0b11));
    std::vector<int32_t> list = axis_list({kHealthy, kSilent});
    ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().retries(0)), 1);
    bus.clear_frames();
    bus.inject(kSilent, Fault::silent, 1);
    EXPECT_EQ(check_status(kSilent), 0);
    std::thread again([] { EXPECT_EQ(check_status(kSilent), 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(check_status(kHealthy), 1);
    again.join();
    const std::vector<sim::ReceivedFrame> frames = bus.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].axis, kSilent);
    EXPECT_EQ(frames[1].axis, kHealthy) << "the healthy axis went between";
    EXPECT_EQ(frames[2].axis, kSilent);
    // The failed attempt's 100 ms for its answer, then 150 ms of quiet.
    EXPECT_GE(frames[2].at - frames[0].at, std::chrono::milliseconds(245));
    close_velk();
}

INSTANTIATE_TEST_SUITE_P(RetryCounts, DeadDrive, testing::Values(0, 1, 2, 3),
                         [](const testing::TestParamInfo<int32_t>& info) {
                             return "Retries" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace velk::test
