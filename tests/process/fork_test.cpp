// A process that holds a channel forks: while the link comes up (the break at the start of every
// initialisation), while transactions run, and before its first initialisation. Whatever the
// child does (ends at once, execs, lives on, uses the library on a bus of its own), the parent
// keeps its link, every command works, its server thread stays idle when idle, and it can
// close and reopen its own port while the child lives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_link.h"
#include "support/test_env.h"
#include "velkcom.h"
#include "velksim/bus.h"

// The leak checker, run at the exit of a forked child, takes the parent's threads for its own
// and tries to stop them, which holds up the parent's transactions and can hang the child. The
// library allocates nothing; the other tests keep the checker.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

using namespace velk::test;
using velk::sim::Bus;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

enum class Moment { during_break, during_transactions, before_first_init };
enum class Child { exits_at_once, execs, lives_on, uses_the_library };

const char* moment_name(Moment m) {
    switch (m) {
        case Moment::during_break:
            return "DuringTheBreak";
        case Moment::during_transactions:
            return "DuringTransactions";
        case Moment::before_first_init:
            return "BeforeTheFirstInit";
    }
    return "?";
}

const char* child_name(Child c) {
    switch (c) {
        case Child::exits_at_once:
            return "ChildExitsAtOnce";
        case Child::execs:
            return "ChildExecs";
        case Child::lives_on:
            return "ChildLivesOn";
        case Child::uses_the_library:
            return "ChildUsesTheLibrary";
    }
    return "?";
}

constexpr int kChildOk = 0;
constexpr int kChildFailed = 3;

int32_t read_word(int axis, int32_t address, int32_t* value) {
    int32_t error = -1;
    char text[12];
    snprintf(text, sizeof text, "R4%08X0", static_cast<uint32_t>(address));
    return cmd_unform(axis, 0, text, value, &error);
}

// Under the sanitizers a forked child of a threaded process cannot start threads or allocate
// safely: their allocators and thread registries may be locked by a parent's thread at the
// fork, and they take no care of that (seen: the child's new threads hang inside the address
// sanitizer's allocator before they reach any code of ours).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kChildThreadsSupported = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kChildThreadsSupported = false;
#else
constexpr bool kChildThreadsSupported = true;
#endif
#else
constexpr bool kChildThreadsSupported = true;
#endif

// In the child: the library from scratch on a bus of the child's own.
int use_library_in_child() {
    if (get_velk_state() != 0) return kChildFailed;  // no channel of the parent's
    (void)close_velk();                              // returns: there is no thread to wait for
    if (reopen_velk() != 1) return kChildFailed;
    Bus bus;
    if (!bus.start(0b1)) return kChildFailed;
    std::vector<int32_t> list = axis_list({0});
    if (bring_up(bus.path(), list) != 1) return kChildFailed;
    for (int i = 0; i < 5; ++i) {
        if (query_status(0) != 1) return kChildFailed;
    }
    if (close_velk() != 1) return kChildFailed;
    return kChildOk;
}

// Forks and runs the child's part; the parent gets the pid.
pid_t fork_child(Child what) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    switch (what) {
        case Child::exits_at_once:
            exit(kChildOk);  // the unload runs, as in any program
        case Child::execs:
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(kChildFailed);
        case Child::lives_on:
            for (;;) pause();
        case Child::uses_the_library:
            exit(use_library_in_child());
    }
    _exit(kChildFailed);
}

// The exit status of the child, or -1 when it did not end within the time (then it is killed).
int wait_child(pid_t pid, int timeout_ms) {
    auto deadline = Clock::now() + milliseconds(timeout_ms);
    int status = 0;
    while (Clock::now() < deadline) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

double process_cpu_seconds() {
    timespec ts = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Case {
    Moment moment;
    Child child;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(moment_name(info.param.moment)) + "_" + child_name(info.param.child);
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << moment_name(c.moment) << ", " << child_name(c.child);
}

class ForkWithAChannel : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        fresh_channel();
        ASSERT_TRUE(bus.start(0b1));
    }
    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close_velk();
    }

    bool children_live_on() const {
        return GetParam().child == Child::execs || GetParam().child == Child::lives_on;
    }

    void fork_one() {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork_child(GetParam().child);
        ASSERT_GT(pid, 0);
        if (children_live_on()) {
            children.push_back(pid);
        } else {
            EXPECT_EQ(wait_child(pid, 30000), kChildOk)
                << "the child must end on its own, with everything it asked of the library done";
        }
    }

    // Every command of the parent works, and an idle link costs no CPU.
    void expect_parent_link_works() {
        EXPECT_EQ(get_velk_state(), LINK_READY);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(query_status(0), 1) << "command " << i;
        int32_t value = 0;
        EXPECT_EQ(read_word(0, 0x30, &value), 1);
        double before = process_cpu_seconds();
        std::this_thread::sleep_for(milliseconds(1000));
        EXPECT_LT(process_cpu_seconds() - before, 0.5) << "nothing of this process may spin";
        EXPECT_EQ(get_velk_state(), LINK_READY);
        EXPECT_EQ(query_status(0), 1);
    }

    Bus bus;
    std::vector<int32_t> list = axis_list({0});
    LinkSettings settings = LinkSettings().reset(1);
    std::vector<pid_t> children;
};

}  // namespace

TEST_P(ForkWithAChannel, LeavesTheParentAsItWas) {
    if (GetParam().child == Child::uses_the_library && !kChildThreadsSupported) {
        GTEST_SKIP() << "threads started in a forked child are beyond the sanitizers";
    }
    const Moment moment = GetParam().moment;
    if (moment == Moment::before_first_init) {
        fork_one();
        ASSERT_EQ(bring_up(bus.path(), list, settings), 1);
    } else if (moment == Moment::during_break) {
        // The break takes the first 200 ms after the port is open: forks spread over it.
        for (int delay_ms : {20, 80, 150}) {
            (void)init_velk_config(bus.path().c_str(), settings.baud_code, settings.retry_count,
                                   settings.reset_on_error, settings.auto_baud, list.data());
            std::this_thread::sleep_for(milliseconds(delay_ms));
            fork_one();
            ASSERT_EQ(bring_up(bus.path(), list, settings), 1) << "fork " << delay_ms << " ms in";
            close_velk();
            reopen_velk();
        }
        ASSERT_EQ(bring_up(bus.path(), list, settings), 1);
    } else {
        ASSERT_EQ(bring_up(bus.path(), list, settings), 1);
        bus.set_answer_delay(-1, 5);  // so that a transaction is under way most of the time
        std::atomic<bool> stop{false};
        std::atomic<int> failures{0};
        std::thread commands([&] {
            while (!stop.load()) {
                if (query_status(0) != 1) failures.fetch_add(1);
            }
        });
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(milliseconds(17));
            fork_one();
        }
        stop.store(true);
        commands.join();
        EXPECT_EQ(failures.load(), 0) << "the parent's commands failed while it forked";
        bus.set_answer_delay(-1, 0);
    }
    expect_parent_link_works();

    // The parent's own port is its own again at once after a close, also while children live.
    ASSERT_EQ(close_velk(), 1);
    ASSERT_EQ(reopen_velk(), 1);
    ASSERT_EQ(bring_up(bus.path(), list, settings), 1);
    EXPECT_EQ(get_sio_error(), 0);
    EXPECT_EQ(query_status(0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    AnyMomentAnyChild, ForkWithAChannel,
    ::testing::Values(Case{Moment::during_break, Child::exits_at_once},
                      Case{Moment::during_break, Child::execs},
                      Case{Moment::during_break, Child::lives_on},
                      Case{Moment::during_break, Child::uses_the_library},
                      Case{Moment::during_transactions, Child::exits_at_once},
                      Case{Moment::during_transactions, Child::execs},
                      Case{Moment::during_transactions, Child::lives_on},
                      Case{Moment::during_transactions, Child::uses_the_library},
                      Case{Moment::before_first_init, Child::exits_at_once},
                      Case{Moment::before_first_init, Child::execs},
                      Case{Moment::before_first_init, Child::lives_on},
                      Case{Moment::before_first_init, Child::uses_the_library}),
    case_name);
