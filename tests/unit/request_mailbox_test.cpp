// The hand-over between callers and the server thread, driven directly: requests that must never
// run (withdrawn, or written for an earlier link) and answers that belong to someone else.
#include "channel/request_mailbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "channel/channel_lifecycle.h"
#include "channel/channel_record.h"
#include "platform/thread.h"
#include "support/sim_link.h"
#include "velkcom.h"
#include "velksim/bus.h"

using namespace velk;

namespace {

class Mailbox : public ::testing::Test {
protected:
    void SetUp() override {
        start_channel();
        ASSERT_TRUE(bus.start(0b1));
        auto list = test::axis_list({0});
        ASSERT_EQ(test::bring_up(bus.path(), list), 1);
        // Drops the bring-up traffic, so that frames seen later are the test's own.
        bus.clear_frames();
    }
    void TearDown() override { stop_channel(); }

    // Writes an R4 of `address` into the slot of axis 0 and posts it for `epoch`.
    uint32_t post_read(int32_t address, uint32_t epoch) {
        channel_record& r = *bound_record();
        put(r.cur_axis, 0);
        put(r.slots[0].timeout_ms, 100);
        char cmd[12];
        snprintf(cmd, sizeof cmd, "R4%08X0", static_cast<unsigned>(address));
        memcpy(r.slots[0].cmd, cmd, kCommandLength);
        return mailbox_post({epoch, in_ms(kTransactionWindowMs), kNoRepoint});
    }

    // mailbox_await takes a point in time, not a duration: 300 ms becomes the monotonic clock plus
    // 300000 microseconds.
    static uint64_t in_ms(int ms) {
        return platform::monotonic_us() + static_cast<uint64_t>(ms) * 1000;
    }

    sim::Bus bus;
};

}  // namespace

TEST_F(Mailbox, AnsweredRequestCarriesItsOwnSequence) {
    ASSERT_TRUE(lock_record());
    uint32_t seq = post_read(0x123, current_link_epoch());
    signal_tx();
    EXPECT_TRUE(mailbox_await(seq, in_ms(300)));
    EXPECT_FALSE(mailbox_await(seq + 1, in_ms(50))) << "nobody answers a request never made";
    unlock_record();
    EXPECT_EQ(test::requests(bus), std::vector<std::string>{"0 R4000001230"});
}

TEST_F(Mailbox, ARequestWrittenForAnEarlierLinkIsNeverRun) {
    ASSERT_TRUE(lock_record());
    uint32_t seq = post_read(0x124, current_link_epoch() - 1);
    signal_tx();
    EXPECT_FALSE(mailbox_await(seq, in_ms(300)));
    unlock_record();
    test::settle(bus, 200);
    // A missing answer alone could mean a lost one; no frame on the bus shows that the request was
    // not sent.
    EXPECT_EQ(bus.frame_count(), 0u);
}

TEST_F(Mailbox, APostNobodyTookIsWithdrawnByTheNextLockAndItsEventRunsNothing) {
    ASSERT_TRUE(lock_record());
    post_read(0x125, current_link_epoch());  // a caller that gave up before signalling
    unlock_record();
    ASSERT_TRUE(lock_record());  // withdraws it
    signal_tx();                 // a stale transmit event
    unlock_record();
    test::settle(bus, 200);
    EXPECT_EQ(bus.frame_count(), 0u);
}

TEST_F(Mailbox, TheLockWaitsForARunningTransactionAndPassesOverItsLateEvent) {
    bus.set_answer_delay(0, 200);
    ASSERT_TRUE(lock_record());
    uint32_t first = post_read(0x126, current_link_epoch());
    signal_tx();
    // The answer takes 200 ms, so after 50 ms the transaction is still under way, with about 150
    // ms to go. The bound of 100 ms on the next lock leaves room for timing jitter.
    EXPECT_FALSE(mailbox_await(first, in_ms(50))) << "the caller gives up early";
    unlock_record();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(lock_record()) << "had once the running transaction has ended";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    bus.set_answer_delay(0, 0);
    uint32_t second = post_read(0x127, current_link_epoch());
    signal_tx();
    EXPECT_TRUE(mailbox_await(second, in_ms(300)));
    int32_t value = 0;
    ASSERT_EQ(get(bound_record()->slots[0].result), 1);
    // The data starts after two leading characters. Comparing it with the word at 0x127 shows that
    // the late answer for 0x126 was not taken for this one.
    sscanf(bound_record()->slots[0].rsp + 2, "%8x", reinterpret_cast<unsigned*>(&value));
    EXPECT_EQ(value, sim::Bus::default_word(0, 0x127));
    unlock_record();
}
