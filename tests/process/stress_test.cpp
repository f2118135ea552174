// Many processes at once, each loading the shared library and driving a simulated bus of its
// own: they claim, use and release channels side by side, a process killed in the middle of a
// transaction leaves its channel free for the next one at once, and a seventeenth process fails
// cleanly while sixteen work. This process links the library's code without its load handler
// and claims nothing; it looks at the names the children hold.
#include <gtest/gtest.h>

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
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using Child = std::unique_ptr<ChildProcess>;

constexpr int kAnswerMs = 20000;  // room for sixteen processes on a loaded machine

// The children's simulators put their links below this directory: a child killed with
// SIGKILL cannot remove its own, so this process removes them all when it ends.
const velk::test::TempDir& children_tmpdir() {
    static const velk::test::TempDir dir;
    return dir;
}

Child spawn() {
    return std::make_unique<ChildProcess>(
        velk::test::executable_dir() + "/velk_stress_child", std::vector<std::string>{},
        std::vector<std::string>{"TMPDIR=" + children_tmpdir().path()});
}

// Starts n children at once; they race for the channels as they load.
std::vector<Child> spawn_together(int n) {
    std::vector<Child> children;
    for (int i = 0; i < n; ++i) children.push_back(spawn());
    for (Child& child : children) {
        EXPECT_TRUE(child->started());
        EXPECT_EQ(child->read_line(kAnswerMs), "ready");
    }
    return children;
}

// Starts n children one after another, so that child i holds channel i.
std::vector<Child> spawn_in_order(int n) {
    std::vector<Child> children;
    for (int i = 0; i < n; ++i) {
        children.push_back(spawn());
        EXPECT_EQ(children.back()->read_line(kAnswerMs), "ready");
    }
    return children;
}

// Sends the command to every child first and then collects the answers, so that all of them
// carry it out at the same time.
std::vector<std::string> ask_all(const std::vector<ChildProcess*>& children,
                                 const std::string& command) {
    for (ChildProcess* child : children) EXPECT_TRUE(child->send(command));
    std::vector<std::string> answers;
    for (ChildProcess* child : children) answers.push_back(child->read_line(kAnswerMs));
    return answers;
}

std::vector<ChildProcess*> all_of(const std::vector<Child>& children) {
    std::vector<ChildProcess*> out;
    for (const Child& c : children) out.push_back(c.get());
    return out;
}

void expect_all(const std::vector<std::string>& answers, const std::string& expected,
                const char* what) {
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], expected) << what << ", child " << i;
}

bool channel_taken(int n) {
    return name_in_use(channel_names(n).names[velk::kClientExist]);
}

std::vector<int> taken_channels() {
    std::vector<int> taken;
    for (int n = 0; n < velk::kChannelCount; ++n)
        if (channel_taken(n)) taken.push_back(n);
    return taken;
}

bool row_free(int n) {
    for (const char* name : channel_names(n).names)
        if (name_in_use(name)) return false;
    return true;
}

}  // namespace

TEST(ProcessesUnderLoad, SixteenClaimUseAndReleaseTheirChannelsAtOnce) {
    auto children = spawn_together(velk::kChannelCount);
    EXPECT_EQ(taken_channels().size(), 16u) << "sixteen processes, sixteen distinct channels";
    expect_all(ask_all(all_of(children), "up 10000"), "1", "up");

    // Half of them give their channels back and take new ones while the other half works.
    for (int round = 0; round < 4; ++round) {
        std::vector<ChildProcess*> cycling;
        std::vector<ChildProcess*> working;
        for (size_t i = 0; i < children.size(); ++i)
            (static_cast<int>(i % 2) == round % 2 ? cycling : working).push_back(children[i].get());
        for (ChildProcess* child : working) ASSERT_TRUE(child->send("work 150"));
        expect_all(ask_all(cycling, "close"), "1", "close");
        expect_all(ask_all(cycling, "reopen"), "1", "reopen");
        expect_all(ask_all(cycling, "up 10000"), "1", "up after reopen");
        for (ChildProcess* child : working)
            EXPECT_EQ(child->read_line(kAnswerMs), "150 0") << "round " << round;
        EXPECT_EQ(taken_channels().size(), 16u) << "round " << round;
    }
    expect_all(ask_all(all_of(children), "work 100"), "100 0", "work");

    for (Child& child : children) ASSERT_TRUE(child->send("exit"));
    for (Child& child : children) EXPECT_EQ(child->wait_exit(kAnswerMs), 0);
    EXPECT_TRUE(taken_channels().empty()) << "every process that ended gave its channel back";
}

TEST(ProcessesUnderLoad, AProcessKilledInTheMiddleOfATransactionFreesItsChannelAtOnce) {
    auto holders = spawn_in_order(velk::kChannelCount);
    ASSERT_EQ(taken_channels().size(), 16u);
    expect_all(ask_all(all_of(holders), "up 10000"), "1", "up");
    Child waiting = spawn();
    ASSERT_EQ(waiting->read_line(kAnswerMs), "ready");
    EXPECT_EQ(waiting->ask("state"), "0") << "no channel was left for it";

    struct Case {
        const char* name;
        int victim;
        const char* doing;  // what it is told just before the kill
        const char* answer;
        bool next_is_new;  // the next process is a new one, else the waiting one reopens
    } cases[] = {
        {"a transaction to a silent drive", 7, "stall", "on the line", false},
        {"a run of reads", 3, "work 100000", nullptr, true},
    };
    for (const Case& c : cases) {
        std::vector<ChildProcess*> others;
        for (int i = 0; i < velk::kChannelCount; ++i)
            if (i != c.victim) others.push_back(holders[static_cast<size_t>(i)].get());
        for (ChildProcess* other : others) ASSERT_TRUE(other->send("work 200"));

        ChildProcess& victim = *holders[static_cast<size_t>(c.victim)];
        ASSERT_TRUE(victim.send(c.doing));
        if (c.answer) {
            ASSERT_EQ(victim.read_line(kAnswerMs), c.answer) << c.name;
        } else {
            std::this_thread::sleep_for(milliseconds(200));
        }
        victim.kill_now();
        EXPECT_TRUE(row_free(c.victim)) << c.name << ": every name of its channel went with it";

        Child next;
        if (c.next_is_new) {
            next = spawn();
            ASSERT_EQ(next->read_line(kAnswerMs), "ready") << c.name;
        } else {
            next = std::move(waiting);
            EXPECT_EQ(next->ask("reopen"), "1") << c.name;
        }
        EXPECT_TRUE(channel_taken(c.victim))
            << c.name << ": the next process took the freed channel";
        EXPECT_EQ(taken_channels().size(), 16u) << c.name;
        EXPECT_EQ(next->ask("up 10000", kAnswerMs), "1") << c.name;
        EXPECT_EQ(next->ask("work 50", kAnswerMs), "50 0") << c.name;
        for (ChildProcess* other : others)
            EXPECT_EQ(other->read_line(kAnswerMs), "200 0") << c.name;
        holders[static_cast<size_t>(c.victim)] = std::move(next);
    }
}

TEST(ProcessesUnderLoad, ASeventeenthProcessFailsCleanlyWhileSixteenWork) {
    auto holders = spawn_together(velk::kChannelCount);
    expect_all(ask_all(all_of(holders), "up 10000"), "1", "up");
    for (Child& holder : holders) ASSERT_TRUE(holder->send("work 300"));

    Child late = spawn();
    ASSERT_EQ(late->read_line(kAnswerMs), "ready");
    struct Step {
        const char* command;
        const char* answer;
        milliseconds bound;
    } steps[] = {
        {"up 500", "0", milliseconds(3000)},  // its init calls fail until the time is up
        {"state", "0", milliseconds(1000)},
        {"work 50", "0 0", milliseconds(1000)},  // every command fails at once
        {"close", "1", milliseconds(1000)},
        {"reopen", "1", milliseconds(1000)},  // still nothing free
        {"state", "0", milliseconds(1000)},
        {"work 5", "0 0", milliseconds(1000)},
    };
    for (const Step& step : steps) {
        auto start = Clock::now();
        EXPECT_EQ(late->ask(step.command, kAnswerMs), step.answer) << step.command;
        EXPECT_LT(Clock::now() - start, step.bound) << step.command;
        EXPECT_EQ(taken_channels().size(), 16u) << step.command;
    }
    ASSERT_TRUE(late->send("exit"));
    EXPECT_EQ(late->wait_exit(5000), 0) << "the process without a channel ends normally";

    for (Child& holder : holders) EXPECT_EQ(holder->read_line(kAnswerMs), "300 0");
}

// Twenty-four processes load the library at the same moment: exactly sixteen get a channel and
// a working link, the other eight fail every call cleanly and end normally.
TEST(ProcessesUnderLoad, MoreProcessesThanChannelsAtOnceGiveExactlySixteenLinks) {
    auto children = spawn_together(24);
    EXPECT_EQ(taken_channels().size(), 16u);
    auto answers = ask_all(all_of(children), "up 3000");
    std::vector<ChildProcess*> linked;
    std::vector<ChildProcess*> refused;
    for (size_t i = 0; i < children.size(); ++i) {
        EXPECT_TRUE(answers[i] == "1" || answers[i] == "0") << "child " << i << ": " << answers[i];
        (answers[i] == "1" ? linked : refused).push_back(children[i].get());
    }
    EXPECT_EQ(linked.size(), 16u) << "one link per channel, never two processes on one";
    expect_all(ask_all(refused, "work 20"), "0 0", "work without a channel");
    expect_all(ask_all(linked, "work 100"), "100 0", "work");
    for (ChildProcess* child : refused) ASSERT_TRUE(child->send("exit"));
    for (ChildProcess* child : refused) EXPECT_EQ(child->wait_exit(kAnswerMs), 0);
    EXPECT_EQ(taken_channels().size(), 16u);
}
