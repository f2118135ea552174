// What a program that moves axes for others (velkctl serve, a gateway) keeps per axis so that
// a stop always stops. Every motion command and every stop for an axis passes its gate, in
// order:
// - a motion command enters the gate before it is queued, and is let onto the line only if no
//   stop of the axis came since it entered; one that is on the line when a stop comes is
//   followed by the stop again once it is off;
// - a jog is covered by the dead-man from the moment it enters (before its first frame) until
//   a stop of the axis is confirmed: a jog whose keep-alives stop coming is stopped;
// - stops go out from a thread of their own, beside whatever else the program sends, and are
//   sent again until the drive confirms them (a fresh status with the run bit clear) or the
//   link is gone.
// The library's lock is first come, first served, so a stop from that thread waits for at
// most the one exchange the program's other thread has on the line; the program keeps that
// thread back while a stop is waiting to go out for the first time (hold_for_stops).
// Nothing here knows of HTTP. The line is reached through StopLine, so that a test can stand a
// drive of its own in for the library.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velkctl {

// Whether a drive says that its axis stands: the run bit of a fresh status.
enum class Standing { yes, no, unknown };

class StopLine {
public:
    virtual ~StopLine() = default;
    // Sends the stop (follow position); true when the drive answered without an error.
    virtual bool send_stop(int axis) = 0;
    // Asks the drive for its status now; unknown when it does not answer cleanly.
    virtual Standing standing(int axis) = 0;
    // False once the link is down: then no stop can reach a drive.
    virtual bool link_up() = 0;
};

// The library's line: follow_position, check_status with the run bit, get_velk_state.
StopLine& library_line();

// Sends the stop until the drive confirms it, the link is gone or `limit` has passed, with a
// short pause between tries; for programs that stop their own motion on one thread. True
// when confirmed; otherwise `why` says what failed.
bool stop_until_standing(StopLine& line, int axis, std::chrono::milliseconds limit,
                         std::string* why = nullptr);

struct GateSettings {
    // A jog without a keep-alive for this long is stopped.
    std::chrono::milliseconds dead_man{300};
    // Pause before a stop that failed is tried again.
    std::chrono::milliseconds retry_pause{40};
    // A drive that took the stop but still runs after this long gets it again.
    std::chrono::milliseconds resend_after{250};
};

// How the stops of an axis stand, for a reply and for the page.
struct StopReport {
    int axis = 0;
    bool confirmed = false;  // the drive said it stands after the stop
    bool answered = false;   // a stop frame since the request was answered
    bool link_lost = false;  // the link is down: the stop cannot go out
    std::string failure;     // the last failure ("" when none)
};

// What the gate knows of an axis now.
struct GateView {
    bool jogging = false;   // a jog is under the dead-man
    bool stopping = false;  // a stop has not been confirmed yet
    bool stop_failed = false;
    std::string failure;
};

class MotionGate {
public:
    MotionGate(StopLine& line, GateSettings settings);
    // Stops what it let move (bounded by shutdown's wait) and ends its thread.
    ~MotionGate();
    MotionGate(const MotionGate&) = delete;
    MotionGate& operator=(const MotionGate&) = delete;

    // --- motion commands ---
    struct Ticket {
        int axis = -1;
        uint64_t generation = 0;
        bool jog = false;
    };
    // A motion command enters before it is queued. A jog arms the dead-man for `owner` at
    // `speed` from this moment.
    Ticket enter(int axis);
    Ticket enter_jog(int axis, const std::string& owner, int32_t speed);
    // Just before the command's frame goes out: false when a stop came after it entered (it
    // must not be sent). True marks it on the line until leave().
    bool clear_to_send(const Ticket& ticket);
    // After the library call of a command that was cleared. A stop that came while it was on
    // the line is sent again; a jog that failed is stopped (the drive may have taken it).
    // Returns false when a stop overtook the command.
    bool leave(const Ticket& ticket, bool ok);

    // --- the dead-man ---
    // Keeps the owner's jog at this speed alive; false when that jog has ended.
    bool keep_alive(int axis, const std::string& owner, int32_t speed);
    // The owner is gone (its page closed): its jogs stop.
    void owner_gone(const std::string& owner);

    // --- stops ---
    // Queues a stop of the axis ahead of everything else; returns its number for wait_stop.
    uint64_t stop(int axis);
    // Queues a stop of every axis that may move because of this gate: motion went onto the
    // line since its last confirmed stop, or a jog is under the dead-man. Returns each axis
    // with its stop's number.
    std::vector<std::pair<int, uint64_t>> stop_moving();
    // Waits until the stop is confirmed or `wait` has passed; reports how it stands.
    StopReport wait_stop(int axis, uint64_t number, std::chrono::milliseconds wait);
    // For the program's other line user: waits (at most `limit`) while a stop is still to go
    // out for its first time, so that it goes before the next exchange.
    void hold_for_stops(std::chrono::milliseconds limit);

    GateView view(int axis) const;
    // Stops every axis that may move because of this gate and waits, at most `limit`, for
    // the drives to confirm; then the gate lets nothing more onto the line.
    void shutdown(std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;
    struct Axis {
        uint64_t generation = 0;  // counts the stop requests
        int on_line = 0;          // motion commands on the line now
        bool moved = false;       // motion let onto the line since the last confirmed stop
        // The dead-man.
        bool jog_armed = false;
        std::string jog_owner;
        int32_t jog_speed = 0;
        uint64_t jog_generation = 0;
        Clock::time_point last_keepalive{};
        // The stops.
        bool send_due = false;    // a stop frame is to go out
        bool first_send = false;  // ... for the first time since its request
        bool unconfirmed = false;
        uint64_t sent_generation = 0;
        uint64_t confirmed_generation = 0;
        uint64_t answered_generation = 0;
        Clock::time_point last_sent{};
        Clock::time_point retry_at{};
        bool link_lost = false;
        std::string failure;
    };

    // Motion went onto the line since the last confirmed stop, or a jog is under the dead-man.
    static bool may_move(const Axis& a);
    uint64_t request_stop_locked(int axis);
    void worker();
    // One pass over the axes: the stop frames due, then the confirmations. Called with
    // the lock held; unlocks around the line.
    void send_stops(std::unique_lock<std::mutex>& lock);
    void confirm_stops(std::unique_lock<std::mutex>& lock);
    void check_dead_man();

    StopLine& line_;
    const GateSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Axis, 16> axes_{};
    bool closing_ = false;   // shutdown: nothing more goes onto the line but stops
    bool quitting_ = false;  // the worker ends
    std::thread worker_;
};

}  // namespace velkctl
