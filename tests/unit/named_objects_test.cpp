// Named mutexes and events: the claim semantics across processes, auto-reset events, ownership,
// time-outs and bad input.
#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/test_env.h"

using namespace velk::platform;
using Clock = std::chrono::steady_clock;

namespace {

// The process id keeps test processes running side by side apart, and the counter, shared by all
// stems, keeps calls apart: in process 4711 "Mx" and then "Ev" give "Mx4711_1" and "Ev4711_2". The
// counter is unguarded, so call this from one thread at a time.
std::string unique_name(const char* stem) {
    static int counter = 0;
    return std::string(stem) + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// A child process that holds a mutex of the given name until it is killed; returns its pid
// once the name is held.
pid_t hold_in_child(const std::string& name) {
    // The child sends one byte, 'y' or 'n', once its claim is decided, so the parent blocks until
    // the name is held instead of guessing with a sleep.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        bool existed = true;
        NamedHandle h = create_mutex(name.c_str(), &existed);
        char answer = (h != kNoHandle && !existed) ? 'y' : 'n';
        // _exit skips the exit handlers and the test runner's state that fork copied from the
        // parent.
        if (write(ready[1], &answer, 1) != 1 || answer != 'y') _exit(2);
        // The child must never return into the test body. pause comes back after a handled signal,
        // hence the loop.
        for (;;) pause();
    }
    // While the parent kept its own copy of the write end open, the read below would never see end
    // of file if the child died before answering.
    close(ready[1]);
    char answer = 0;
    bool held = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    if (!held) {
        int status;
        waitpid(pid, &status, 0);
        return -1;
    }
    return pid;
}

// SIGKILL cannot be caught, so the child runs no clean-up of its own. Waiting for it means the
// process is gone on return, and callers can test its names straight away.
void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

}  // namespace

TEST(NamedObjects, CreateReportsWhetherTheNameExistedInThisProcess) {
    std::string name = unique_name("Mx");
    // The flag starts at the opposite of the expected answer, so the check also proves that the
    // call wrote it. The later calls get the same effect from the value left by the one before.
    bool existed = true;
    NamedHandle first = create_mutex(name.c_str(), &existed);
    ASSERT_NE(first, kNoHandle);
    EXPECT_FALSE(existed);
    NamedHandle second = create_mutex(name.c_str(), &existed);
    ASSERT_NE(second, kNoHandle);
    EXPECT_TRUE(existed);
    EXPECT_TRUE(name_held_here(name.c_str()));
    EXPECT_TRUE(close_handle(first));
    EXPECT_TRUE(name_held_here(name.c_str())) << "the name lives until its last handle closes";
    EXPECT_TRUE(close_handle(second));
    EXPECT_FALSE(name_held_here(name.c_str()));
    EXPECT_FALSE(name_in_use(name.c_str()));
    NamedHandle again = create_mutex(name.c_str(), &existed);
    EXPECT_FALSE(existed) << "a name whose handles are all closed is new again";
    close_handle(again);
}

TEST(NamedObjects, ANameHeldByAnotherProcessExistsUntilThatProcessIsKilled) {
    std::string name = unique_name("Cross");
    pid_t child = hold_in_child(name);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(name_in_use(name.c_str()));
    EXPECT_FALSE(name_held_here(name.c_str()));
    bool existed = false;
    NamedHandle h = create_mutex(name.c_str(), &existed);
    ASSERT_NE(h, kNoHandle);
    EXPECT_TRUE(existed);
    // Close our own handle before the kill, or this process would itself keep the name in use and
    // the check after it would say nothing about the child.
    close_handle(h);

    kill_and_reap(child);
    EXPECT_FALSE(name_in_use(name.c_str())) << "a killed process must let go of its names at once";
    h = create_mutex(name.c_str(), &existed);
    EXPECT_FALSE(existed) << "the file left behind must not block a new claim";
    close_handle(h);
}

TEST(NamedObjects, AnotherNamespaceSeesNothing) {
    std::string name = unique_name("Ns");
    pid_t child = hold_in_child(name);
    ASSERT_GT(child, 0);
    // Copied into a string because setenv may invalidate the pointer getenv returns.
    std::string mine = getenv("VELKCOM_NAMESPACE");
    // Also a namespace that looks like a path: it must stay a namespace of its own.
    for (std::string other : {mine + "-other", mine + "/../" + mine, std::string("..")}) {
        // The child keeps the environment it was forked with, so only this side moves. Resolved as
        // a path, "t1/../t1" would lead back to "t1" and find the child's name.
        setenv("VELKCOM_NAMESPACE", other.c_str(), 1);
        EXPECT_FALSE(name_in_use(name.c_str())) << other;
    }
    // Finding the name again shows that the child held it all along, so the misses above came from
    // the namespace alone.
    setenv("VELKCOM_NAMESPACE", mine.c_str(), 1);
    EXPECT_TRUE(name_in_use(name.c_str()));
    kill_and_reap(child);
}

TEST(NamedObjects, AutoResetEventReleasesOneWaitAndKeepsASetForTheNextWait) {
    std::string name = unique_name("Ev");
    // Two handles on one name: a set through one must be seen by a wait through the other.
    NamedHandle a = create_event(name.c_str(), nullptr);
    NamedHandle b = create_event(name.c_str(), nullptr);
    ASSERT_NE(a, kNoHandle);
    ASSERT_NE(b, kNoHandle);
    EXPECT_EQ(wait_object(b, 0), WaitResult::timeout);
    ASSERT_TRUE(set_event(a));
    ASSERT_TRUE(set_event(a));  // a second set before a wait still releases only one
    EXPECT_EQ(wait_object(b, 0), WaitResult::signaled) << "a set with no waiter is kept";
    EXPECT_EQ(wait_object(b, 0), WaitResult::timeout);

    std::atomic<int> woken{0};
    std::thread waiter1([&] { woken += wait_object(b, 2000) == WaitResult::signaled; });
    std::thread waiter2([&] { woken += wait_object(a, 300) == WaitResult::signaled; });
    // Gives both waiters time to block, well inside the shorter limit of 300 ms. Whichever misses
    // the set times out and adds 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_event(a);
    waiter1.join();
    waiter2.join();
    EXPECT_EQ(woken.load(), 1) << "one set releases exactly one wait";
    close_handle(a);
    close_handle(b);
}

TEST(NamedObjects, WaitTimesOutAfterItsTimeAndEndsEarlyOnAbort) {
    NamedHandle ev = create_event(unique_name("To").c_str(), nullptr);
    auto start = Clock::now();
    EXPECT_EQ(wait_object(ev, 100), WaitResult::timeout);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));

    std::atomic<int> abort{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The flag goes up before the wake-up, since a waiter woken first would find no reason to
        // stop.
        abort = 1;
        wake_waiters(ev);
    });
    start = Clock::now();
    EXPECT_EQ(wait_object(ev, 5000, &abort), WaitResult::aborted);
    // Half of the 5000 ms limit, so a wait that merely ran out cannot pass.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    stopper.join();
    close_handle(ev);
}

TEST(NamedObjects, MutexIsOwnedByOneThreadAtATimeAndRecursively) {
    NamedHandle m = create_mutex(unique_name("Own").c_str(), nullptr);
    ASSERT_EQ(wait_object(m, 0), WaitResult::signaled);
    ASSERT_EQ(wait_object(m, 0), WaitResult::signaled);  // recursive
    std::thread other([&] {
        EXPECT_EQ(wait_object(m, 50), WaitResult::timeout);
        EXPECT_FALSE(release_mutex(m)) << "only the owner may release";
    });
    other.join();
    // Two waits succeeded above, so two releases are due, and the third finds no owner.
    EXPECT_TRUE(release_mutex(m));
    EXPECT_TRUE(release_mutex(m));
    EXPECT_FALSE(release_mutex(m));
    // Needs a thread of its own: ownership is recursive, so a wait here would succeed even if this
    // thread still held the mutex.
    std::thread taker([&] {
        EXPECT_EQ(wait_object(m, 50), WaitResult::signaled);
        EXPECT_TRUE(release_mutex(m));
    });
    taker.join();
    close_handle(m);
}

TEST(NamedObjects, BadInputFailsCleanly) {
    struct Case {
        const char* what;
        std::string name;
    } cases[] = {
        {"empty", ""},           {"too long", std::string(kMaxObjectName + 1, 'a')},
        {"a path", "../escape"}, {"a slash", "a/b"},
        {"dot dot", ".."},
    };
    for (const Case& c : cases) {
        // Starts true to show that a refused create still writes false.
        bool existed = true;
        EXPECT_EQ(create_mutex(c.name.c_str(), &existed), kNoHandle) << c.what;
        EXPECT_FALSE(existed) << c.what;
        EXPECT_EQ(create_event(c.name.c_str(), nullptr), kNoHandle) << c.what;
        EXPECT_FALSE(name_in_use(c.name.c_str())) << c.what;
    }
    EXPECT_EQ(create_mutex(nullptr, nullptr), kNoHandle);
    NamedHandle longest = create_mutex(std::string(kMaxObjectName, 'b').c_str(), nullptr);
    EXPECT_NE(longest, kNoHandle) << "the longest name is accepted";
    close_handle(longest);

    NamedHandle ev = create_event(unique_name("Closed").c_str(), nullptr);
    ASSERT_TRUE(close_handle(ev));
    EXPECT_FALSE(close_handle(ev)) << "a closed handle is refused";
    EXPECT_FALSE(set_event(ev));
    // A dead handle gives failed, not timeout, so callers can tell it from an event that is merely
    // unset.
    EXPECT_EQ(wait_object(ev, 0), WaitResult::failed);
    EXPECT_FALSE(set_event(12345));
    EXPECT_EQ(wait_object(kNoHandle, 0), WaitResult::failed);

    NamedHandle mx = create_mutex(unique_name("Kind").c_str(), nullptr);
    EXPECT_FALSE(set_event(mx)) << "a mutex is no event";
    close_handle(mx);
}

TEST(NamedObjects, AFullTableFailsCleanlyAndRecovers) {
    std::vector<NamedHandle> held;
    // The bound ends the loop even if the table never fills, and the size check below then fails.
    for (size_t i = 0; i < kMaxObjects + 4; ++i) {
        NamedHandle h = create_event(unique_name("Full").c_str(), nullptr);
        if (h == kNoHandle) break;
        held.push_back(h);
    }
    EXPECT_LE(held.size(), kMaxObjects);
    EXPECT_EQ(create_event(unique_name("Full").c_str(), nullptr), kNoHandle);
    for (NamedHandle h : held) close_handle(h);
    NamedHandle after = create_event(unique_name("Full").c_str(), nullptr);
    EXPECT_NE(after, kNoHandle);
    close_handle(after);
}
