// Channel claiming with real processes: each child loads the shared library, which claims a
// channel when it is loaded. This process links the library's code without its load handler
// and claims nothing; it looks at the names the children hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_names.h"
#include "platform/named_objects.h"
#include "support/child_process.h"
#include "support/test_env.h"

using velk::channel_names;
using velk::platform::name_in_use;
using velk::test::ChildProcess;
using velk::test::read_text;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<ChildProcess> start_child() {
    auto child = std::make_unique<ChildProcess>(velk::test::executable_dir() + "/velk_claim_child");
    EXPECT_TRUE(child->started());
    EXPECT_EQ(child->read_line(), "ready");
    return child;
}

bool channel_taken(int n) {
    return name_in_use(channel_names(n).names[velk::kClientExist]);
}

// The server thread announces itself a moment after the load.
bool eventually_in_use(const char* name, bool wanted = true, int timeout_ms = 3000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (name_in_use(name) == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return name_in_use(name) == wanted;
}

std::vector<int> taken_channels() {
    std::vector<int> taken;
    for (int n = 0; n < velk::kChannelCount; ++n) {
        if (channel_taken(n)) taken.push_back(n);
    }
    return taken;
}

}  // namespace

TEST(ChannelClaim, ASecondProcessGetsChannelOneWithTheNamesOfRowOne) {
    auto first = start_child();
    auto second = start_child();
    EXPECT_EQ(taken_channels(), (std::vector<int>{0, 1}));
    for (const char* name : channel_names(1).names) {
        EXPECT_TRUE(eventually_in_use(name)) << name;
    }
    EXPECT_STREQ(channel_names(10).names[velk::kTxEvent], "VELK_SIO_TxEventA");
    EXPECT_STREQ(channel_names(1).names[velk::kResource], "VELK_SIO_Resaurce1");

    // The first process's thread ends on its own: the second kept nothing of channel 0.
    EXPECT_EQ(first->ask("close"), "1");
    EXPECT_FALSE(channel_taken(0));
    EXPECT_TRUE(eventually_in_use(channel_names(0).names[velk::kServerExist], false));
}

TEST(ChannelClaim, SixteenProcessesHoldEveryChannelAndASeventeenthGetsNone) {
    std::vector<std::unique_ptr<ChildProcess>> holders;
    for (int i = 0; i < velk::kChannelCount; ++i) holders.push_back(start_child());
    EXPECT_EQ(taken_channels().size(), 16u);
    velk::test::TempDir dir;
    const std::string err = dir.path() + "/stderr";
    auto late = std::make_unique<ChildProcess>(
        "/bin/sh",
        velk::test::stderr_to_file(velk::test::executable_dir() + "/velk_claim_child", err));
    ASSERT_EQ(late->read_line(), "ready");
    EXPECT_EQ(read_text(err), "") << "nothing is said at load";
    EXPECT_EQ(late->ask("init /dev/null"), "0");
    EXPECT_EQ(late->ask("state"), "0");
    EXPECT_EQ(late->ask("status"), "0");
    EXPECT_EQ(late->ask("init /dev/null"), "0");
    EXPECT_EQ(late->ask("close"), "1") << "close with no channel does nothing and succeeds";
    EXPECT_EQ(read_text(err), "velkcom: no channel: all 16 channels are taken by other processes\n")
        << "said once, at the first call that found no channel";

    // Once a channel is free, the late process can claim it by reopening.
    holders[5]->kill_now();
    EXPECT_EQ(late->ask("reopen"), "1");
    EXPECT_TRUE(channel_taken(5));
}

TEST(ChannelClaim, CloseThenReopenTakesTheLowestFreeChannel) {
    auto a = start_child();
    auto b = start_child();
    EXPECT_EQ(a->ask("close"), "1");
    EXPECT_FALSE(channel_taken(0));
    EXPECT_EQ(a->ask("close"), "1") << "a second close is harmless";
    auto c = start_child();
    EXPECT_EQ(taken_channels(), (std::vector<int>{0, 1})) << "the newcomer takes channel 0";
    EXPECT_EQ(a->ask("reopen"), "1");
    EXPECT_EQ(taken_channels(), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(eventually_in_use(channel_names(2).names[velk::kServerExist]));
}

TEST(ChannelClaim, AKilledProcessFreesItsChannelAtOnce) {
    auto a = start_child();
    EXPECT_TRUE(eventually_in_use(channel_names(0).names[velk::kServerExist]));
    a->kill_now();
    EXPECT_TRUE(taken_channels().empty()) << "no name of a killed process may linger";
    auto b = start_child();
    EXPECT_EQ(taken_channels(), std::vector<int>{0});
}

TEST(ChannelClaim, ProcessesStartedTogetherNeverShareAChannel) {
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (int i = 0; i < 8; ++i) {
            children.push_back(
                std::make_unique<ChildProcess>(velk::test::executable_dir() + "/velk_claim_child"));
        }
        for (auto& child : children) ASSERT_EQ(child->read_line(), "ready");
        // Eight processes on eight distinct channels hold exactly channels 0 to 7.
        EXPECT_EQ(taken_channels(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}))
            << "round " << round;
    }
}

TEST(ChannelClaim, ExitWithoutCloseIsPrompt) {
    auto a = start_child();
    EXPECT_TRUE(eventually_in_use(channel_names(0).names[velk::kServerExist]));
    auto start = Clock::now();
    a->send("exit");
    EXPECT_EQ(a->wait_exit(5000), 0);
    // The server thread waits for requests a second at a time; the end must not wait that out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(700));
    EXPECT_TRUE(taken_channels().empty());
}

TEST(ChannelClaim, GettersBeforeTheFirstBindingAnswerZeroAndTouchNothing) {
    auto child = start_child();
    EXPECT_EQ(child->ask("getters"), "0 0 0 0 0 7 0");
}
