// The motion gate against a drive of the test's own, which answers the stop and the status as
// told and logs them, so that the order on the line and every failed stop can be judged: a
// stop is never overtaken, a jog is covered from before its first frame, a failed stop is sent
// again until the drive confirms it.
#include "motion_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emergency_stop.h"

namespace velk::test {
namespace {

using velkctl::GateSettings;
using velkctl::MotionGate;
using velkctl::Standing;
using velkctl::StopReport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One drive per axis: running or not, stops it refuses, stops it takes but keeps running for.
class FakeLine : public velkctl::StopLine {
public:
    // Every attempt is logged, refused ones too, so a test can count tries. A refusal is used up
    // before a run-on: with refuse_stops 1 and run_on_after_stop 1 the first stop returns false,
    // the second returns true with the drive still running, and only the third clears running.
    bool send_stop(int axis) override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back("stop " + std::to_string(axis));
        Drive& d = drives_[axis];
        if (d.refuse_stops > 0) {
            --d.refuse_stops;
            return false;
        }
        if (d.run_on_after_stop > 0) {
            --d.run_on_after_stop;
        } else {
            d.running = false;
        }
        return true;
    }
    // Logged like the stops, so that a test can tell whether the status was asked for again after
    // each stop. It answers yes or no, also for an axis that never moved, which stands from the
    // start.
    Standing standing(int axis) override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back("status " + std::to_string(axis));
        return drives_[axis].running ? Standing::no : Standing::yes;
    }
    // Neither locks nor logs, so asking about the link leaves no trace in the order a test judges.
    bool link_up() override { return up_; }

    // A motion frame reaching the drive.
    void motion(int axis) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back("motion " + std::to_string(axis));
        drives_[axis].running = true;
    }
    // Sets the count rather than adding to it: a later call with 0 makes the drive take stops
    // again at once.
    void refuse_stops(int axis, int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        drives_[axis].refuse_stops = count;
    }
    void run_on_after_stop(int axis, int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        drives_[axis].run_on_after_stop = count;
    }
    bool running(int axis) {
        std::lock_guard<std::mutex> lock(mutex_);
        return drives_[axis].running;
    }
    // Compares whole entries, so "stop 1" does not count "stop 10" or "stop 13".
    int count(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& e : log_) n += e == entry;
        return n;
    }
    // Hands out a copy taken under the lock, so a test can walk it while stops and statuses are
    // still being added.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    // Tests set this directly while the gate may be asking link_up(), and no lock covers it, hence
    // the atomic.
    std::atomic<bool> up_{true};

private:
    struct Drive {
        bool running = false;
        int refuse_stops = 0;
        int run_on_after_stop = 0;
    };
    std::mutex mutex_;
    // Indexed by axis without a check: tests must stay within 0 to 15.
    Drive drives_[16];
    std::vector<std::string> log_;
};

// Polls every 5 ms and asks once more after the deadline, so a condition that came true during the
// last sleep still counts.
bool eventually(const std::function<bool()>& done, int timeout_ms = 5000) {
    auto until = Clock::now() + milliseconds(timeout_ms);
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return done();
}

// Short times keep the tests quick, and their waits are scaled to them: a keep-alive every 20 ms
// fits several times into the 100 ms dead-man time, and a 300 ms silence would outlast it three
// times over.
GateSettings quick() {
    GateSettings s;
    s.dead_man = milliseconds(100);
    s.retry_pause = milliseconds(5);
    s.resend_after = milliseconds(30);
    return s;
}

// A command let through the gate as the program's line owner sends one.
bool send_motion(MotionGate& gate, FakeLine& line, const MotionGate::Ticket& ticket) {
    // A refusal here ends the command before anything is logged, and leave() is not called for it.
    // Past this point the frame counts as on the line until leave(), whose result says whether a
    // stop came in between.
    if (!gate.clear_to_send(ticket)) return false;
    line.motion(ticket.axis);
    return gate.leave(ticket, true);
}

TEST(MotionGate, ACommandQueuedBeforeAStopNeverGoesOut) {
    // Declared ahead of the gate in each test, so it is destroyed after the gate that refers to
    // it.
    FakeLine line;
    MotionGate gate(line, quick());
    MotionGate::Ticket move = gate.enter(2);
    uint64_t stop = gate.stop(2);
    EXPECT_FALSE(gate.clear_to_send(move));
    EXPECT_TRUE(gate.wait_stop(2, stop, milliseconds(2000)).confirmed);
    EXPECT_EQ(line.count("motion 2"), 0);
    // A command that enters after the stop goes out as usual.
    EXPECT_TRUE(send_motion(gate, line, gate.enter(2)));
    EXPECT_TRUE(line.running(2));
}

TEST(MotionGate, ACommandOnTheLineWhenTheStopComesIsFollowedByTheStopAgain) {
    FakeLine line;
    MotionGate gate(line, quick());
    MotionGate::Ticket jog = gate.enter_jog(1, "page", 500);
    ASSERT_TRUE(gate.clear_to_send(jog));
    uint64_t stop = gate.stop(1);
    // The stop reaches the drive first; the jog frame, still on its way, after it.
    ASSERT_TRUE(eventually([&] { return line.count("stop 1") >= 1; }));
    line.motion(1);
    EXPECT_FALSE(gate.leave(jog, true)) << "the stop overtook it";
    ASSERT_TRUE(eventually([&] { return line.count("stop 1") >= 2; }));
    EXPECT_TRUE(eventually([&] { return !line.running(1); }));
    EXPECT_TRUE(gate.wait_stop(1, stop, milliseconds(2000)).confirmed);
    std::vector<std::string> log = line.log();
    auto last_motion = std::find(log.rbegin(), log.rend(), "motion 1");
    auto last_stop = std::find(log.rbegin(), log.rend(), "stop 1");
    // Both distances are counted from the end of the log, so the smaller one is the later entry.
    // With "stop 1", "status 1", "motion 1", "stop 1", "status 1" the last stop is at 1 and the
    // last motion at 2.
    EXPECT_LT(last_stop - log.rbegin(), last_motion - log.rbegin()) << "a stop came last";
    EXPECT_FALSE(gate.view(1).jogging);
}

TEST(MotionGate, AStopIsNotConfirmedWhileACommandIsOnTheLine) {
    FakeLine line;
    MotionGate gate(line, quick());
    MotionGate::Ticket move = gate.enter(4);
    ASSERT_TRUE(gate.clear_to_send(move));
    uint64_t stop = gate.stop(4);
    StopReport early = gate.wait_stop(4, stop, milliseconds(150));
    EXPECT_FALSE(early.confirmed) << "the move may still reach the drive";
    EXPECT_TRUE(early.answered);
    line.motion(4);
    gate.leave(move, true);
    // The late motion set running again, and nothing but a stop taken after it clears that, so
    // this passes only if the stop is sent once more after leave().
    EXPECT_TRUE(eventually([&] { return !line.running(4); }));
}

TEST(MotionGate, AJogIsCoveredFromBeforeItsFirstFrame) {
    FakeLine line;
    MotionGate gate(line, quick());
    // The jog is still queued behind other work when its page falls silent.
    MotionGate::Ticket jog = gate.enter_jog(3, "page", 700);
    // The ticket alone makes the axis count as jogging; no frame has been cleared yet. From here
    // no keep-alive is sent, so the stop awaited below can only come from the dead-man.
    EXPECT_TRUE(gate.view(3).jogging);
    ASSERT_TRUE(eventually([&] { return line.count("stop 3") >= 1; }, 2000));
    EXPECT_FALSE(gate.clear_to_send(jog)) << "a jog the dead-man stopped never starts";
    EXPECT_FALSE(gate.keep_alive(3, "page", 700));
}

TEST(MotionGate, KeepAlivesKeepAJogAndOnlyTheOwnersJogAtItsSpeed) {
    FakeLine line;
    MotionGate gate(line, quick());
    MotionGate::Ticket jog = gate.enter_jog(0, "page-a", 900);
    ASSERT_TRUE(send_motion(gate, line, jog));
    auto until = Clock::now() + milliseconds(400);
    // The loop lasts four dead-man times, so a keep-alive that was accepted but did not extend the
    // jog would show as a stop in the log.
    while (Clock::now() < until) {
        EXPECT_TRUE(gate.keep_alive(0, "page-a", 900));
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(line.count("stop 0"), 0);
    EXPECT_TRUE(line.running(0));
    EXPECT_FALSE(gate.keep_alive(0, "page-b", 900));
    EXPECT_FALSE(gate.keep_alive(0, "page-a", 901));
    // Now silent: stopped within the dead-man time (and a generous margin).
    EXPECT_TRUE(eventually([&] { return !line.running(0); }, 2000));
    EXPECT_FALSE(gate.keep_alive(0, "page-a", 900)) << "an ended jog stays ended";
}

TEST(MotionGate, AStopTheDriveDoesNotTakeIsSentUntilItIsConfirmed) {
    FakeLine line;
    MotionGate gate(line, quick());
    ASSERT_TRUE(send_motion(gate, line, gate.enter(5)));
    line.refuse_stops(5, 3);
    uint64_t stop = gate.stop(5);
    EXPECT_TRUE(eventually([&] { return gate.view(5).stop_failed; }));
    StopReport report = gate.wait_stop(5, stop, milliseconds(3000));
    EXPECT_TRUE(report.confirmed);
    // Three refused stops and the one that was taken; none follows once the stop is confirmed.
    EXPECT_EQ(line.count("stop 5"), 4);
    EXPECT_FALSE(line.running(5));
    EXPECT_FALSE(gate.view(5).stopping);
}

TEST(MotionGate, ADriveThatRunsOnAfterTheStopGetsItAgain) {
    FakeLine line;
    MotionGate gate(line, quick());
    ASSERT_TRUE(send_motion(gate, line, gate.enter(6)));
    // The first two stops are answered true but leave the drive running, so the answer alone must
    // not count as confirmation. The third clears running, which makes the three stops expected
    // below.
    line.run_on_after_stop(6, 2);
    uint64_t stop = gate.stop(6);
    EXPECT_TRUE(gate.wait_stop(6, stop, milliseconds(3000)).confirmed);
    EXPECT_EQ(line.count("stop 6"), 3);
    EXPECT_GE(line.count("status 6"), 3) << "each stop was checked against a fresh status";
}

TEST(MotionGate, WithTheLinkDownAStopSaysSoAndGoesOutOnceItIsBack) {
    FakeLine line;
    MotionGate gate(line, quick());
    ASSERT_TRUE(send_motion(gate, line, gate.enter(7)));
    line.up_ = false;
    uint64_t stop = gate.stop(7);
    StopReport down = gate.wait_stop(7, stop, milliseconds(2000));
    EXPECT_FALSE(down.confirmed);
    EXPECT_TRUE(down.link_lost);
    EXPECT_EQ(line.count("stop 7"), 0);
    EXPECT_TRUE(gate.view(7).stop_failed);
    line.up_ = true;
    // Waits for the same stop number again without a new call of stop(): the request outlives the
    // failed wait and goes out by itself when the link returns.
    EXPECT_TRUE(gate.wait_stop(7, stop, milliseconds(3000)).confirmed);
    EXPECT_FALSE(line.running(7));
}

TEST(MotionGate, AnOwnerThatGoesAwayStopsItsJogsOnly) {
    FakeLine line;
    MotionGate gate(line, quick());
    ASSERT_TRUE(send_motion(gate, line, gate.enter_jog(8, "gone", 100)));
    ASSERT_TRUE(send_motion(gate, line, gate.enter_jog(9, "stays", 100)));
    gate.owner_gone("gone");
    std::atomic<bool> going{true};
    // Axis 9 needs this thread, or its own dead-man would stop it during the 300 ms wait. The
    // checks up to the join are EXPECTs because a failed ASSERT would return with the thread still
    // joinable, and destroying it then ends the process.
    std::thread keepalive([&] {
        while (going) {
            gate.keep_alive(9, "stays", 100);
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    EXPECT_TRUE(eventually([&] { return !line.running(8); }));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(line.running(9));
    EXPECT_EQ(line.count("stop 9"), 0);
    going = false;
    keepalive.join();
}

TEST(MotionGate, ShutdownStopsEveryAxisItLetMoveAndNothingMoreGoesOut) {
    FakeLine line;
    MotionGate gate(line, quick());
    ASSERT_TRUE(send_motion(gate, line, gate.enter(10)));
    MotionGate::Ticket jog = gate.enter_jog(11, "page", 50);
    ASSERT_TRUE(send_motion(gate, line, jog));
    gate.shutdown(milliseconds(3000));
    // Read without polling: shutdown() has to return only after the drives have taken their stops.
    EXPECT_FALSE(line.running(10));
    EXPECT_FALSE(line.running(11));
    EXPECT_EQ(line.count("stop 12"), 0) << "an axis it never moved is left alone";
    // Entering still yields a ticket after shutdown; it is clear_to_send() that refuses it.
    EXPECT_FALSE(gate.clear_to_send(gate.enter(10)));
}

TEST(MotionGate, TheAxesItLetMoveAreMarkedForTheLastResort) {
    FakeLine line;
    MotionGate gate(line, quick());
    ASSERT_TRUE(send_motion(gate, line, gate.enter(12)));
    // Axis n is bit n of the mask, so axis 12 is 0x1000. The bit has to be gone as soon as the
    // stop is reported confirmed.
    EXPECT_TRUE(velkctl::emergency_stop::moving_axes() & (1u << 12));
    EXPECT_TRUE(gate.wait_stop(12, gate.stop(12), milliseconds(2000)).confirmed);
    EXPECT_FALSE(velkctl::emergency_stop::moving_axes() & (1u << 12));
}

TEST(MotionGate, TheOtherLineUserIsHeldBackUntilAStopHasGoneOut) {
    FakeLine line;
    MotionGate gate(line, quick());
    // Far more refusals than the test can use up at a 5 ms retry pause, so the stop stays
    // unconfirmed throughout. Returning in under 1500 ms, with 2000 ms allowed, then shows that
    // the hold ended after a try and not by its time-out.
    line.refuse_stops(13, 1000);
    gate.stop(13);
    // Held back for the first try only: a drive that never takes the stop does not starve
    // the rest of the line.
    auto begin = Clock::now();
    gate.hold_for_stops(milliseconds(2000));
    EXPECT_LT(Clock::now() - begin, milliseconds(1500));
    EXPECT_GE(line.count("stop 13"), 1);
    line.refuse_stops(13, 0);
}

TEST(StopUntilStanding, ConfirmsOrSaysWhy) {
    FakeLine line;
    line.motion(14);
    line.refuse_stops(14, 2);
    // Works on the line directly, without a gate: two refused stops and the one taken give the
    // count of three.
    EXPECT_TRUE(velkctl::stop_until_standing(line, 14, milliseconds(3000)));
    EXPECT_EQ(line.count("stop 14"), 3);
    line.up_ = false;
    std::string why;
    // The axis already stands from the call before, yet with the link down that cannot be
    // confirmed, so the result is false and the reason is filled in.
    EXPECT_FALSE(velkctl::stop_until_standing(line, 14, milliseconds(200), &why));
    EXPECT_EQ(why, "the link is down");
}

}  // namespace
}  // namespace velk::test
