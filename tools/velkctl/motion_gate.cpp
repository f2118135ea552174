/*
 * Sends stops to axes from a worker thread and keeps motion commands that entered before a stop
 * off the line. Each stop request raises the axis's generation; a motion command carries the
 * generation it entered with, and a difference means that a stop came in between. Callers only
 * record requests under the one mutex, while the worker sends, asks for the status and confirms,
 * releasing the mutex around each exchange. A motion command goes through enter or enter_jog,
 * clear_to_send, the library call and then leave, in that order. stop_until_standing is the simple
 * form without a gate, run on the caller's own thread.
 */
#include "motion_gate.h"

#include <algorithm>

#include "emergency_stop.h"
#include "velkcom.h"

namespace velkctl {

namespace {

constexpr uint8_t kRunBit = 0x04;  // in status byte 3
// Sits in the same byte as the run bit; while it is set, the run bit is not believed.
constexpr uint8_t kErrorFlag = 0x80;
// The one value of get_velk_state that counts as an up link; any other is treated as down.
constexpr int32_t kLinkReady = 4;
// How often the worker looks at the dead-man when nothing else is to do.
constexpr std::chrono::milliseconds kTick{10};

// Maps the library's integer results onto StopLine: 1 is success and anything else is a failure.
// It holds no state, so a single instance can serve every gate.
class LibraryLine : public StopLine {
public:
    bool send_stop(int axis) override { return follow_position(axis) == 1; }
    // check_status has to come before get_status, so that the bytes read belong to a query made
    // just now. A status[3] of 0x00 gives yes, 0x04 gives no, and 0x84 gives unknown, because the
    // error flag is tested before the run bit.
    Standing standing(int axis) override {
        if (check_status(axis) != 1) return Standing::unknown;
        uint8_t status[4] = {};
        if (get_status(axis, status) != 1 || (status[3] & kErrorFlag)) return Standing::unknown;
        return status[3] & kRunBit ? Standing::no : Standing::yes;
    }
    bool link_up() override { return get_velk_state() == kLinkReady; }
};

// Must agree with the size of axes_ (16), since it guards the indexing into that array.
bool valid(int axis) {
    return axis >= 0 && axis < 16;
}

}  // namespace

StopLine& library_line() {
    static LibraryLine line;
    return line;
}

// Each round sends the stop and then looks up to five times, 40 ms apart, before sending again.
// The limit is tested only between rounds, so at least one try is made even with a limit of 0, and
// the call can overrun by a round: 5 x 40 + 40 = 240 ms of pauses plus the exchanges themselves.
bool stop_until_standing(StopLine& line, int axis, std::chrono::milliseconds limit,
                         std::string* why) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string failure = "not confirmed in time";
    do {
        if (!line.link_up()) {
            failure = "the link is down";
            break;
        }
        if (!line.send_stop(axis)) {
            failure = "no answer to the stop";
        } else {
            // A drive that takes the stop may need a moment to come to rest.
            for (int look = 0; look < 5; ++look) {
                Standing s = line.standing(axis);
                if (s == Standing::yes) {
                    emergency_stop::mark_standing(axis);
                    return true;
                }
                failure = s == Standing::no ? "still running after the stop"
                                            : "no answer to the status query";
                // Without an answer it is not known whether the stop still holds, so the looks end
                // and the stop is sent again.
                if (s == Standing::unknown) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    } while (std::chrono::steady_clock::now() < until);
    if (why) *why = failure;
    return false;
}

// The thread is started in the body, once all members it uses are initialised. `line` is kept by
// reference and must outlive the gate.
MotionGate::MotionGate(StopLine& line, GateSettings settings) : line_(line), settings_(settings) {
    worker_ = std::thread([this] { worker(); });
}

// shutdown has to run while the worker is still alive, because the worker is what sends the stops;
// only then is it told to quit. Without the join, destroying a running std::thread would end the
// program.
MotionGate::~MotionGate() {
    shutdown(std::chrono::milliseconds(3000));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

// --- motion commands ---

MotionGate::Ticket MotionGate::enter(int axis) {
    // An invalid axis yields the default ticket with axis -1, which clear_to_send refuses later.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid(axis)) return {};
    return {axis, axes_[static_cast<size_t>(axis)].generation, false};
}

MotionGate::Ticket MotionGate::enter_jog(int axis, const std::string& owner, int32_t speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid(axis)) return {};
    Axis& a = axes_[static_cast<size_t>(axis)];
    a.jog_armed = true;
    a.jog_owner = owner;
    a.jog_speed = speed;
    // Ties the jog to the current generation. Any later stop request makes the two differ, which
    // ends the jog for keep_alive and the dead-man without touching jog_armed.
    a.jog_generation = a.generation;
    a.last_keepalive = Clock::now();
    return {axis, a.generation, true};
}

// Example: a command enters at generation 4, a stop raises it to 5, and the command is refused
// because 4 != 5. After a refusal leave must not be called, as on_line was not raised and the
// count would be taken from another command.
bool MotionGate::clear_to_send(const Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid(ticket.axis) || closing_) return false;
    Axis& a = axes_[static_cast<size_t>(ticket.axis)];
    if (a.generation != ticket.generation) return false;
    ++a.on_line;
    // Set before the frame goes out and kept even if the command then fails, so that stop_moving
    // covers the axis from here until a stop is confirmed.
    a.moved = true;
    emergency_stop::mark_moving(ticket.axis);
    return true;
}

bool MotionGate::leave(const Ticket& ticket, bool ok) {
    bool overtaken = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!valid(ticket.axis)) return false;
        Axis& a = axes_[static_cast<size_t>(ticket.axis)];
        a.on_line = std::max(0, a.on_line - 1);
        // With a stop and a command both in flight, the order in which the drive got them is
        // unknown; a further stop settles it. The same is done for any command that comes off the
        // line during shutdown.
        overtaken = a.generation != ticket.generation;
        // The stop may have reached the drive before this command did.
        if (overtaken || (ticket.jog && !ok) || closing_) request_stop_locked(ticket.axis);
    }
    changed_.notify_all();
    return !overtaken;
}

// --- the dead-man ---

bool MotionGate::keep_alive(int axis, const std::string& owner, int32_t speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid(axis)) return false;
    Axis& a = axes_[static_cast<size_t>(axis)];
    // All four must match, so a late keep-alive cannot revive a stopped jog, and a change of speed
    // or owner needs a new enter_jog.
    bool same = a.jog_armed && a.jog_owner == owner && a.jog_speed == speed &&
                a.jog_generation == a.generation;
    if (same) a.last_keepalive = Clock::now();
    return same;
}

void MotionGate::owner_gone(const std::string& owner) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t axis = 0; axis < axes_.size(); ++axis) {
            const Axis& a = axes_[axis];
            // A jog that already has a stop pending has an older generation and is skipped.
            if (a.jog_armed && a.jog_owner == owner && a.jog_generation == a.generation)
                request_stop_locked(static_cast<int>(axis));
        }
    }
    changed_.notify_all();
}

// --- stops ---

uint64_t MotionGate::request_stop_locked(int axis) {
    // Needs the mutex held and a valid axis. A newer request replaces one still outstanding, and
    // setting retry_at to now keeps the pause of an earlier failed try from delaying it. The
    // caller notifies changed_ to wake the worker.
    Axis& a = axes_[static_cast<size_t>(axis)];
    ++a.generation;
    a.send_due = true;
    a.first_send = true;
    a.unconfirmed = true;
    a.retry_at = Clock::now();
    return a.generation;
}

bool MotionGate::may_move(const Axis& a) {
    return a.moved || a.on_line > 0 || (a.jog_armed && a.jog_generation == a.generation);
}

// Numbers start at 1, because the generation is raised before it is returned; 0 therefore means
// that the axis was invalid.
uint64_t MotionGate::stop(int axis) {
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!valid(axis)) return 0;
        number = request_stop_locked(axis);
    }
    changed_.notify_all();
    return number;
}

std::vector<std::pair<int, uint64_t>> MotionGate::stop_moving() {
    std::vector<std::pair<int, uint64_t>> stops;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t axis = 0; axis < axes_.size(); ++axis)
            if (may_move(axes_[axis]))
                stops.emplace_back(static_cast<int>(axis),
                                   request_stop_locked(static_cast<int>(axis)));
    }
    changed_.notify_all();
    return stops;
}

StopReport MotionGate::wait_stop(int axis, uint64_t number, std::chrono::milliseconds wait) {
    StopReport report;
    report.axis = axis;
    if (!valid(axis)) return report;
    std::unique_lock<std::mutex> lock(mutex_);
    const Axis& a = axes_[static_cast<size_t>(axis)];
    // A link that is down says so at once; one that is back gets the stop sent.
    changed_.wait_for(lock, wait, [&] {
        // The comparison is >= because a later stop also answers for an earlier one: a wait for
        // number 3 ends when 4 is confirmed. link_up is called with the mutex held, so an
        // implementation must not call back into the gate.
        return a.confirmed_generation >= number || (a.link_lost && !line_.link_up());
    });
    report.confirmed = a.confirmed_generation >= number;
    report.answered = a.answered_generation >= number;
    report.link_lost = a.link_lost && !report.confirmed;
    if (!report.confirmed) report.failure = a.failure;
    return report;
}

void MotionGate::hold_for_stops(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
        return quitting_ || std::none_of(axes_.begin(), axes_.end(), [](const Axis& a) {
                   // Retries do not count, or a drive that never answers would hold back the other
                   // thread's exchanges to all other drives.
                   return a.send_due && a.first_send && !a.link_lost;
               });
    });
}

GateView MotionGate::view(int axis) const {
    GateView v;
    if (!valid(axis)) return v;
    std::lock_guard<std::mutex> lock(mutex_);
    const Axis& a = axes_[static_cast<size_t>(axis)];
    v.jogging = a.jog_armed && a.jog_generation == a.generation;
    v.stopping = a.unconfirmed;
    v.stop_failed = a.unconfirmed && !a.failure.empty();
    v.failure = a.unconfirmed ? a.failure : std::string();
    return v;
}

void MotionGate::shutdown(std::chrono::milliseconds limit) {
    std::vector<std::pair<int, uint64_t>> waits;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Never reset: from here clear_to_send refuses every command. A second call is harmless to
        // axes already confirmed, since it picks up only those still moving or unconfirmed.
        closing_ = true;
        for (size_t axis = 0; axis < axes_.size(); ++axis) {
            const Axis& a = axes_[axis];
            // Also an axis whose stop is not confirmed yet.
            if (may_move(a) || a.jog_armed || a.unconfirmed)
                waits.emplace_back(static_cast<int>(axis),
                                   request_stop_locked(static_cast<int>(axis)));
        }
    }
    changed_.notify_all();
    auto until = Clock::now() + limit;
    for (const auto& [axis, number] : waits) {
        // All axes share one deadline. With a limit of 3000 ms, if the first takes 1200, the
        // second has 1800 left; once the time is up the wait is 0 and not negative.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        wait_stop(axis, number, std::max(left, std::chrono::milliseconds(0)));
    }
}

// --- the worker ---

void MotionGate::check_dead_man() {
    // Runs with the mutex held. The stop request raises the generation, so the same jog fails this
    // test on the next tick and is stopped only once.
    auto now = Clock::now();
    for (size_t axis = 0; axis < axes_.size(); ++axis) {
        const Axis& a = axes_[axis];
        if (a.jog_armed && a.jog_generation == a.generation &&
            now - a.last_keepalive > settings_.dead_man)
            request_stop_locked(static_cast<int>(axis));
    }
}

void MotionGate::send_stops(std::unique_lock<std::mutex>& lock) {
    for (size_t i = 0; i < axes_.size(); ++i) {
        Axis& a = axes_[i];
        if (!a.send_due || Clock::now() < a.retry_at) continue;
        int axis = static_cast<int>(i);
        uint64_t generation = a.generation;
        // Cleared before the mutex is released, so that a stop requested during the exchange sets
        // it again and is not lost. The generation copied above tells afterwards which request
        // this frame served.
        a.send_due = false;
        lock.unlock();
        bool up = line_.link_up();
        bool ok = up && line_.send_stop(axis);
        lock.lock();
        // A stop requested meanwhile is still to go out for its first time.
        if (a.generation == generation) a.first_send = false;
        a.last_sent = Clock::now();
        a.sent_generation = std::max(a.sent_generation, generation);
        a.link_lost = !up;
        if (ok) {
            a.answered_generation = std::max(a.answered_generation, generation);
            a.failure.clear();
            // No pause after success, so confirm_stops can ask for the status in the same pass.
            a.retry_at = a.last_sent;
        } else {
            a.failure = up ? "the drive did not take the stop" : "the link is down";
            a.send_due = true;
            a.retry_at = a.last_sent + settings_.retry_pause;
        }
        changed_.notify_all();
    }
}

void MotionGate::confirm_stops(std::unique_lock<std::mutex>& lock) {
    for (size_t i = 0; i < axes_.size(); ++i) {
        Axis& a = axes_[i];
        // An axis whose stop is still to be sent is passed over: a standing drive proves nothing
        // about a stop it has not received.
        if (!a.unconfirmed || a.send_due || Clock::now() < a.retry_at) continue;
        int axis = static_cast<int>(i);
        uint64_t generation = a.generation;
        lock.unlock();
        Standing s = line_.standing(axis);
        lock.lock();
        auto now = Clock::now();
        // Confirmed only for the stops sent so far, and only with no motion command on the
        // line: one that is would be followed by another stop anyway.
        if (s == Standing::yes && a.sent_generation >= generation && a.generation == generation &&
            a.on_line == 0) {
            a.unconfirmed = false;
            // This releases the callers of wait_stop that wait for this number or a lower one.
            a.confirmed_generation = generation;
            a.moved = false;
            // A jog that entered after this stop was asked for is not covered by it: it
            // keeps its dead-man.
            if (a.jog_generation < generation) a.jog_armed = false;
            a.failure.clear();
            emergency_stop::mark_standing(axis);
        } else if (s == Standing::yes) {
            // The axis stands, but a newer stop was requested during the query or a motion command
            // is on the line, so it is asked again after the pause.
            a.retry_at = now + settings_.retry_pause;
        } else if (s == Standing::no) {
            // With the default settings the status is asked about every 40 ms, and only from 250
            // ms after the last send is the stop sent again; this leaves the drive time to slow
            // down.
            if (now - a.last_sent >= settings_.resend_after) {
                a.failure = "still running after the stop; sent again";
                a.send_due = true;
            }
            a.retry_at = now + settings_.retry_pause;
        } else if (s == Standing::unknown) {
            a.failure = "no answer to the status query after the stop";
            a.send_due = true;
            a.retry_at = now + settings_.retry_pause;
        }
        changed_.notify_all();
    }
}

void MotionGate::worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quitting_) {
        // Comes before send_stops so that the stop of an expired jog goes out in the same pass.
        check_dead_man();
        send_stops(lock);
        confirm_stops(lock);
        if (quitting_) break;
        // A failed stop is tried again after its pause; the dead-man is looked at every tick.
        changed_.wait_for(lock, kTick, [&] {
            if (quitting_) return true;
            // Only first sends cut the wait short. If retries did too, this would be true at once
            // and the loop would spin until retry_at.
            for (const Axis& a : axes_)
                if (a.send_due && a.first_send) return true;
            return false;
        });
    }
}

}  // namespace velkctl
