// How a named mutex changes hands between threads of one process: a release goes to the thread
// that has waited longest, never back to the releaser; a wait that timed out or was aborted is
// handed nothing; threads taking turns under contention never time out.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"

using namespace velk::platform;
using Clock = std::chrono::steady_clock;

namespace {

std::string unique_name(const char* stem) {
    static int counter = 0;
    return std::string(stem) + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The scheduler's state letter of a thread of this process ('S' while it sleeps).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A thread that waits for the mutex, and once it has it and `go` is set notes its turn and lets
// go. Holding on until `go` keeps the first waiter's turn from ending before the releaser has
// looked, however late the scheduler lets the releaser run again.
class QueuedWaiter {
public:
    QueuedWaiter(NamedHandle mutex, int id, std::vector<int>& turns, std::mutex& turns_lock,
                 const std::atomic<bool>& go)
        : thread_([this, mutex, id, &turns, &turns_lock, &go] {
              tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
              result_ = wait_object(mutex, 20000);
              if (result_ != WaitResult::signaled) return;
              const auto give_up = Clock::now() + std::chrono::seconds(20);
              while (!go.load() && Clock::now() < give_up) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              {
                  std::lock_guard<std::mutex> hold(turns_lock);
                  turns.push_back(id);
              }
              released_ = release_mutex(mutex);
          }) {}
    ~QueuedWaiter() { join(); }

    // Returns once the thread sleeps in its wait (and so stands in the queue).
    void wait_until_queued() {
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        while (tid_.load() == 0 && Clock::now() < give_up) std::this_thread::yield();
        while (thread_state(tid_.load()) != 'S' && Clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The thread may sleep for a moment on the queue's own lock before it queues.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    WaitResult result() const { return result_; }
    bool released() const { return released_; }

private:
    std::atomic<pid_t> tid_{0};
    WaitResult result_ = WaitResult::failed;
    bool released_ = false;
    std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace

TEST(MutexHandOff, AReleaseGoesToTheOldestWaiterAndAReleaserAskingAgainQueuesBehindThem) {
    NamedHandle m = create_mutex(unique_name("Fifo").c_str(), nullptr);
    ASSERT_NE(m, kNoHandle);
    ASSERT_EQ(wait_object(m, 0), WaitResult::signaled);
    std::vector<int> turns;
    std::mutex turns_lock;
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<QueuedWaiter>> waiters;
    for (int id = 1; id <= 4; ++id) {
        waiters.push_back(std::make_unique<QueuedWaiter>(m, id, turns, turns_lock, go));
        waiters.back()->wait_until_queued();
    }
    ASSERT_TRUE(release_mutex(m));
    // Asked again at once, the mutex is no longer ours to take: the oldest waiter has it.
    EXPECT_EQ(wait_object(m, 0), WaitResult::timeout);
    go.store(true);
    ASSERT_EQ(wait_object(m, 20000), WaitResult::signaled);
    {
        std::lock_guard<std::mutex> hold(turns_lock);
        turns.push_back(0);
    }
    EXPECT_TRUE(release_mutex(m));
    for (auto& w : waiters) {
        w->join();
        EXPECT_EQ(w->result(), WaitResult::signaled);
        EXPECT_TRUE(w->released());
    }
    EXPECT_EQ(turns, (std::vector<int>{1, 2, 3, 4, 0})) << "first come, first served";
    close_handle(m);
}

TEST(MutexHandOff, AWaiterThatGaveUpIsHandedNothing) {
    NamedHandle m = create_mutex(unique_name("Gone").c_str(), nullptr);
    ASSERT_EQ(wait_object(m, 0), WaitResult::signaled);
    std::atomic<int> abort{0};
    WaitResult timed_out = WaitResult::failed;
    WaitResult aborted = WaitResult::failed;
    // The two oldest waiters give up, one by its time-out and one by its abort flag; the third
    // is still waiting when the mutex is released.
    std::thread impatient([&] { timed_out = wait_object(m, 150); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread abortable([&] { aborted = wait_object(m, 20000, &abort); });
    std::vector<int> turns;
    std::mutex turns_lock;
    const std::atomic<bool> go{true};
    QueuedWaiter patient(m, 3, turns, turns_lock, go);
    patient.wait_until_queued();
    impatient.join();
    abort = 1;
    wake_waiters(m);
    abortable.join();
    EXPECT_EQ(timed_out, WaitResult::timeout);
    EXPECT_EQ(aborted, WaitResult::aborted);

    ASSERT_TRUE(release_mutex(m));
    patient.join();
    EXPECT_EQ(patient.result(), WaitResult::signaled);
    EXPECT_TRUE(patient.released());
    EXPECT_EQ(wait_object(m, 0), WaitResult::signaled) << "nobody holds it after the last release";
    EXPECT_TRUE(release_mutex(m));
    close_handle(m);
}

TEST(MutexHandOff, AReleaseRacingATimeOutLeavesExactlyOneOwner) {
    // A waiter whose time-out falls on the release either owns the mutex (and says so) or was
    // handed nothing: in neither case is the mutex left owned by a thread that gave up.
    NamedHandle m = create_mutex(unique_name("Race").c_str(), nullptr);
    int taken = 0;
    int gave_up = 0;
    for (int round = 0; round < 400; ++round) {
        ASSERT_EQ(wait_object(m, 0), WaitResult::signaled);
        WaitResult result = WaitResult::failed;
        bool released = false;
        std::thread waiter([&] {
            result = wait_object(m, 2);
            if (result == WaitResult::signaled) released = release_mutex(m);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (round % 40) * 50));
        ASSERT_TRUE(release_mutex(m));
        waiter.join();
        ASSERT_TRUE(result == WaitResult::signaled || result == WaitResult::timeout);
        if (result == WaitResult::signaled) {
            ++taken;
            EXPECT_TRUE(released);
        } else {
            ++gave_up;
        }
        ASSERT_EQ(wait_object(m, 0), WaitResult::signaled) << "round " << round;
        ASSERT_TRUE(release_mutex(m));
    }
    std::printf("hand-overs %d, time-outs %d\n", taken, gave_up);
    close_handle(m);
}

TEST(MutexHandOff, ThreadsTakingTurnsNeverWaitOutTheirTime) {
    // Each thread asks again as soon as it has let go. Were the mutex free for the taking at a
    // release, the releaser would take it straight back and the others would time out.
    NamedHandle m = create_mutex(unique_name("Turns").c_str(), nullptr);
    constexpr int kThreads = 4;
    const auto until = Clock::now() + std::chrono::milliseconds(1500);
    std::atomic<int> failures{0};
    std::atomic<long> turns{0};
    long inside = 0;  // touched only by the owner: a second owner shows up under the sanitizer
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (Clock::now() < until) {
                if (wait_object(m, 300) != WaitResult::signaled) {
                    ++failures;
                    continue;
                }
                ++inside;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++turns;
                release_mutex(m);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(inside, turns.load());
    EXPECT_GT(turns.load(), kThreads);
    close_handle(m);
}
