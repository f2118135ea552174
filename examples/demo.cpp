// velkcom-demo: a tour of the library on simulated drives, or on real ones behind a serial
// port. Every step checks what it did; the summary tells what ran and what was measured.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "demo_monitor.h"
#include "demo_options.h"
#include "drive_errors.h"
#include "host.h"
#include "link_up.h"
#include "velkcom.h"
#include "velkcom_text.h"
#if VELK_HAVE_SIMULATOR
#include "velksim/bus.h"
#endif

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLinkUpMs = 8000;
constexpr int kHomeSpeed = 2000;
// Far enough that every axis visibly travels; the simulated model runs faster than real time.
constexpr int kMoveSeconds = 8;
// The parameter words 0x100 to 0x107 are the ones that the table step writes and reads back.
constexpr int kParamBase = 0x100;
constexpr int kParamWords = 8;
constexpr int kPoint = 3;
constexpr int kPointEntries = 4;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The text is copied into the returned string before the local buffer goes away.
std::string drive_error_text(int32_t code) {
    char text[160];
    return velk_drive_error_text(code, text, sizeof text);
}

// Called from the main thread after a failed step and from the watchdog's thread while a step may
// still be inside a library call, so it only queries state and sends no command.
void print_link_errors(std::FILE* out) {
    int32_t state = get_velk_state();
    int32_t sio = get_sio_error();
    std::fprintf(out, "  link state   %d (%s)\n", static_cast<int>(state),
                 velk_link_state_text(state));
    std::fprintf(out, "  port error   %d (%s)\n", static_cast<int>(sio), velk_sio_error_text(sio));
    std::fprintf(out, "  line errors  0x%08X\n", static_cast<unsigned>(get_com_errlog()));
}

// The names the watchdog may have to report from its own thread.
const char* const kStepNames[] = {
    "link up",       "servo on",      "home all axes", "set speeds",
    "move together", "move one axis", "stop",          "parameter table and point",
    "round trip",    "servo off",
};
// The number of steps follows from the names. Demo::run lists the step methods in the same order
// in an array of this size: a name added without its method would leave a null pointer there to be
// called.
constexpr int kSteps = sizeof kStepNames / sizeof kStepNames[0];

// Ends the process when the demo has been at it too long, whatever it waits for, so that a
// hung line or drive never keeps it from ending.
class Watchdog {
public:
    // The step counter is held by reference and must outlive the watchdog. thread_ is the last
    // member, so the thread starts when the mutex, the condition and the flag it uses exist.
    Watchdog(const std::atomic<int>& step, int limit_ms, const std::vector<int>& real_axes)
        : step_(step), limit_ms_(limit_ms), real_axes_(real_axes), thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            // The flag changes under the lock. Otherwise it could be set between the thread's test
            // and its wait, the wake-up would be lost, and join would last until the time limit.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns true as soon as done_ is set and false only when the limit has passed; stray
        // wake-ups just resume the wait. After a time-out the lock stays held, so a main thread
        // that finishes at this moment waits in the destructor until _exit ends the process with
        // status 1.
        if (wake_.wait_for(lock, std::chrono::milliseconds(limit_ms_), [this] { return done_; }))
            return;
        // The value is -1 until the first step begins, and the range test below then prints "?".
        int step = step_.load();
        std::fprintf(stderr, "\nvelkcom-demo: step \"%s\" did not end: gave up after %d s\n",
                     step >= 0 && step < kSteps ? kStepNames[step] : "?", limit_ms_ / 1000);
        print_link_errors(stderr);
        if (!real_axes_.empty()) {
            // Real axes may still be moving: one last stop each, but never a long wait for it.
            std::fprintf(stderr, "  sending a stop to every axis\n");
            // The flag is shared and the axis list copied into the thread, because the thread is
            // detached and must not lean on this function's locals. A library call that hangs
            // there cannot hold up the end of the process.
            auto stopped = std::make_shared<std::atomic<bool>>(false);
            std::thread([axes = real_axes_, stopped] {
                for (int axis : axes) follow_position(axis);
                *stopped = true;
            }).detach();
            // Polls every 10 ms for at most 3 s, then goes on whether or not the calls have
            // returned.
            auto until = Clock::now() + std::chrono::seconds(3);
            while (!*stopped && Clock::now() < until) sleep_ms(10);
        }
        // _exit does not flush stdio, so whatever is still buffered has to go out here.
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit rather than exit: the main thread may be stuck in a call, and no destructor or
        // exit handler may wait for it.
        _exit(1);
    }

    const std::atomic<int>& step_;
    int limit_ms_;
    std::vector<int> real_axes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// The result of one step. The kind starts as not_run, so steps skipped after a failure show as
// such in the summary. The detail holds the measured result after a success and the reason after a
// failure.
struct StepOutcome {
    enum class Kind { passed, failed, not_run } kind = Kind::not_run;
    std::string detail;
    double ms = 0;
};

// Runs the steps in a fixed order on one link, each building on the state the one before has left:
// speeds are set before the moves, and stop starts from where move_one ended. A step returns false
// with the reason in its detail, and run then skips the rest. Vectors of views, targets and flags
// go by an axis's place in the list, while the library's tables go by axis number.
class Demo {
public:
    Demo(const Options& options, bool terminal)
        : options_(options), view_(stdout, terminal), outcomes_(kSteps) {
        list_ = velk::tools::axis_table(options_.axes);
    }

    int run();

private:
    using Views = std::vector<AxisView>;
    // Three results, because stop carries on after a time-out but not after a failure. The other
    // callers accept only done.
    enum class Watch { done, timed_out, failed };

    bool start_simulator(std::string& why);
    bool run_step(int index, bool (Demo::*body)(std::string&));

    bool link_up(std::string& detail);
    bool servo_on(std::string& detail);
    bool home(std::string& detail);
    bool set_speeds(std::string& detail);
    bool move_together(std::string& detail);
    bool move_one(std::string& detail);
    bool stop(std::string& detail);
    bool tables(std::string& detail);
    bool round_trip(std::string& detail);
    bool servo_off(std::string& detail);

    // One call of the library that talks to `axis`; on failure `why` tells whether the drive
    // refused it (and with which code) or did not answer.
    bool command(int axis, const char* name, int exchanges, const std::function<int32_t()>& call,
                 std::string& why);
    bool monitor(Views& views, std::string& why);
    // One multi-axis call; on failure `why` names the first axis that did not answer or
    // refused its command, found by the status each answer leaves behind.
    bool multi(const char* name, int32_t (*call)(const int32_t*, void*), void* arg, bool with_start,
               std::string& why);
    // Shows the axes live until done() holds; fails on an alarm, a servo that went off or an
    // interrupt.
    Watch watch(int timeout_ms, bool servo_expected, const std::function<bool(const Views&)>& done,
                Views& last, std::string& why);
    // Waits for the moving axes to reach their targets (their origins with `homing`) and for
    // the others to stay at rest.
    bool reach(const std::vector<int32_t>& targets, const std::vector<bool>& moving, bool homing,
               int timeout_ms, Views& last, std::string& why);
    bool positions_match(const Views& views, const std::vector<int32_t>& targets,
                         std::string& why) const;
    void safety_stop();
    void print_summary() const;

    // Eight seconds of travel take 8 / 4 = 2 s on simulated drives at scale 4 and 0.8 s at scale
    // 10, inside the 4 s. Real drives need the full eight seconds, inside their 12 s. A change to
    // kMoveSeconds has to respect both limits.
    int motion_timeout_ms() const { return real_drives() ? 12000 : 4000; }
    double sim_time_scale() const { return options_.quick ? 10.0 : 4.0; }
    int interval_ms() const { return options_.quick ? 40 : 100; }
    bool real_drives() const { return !options_.port.empty(); }

    // Per listed axis (by its place in the list): what the demo asks of it.
    int32_t move_speed(size_t k) const { return static_cast<int32_t>(1000 + 500 * (k % 4)); }
    // The distance grows with the speed, so all axes travel for about the same time: place 0 goes
    // to 8 * 1000 = 8000, place 1 to 12000 and place 3 to 20000. Place 4 starts again at 8000.
    int32_t together_target(size_t k) const { return kMoveSeconds * move_speed(k); }

    Options options_;
    LiveView view_;
#if VELK_HAVE_SIMULATOR
    // Stays null with real drives; that is what each test of bus_ asks.
    std::unique_ptr<velk::sim::Bus> bus_;
#endif
    std::string port_;
    // The library's form of the axis list, 16 entries, handed to the link-up and to the multi-axis
    // calls.
    std::array<int32_t, 16> list_;
    // Atomic because the watchdog reads it from its own thread.
    std::atomic<int> step_{-1};
    std::vector<StepOutcome> outcomes_;
    // Set when homing begins and never cleared, so that safety_stop sends nothing if the demo
    // failed before any motion command.
    bool motion_started_ = false;

    Clock::time_point began_ = Clock::now();
    // Stays at its zero value until the link is ready. The summary then leaves out the exchange
    // figures.
    Clock::time_point ready_at_{};
    double link_up_ms_ = 0;
    std::string link_states_;
    // Counted by the demo from what each call is expected to send, not measured. Calls are counted
    // before they are made, so a failed one counts in full, and the exchanges of the link-up are
    // left out.
    uint64_t exchanges_ = 0;
    double rtt_min_ = 0;
    double rtt_median_ = 0;
    double rtt_max_ = 0;
    int rtt_count_ = 0;
    double rtt_total_ms_ = 0;
};

bool Demo::start_simulator(std::string& why) {
#if VELK_HAVE_SIMULATOR
    bus_ = std::make_unique<velk::sim::Bus>();
    // The line takes the time a real one would, so the timings are worth reading; the drives
    // move faster than real time, so that each move ends in a second or two.
    bus_->set_pacing(true);
    bus_->set_time_scale(sim_time_scale());
    if (!bus_->start(velk::tools::axis_mask(options_.axes))) {
        why = std::string("cannot start the simulated bus: ") + std::strerror(errno);
        return false;
    }
    // Scattered power-up positions, so that homing has somewhere to travel from.
    for (size_t k = 0; k < options_.axes.size(); ++k) {
        int32_t from = static_cast<int32_t>(1200 + 500 * (k % 4));
        // The signs alternate, so four axes start at -1200, 1700, -2200 and 2700 and home from
        // both sides.
        bus_->set_position(options_.axes[k], k % 2 == 0 ? -from : from);
    }
    // From here on a simulated line is treated like a real port: the link-up opens it by this
    // path, so the bus has to be started first.
    port_ = bus_->path();
    return true;
#else
    // Refused with the options already; kept so that the steps read the same everywhere.
    why = "the simulated drives run on Linux only";
    return false;
#endif
}

// Runs one single-axis call in a fixed order: clear the status flag, call, and look at the status
// only if the call failed. Without the clearing, a refusal stored by an earlier command could be
// taken for the answer to this one.
bool Demo::command(int axis, const char* name, int exchanges, const std::function<int32_t()>& call,
                   std::string& why) {
    // The status-written flag tells a refusal (its answer is stored) from silence.
    reset_stwrf(axis);
    exchanges_ += static_cast<uint64_t>(exchanges);
    if (call() == 1) return true;
    int32_t code = 0;
    if (velk_drive_refused(axis, &code)) {
        why = std::string(name) + " on axis " + std::to_string(axis) +
              " refused: " + drive_error_text(code);
    } else {
        why = std::string(name) + " on axis " + std::to_string(axis) + " failed: no answer";
    }
    return false;
}

// The call is a plain function pointer, so lambdas passed here cannot capture anything; their data
// travels through arg. As in command, the status flags are cleared first, here for every listed
// axis, so that the search after a failure sees only answers to this call.
bool Demo::multi(const char* name, int32_t (*call)(const int32_t*, void*), void* arg,
                 bool with_start, std::string& why) {
    for (int axis : options_.axes) reset_stwrf(axis);
    // One exchange per axis, and one more for the command that starts them together: four axes
    // with a start make five.
    exchanges_ += options_.axes.size() + (with_start ? 1 : 0);
    if (call(list_.data(), arg) == 1) return true;
    for (int axis : options_.axes) {
        int32_t code = 0;
        // Silence is tested before refusal, since an axis that did not answer has no fresh status
        // to judge. The axes are taken in list order and the first one in trouble is reported.
        if (check_stwrf(axis) != 1) {
            why = std::string(name) + ": axis " + std::to_string(axis) + " did not answer";
            return false;
        }
        if (velk_drive_refused(axis, &code)) {
            why = std::string(name) + ": axis " + std::to_string(axis) +
                  " refused it: " + drive_error_text(code);
            return false;
        }
    }
    // Every axis has answered and none refused, so with a start command the failure is put down to
    // that command.
    why = std::string(name) + (with_start ? ": the start command failed" : " failed");
    return false;
}

// Reads all listed axes at once and unpacks the block into one view per axis. If the call fails,
// views keeps what it held before.
bool Demo::monitor(Views& views, std::string& why) {
    uint8_t block[128] = {};
    auto call = [](const int32_t* list, void* out) {
        return MultiAx_Monitor(list, static_cast<uint8_t*>(out));
    };
    // Two exchanges an axis; the position reads leave no status behind, so a silent one shows
    // as the plain failure.
    exchanges_ += options_.axes.size();
    if (!multi("MultiAx_Monitor", call, block, false, why)) return false;
    views = unpack_monitor(block, options_.axes);
    return true;
}

Demo::Watch Demo::watch(int timeout_ms, bool servo_expected,
                        const std::function<bool(const Views&)>& done, Views& last,
                        std::string& why) {
    auto start = Clock::now();
    // Failure is the starting value, so an interrupt, a failed reading or an axis in trouble only
    // has to set its reason and leave the loop.
    Watch result = Watch::failed;
    for (;;) {
        if (velk::host::interrupted()) {
            why = "interrupted";
            break;
        }
        if (!monitor(last, why)) break;
        view_.update(ms_since(start) / 1000, last);
        // Alarm and servo are looked at before done(), so an axis that goes into alarm just as the
        // others arrive still fails the step. Servo is required only on request, as it is rightly
        // off for a while in servo_on and servo_off.
        auto trouble = std::find_if(last.begin(), last.end(), [&](const AxisView& v) {
            return v.alarm() || (servo_expected && !v.servo());
        });
        if (trouble != last.end()) {
            why = "axis " + std::to_string(trouble->axis) +
                  (trouble->alarm() ? " went into alarm" : ": servo is off");
            break;
        }
        // done() comes before the time limit, so a reading that arrives late but shows the goal
        // reached still counts, and at least one reading is judged however short the limit.
        if (done(last)) {
            result = Watch::done;
            break;
        }
        if (ms_since(start) > timeout_ms) {
            why = "not done within " + std::to_string(timeout_ms / 1000) + " s";
            result = Watch::timed_out;
            break;
        }
        sleep_ms(interval_ms());
    }
    // Reached on every way out of the loop, so the live view is ended before the step prints its
    // result.
    view_.finish();
    return result;
}

bool Demo::reach(const std::vector<int32_t>& targets, const std::vector<bool>& moving, bool homing,
                 int timeout_ms, Views& last, std::string& why) {
    // A drive may take a moment to start: a moving axis counts only once it was seen running
    // (or away from its origin while homing), or when it already stands at its target.
    std::vector<bool> started(targets.size(), false);
    // The lambda holds started by reference, so what one reading has shown is remembered in the
    // next. Right after a move command an axis may still report in position and not running at
    // 8000 with its target at 4000; started is false then and the wait goes on.
    auto done = [&](const Views& views) {
        bool all = true;
        for (size_t k = 0; k < views.size(); ++k) {
            const AxisView& v = views[k];
            if (!moving[k]) {
                // A resting axis only has to be not running. Whether it kept its place is for
                // positions_match to say.
                all = all && !v.run();
                continue;
            }
            // Equality with the target covers a move of zero length and one that began and ended
            // between two readings. Without it such an axis would never count as started and the
            // wait would time out.
            if (v.run() || (homing && !v.origin()) || v.position == targets[k]) started[k] = true;
            bool there = homing ? v.origin() : true;
            all = all && started[k] && there && v.in_position() && !v.run();
        }
        return all;
    };
    // A time-out and a failure both come back as false, with the reason already in why.
    return watch(timeout_ms, true, done, last, why) == Watch::done;
}

bool Demo::positions_match(const Views& views, const std::vector<int32_t>& targets,
                           std::string& why) const {
    for (size_t k = 0; k < views.size(); ++k) {
        // Real drives judge "in position" by their own window; the simulated ones are exact.
        if (!real_drives() && views[k].position != targets[k]) {
            why = "axis " + std::to_string(views[k].axis) + " stands at " +
                  std::to_string(views[k].position) + " instead of " + std::to_string(targets[k]);
            return false;
        }
    }
    return true;
}

std::string positions_text(const std::vector<AxisView>& views) {
    std::string text;
    for (const AxisView& v : views)
        text +=
            (text.empty() ? "" : ", ") + std::to_string(v.axis) + ": " + std::to_string(v.position);
    return text;
}

// Fits MultiAx_AbsMove to the signature multi expects. The argument must point to 16 positions,
// indexed by axis number.
int32_t abs_move(const int32_t* list, void* positions) {
    return MultiAx_AbsMove(list, static_cast<const int32_t*>(positions));
}

int32_t stop_all(const int32_t* list, void*) {
    return MultiAx_Stop(list);
}

// --- the steps ---

bool Demo::link_up(std::string& detail) {
    // On simulated drives this also sets port_. For real drives run has set it already.
    if (!real_drives() && !start_simulator(detail)) return false;
    std::printf("    port %s%s, axes %s, baud code %d (%d baud)\n", port_.c_str(),
                real_drives() ? "" : " (simulated drives)",
                velk::tools::axis_list_text(options_.axes).c_str(), options_.baud_code,
                velk_baud_rate(options_.baud_code));
    // The link comes up in the background: link_up.h polls the init call until the link is
    // ready, the attempt fails or time runs out, and shows each state as it passes.
    velk::tools::LinkRequest request;
    request.port = port_;
    request.baud_code = options_.baud_code;
    request.axis_list = list_;
    request.timeout_ms = kLinkUpMs;
    // Called for each state as it passes. The states are also strung together, as in "1 > 2", for
    // the summary.
    auto show = [&](int32_t state, double ms) {
        std::printf("    state %d  %-22s at %7.1f ms\n", static_cast<int>(state),
                    velk_link_state_text(state), ms);
        link_states_ += (link_states_.empty() ? "" : " > ") + std::to_string(state);
    };
    velk::tools::LinkOutcome outcome =
        velk::tools::bring_link_up(request, show, velk::host::interrupted);
    switch (outcome.end) {
        case velk::tools::LinkEnd::ready:
            break;
        case velk::tools::LinkEnd::failed:
            detail =
                "initialisation failed: " + velk::tools::init_failure_reason(outcome.sio_error);
            return false;
        case velk::tools::LinkEnd::interrupted:
            detail = "interrupted";
            return false;
        case velk::tools::LinkEnd::timed_out:
            detail = "the link did not come up within " + std::to_string(kLinkUpMs / 1000) + " s";
            return false;
        case velk::tools::LinkEnd::no_channel:
            detail = "no channel for this process";
            return false;
    }
    // Set as soon as the link is ready, before the checks below. If one of those fails, the
    // summary still shows the link-up time.
    link_up_ms_ = outcome.ms;
    ready_at_ = Clock::now();
#if VELK_HAVE_SIMULATOR
    if (bus_) bus_->clear_frames();
#endif
    // The request got its own copy of the table, so list_ is unchanged and can serve to check what
    // the link-up left in that copy.
    if (request.axis_list != list_) {
        detail = "the library's axis table differs from the list given";
        return false;
    }
    if (get_current_baud() != options_.baud_code) {
        detail = "the link runs at baud code " + std::to_string(get_current_baud());
        return false;
    }
    char text[96];
    std::snprintf(text, sizeof text, "ready in %.0f ms at baud code %d", link_up_ms_,
                  options_.baud_code);
    detail = text;
    return true;
}

bool Demo::servo_on(std::string& detail) {
    for (int axis : options_.axes) {
        if (!command(
                axis, "set_son", 1, [axis] { return set_son(axis); }, detail))
            return false;
    }
    Views views;
    auto all_on = [](const Views& v) {
        return std::all_of(v.begin(), v.end(), [](const AxisView& a) { return a.servo(); });
    };
    // All axes have been commanded by now and share the 2 s. Servo is not demanded of each
    // reading, since the first ones may still show axes switching on.
    if (watch(2000, false, all_on, views, detail) != Watch::done) return false;
    detail = "servo on for axes " + velk::tools::axis_list_text(options_.axes);
    return true;
}

bool Demo::home(std::string& detail) {
    // Set before the command: a multi-axis call that fails half-way may already have set some axes
    // moving, and safety_stop must then act.
    motion_started_ = true;
    auto call = [](const int32_t* list, void*) { return MultiAx_Homing(list, 0); };
    if (!multi("MultiAx_Homing", call, nullptr, true, detail)) return false;
    auto start = Clock::now();
    Views views;
    // Homing ends at position 0, so an axis already standing there counts as started even if it is
    // never seen running.
    std::vector<int32_t> origins(options_.axes.size(), 0);
    std::vector<bool> all(options_.axes.size(), true);
    if (!reach(origins, all, true, motion_timeout_ms(), views, detail)) {
        detail = "origin: " + detail;
        return false;
    }
    char text[96];
    std::snprintf(text, sizeof text, "all axes at their origin after %.2f s",
                  ms_since(start) / 1000);
    detail = text;
    return true;
}

bool Demo::set_speeds(std::string& detail) {
    uint8_t block[128] = {};
    // Low byte first: 1500 is 0x05DC and is stored as DC, 05.
    auto put16 = [&block](size_t at, int32_t value) {
        block[at] = static_cast<uint8_t>(value & 0xFF);
        block[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
    };
    std::string speeds;
    for (size_t k = 0; k < options_.axes.size(); ++k) {
        auto i = static_cast<size_t>(options_.axes[k]);
        // The place in the block goes by axis number, the speed by place in the list. Move speeds
        // fill bytes 64 to 95 and homing speeds 96 to 127, two bytes for each of 16 axes, so axis
        // 3 uses 70 and 102. An axis number above 15 would write past its table.
        put16(64 + 2 * i, move_speed(k));
        put16(96 + 2 * i, kHomeSpeed);
        speeds += (speeds.empty() ? "" : ", ") + std::to_string(move_speed(k));
    }
    auto call = [](const int32_t* list, void* speeds) {
        return MultiAx_SetSpeed(list, static_cast<const uint8_t*>(speeds));
    };
    if (!multi("MultiAx_SetSpeed", call, block, false, detail)) return false;
#if VELK_HAVE_SIMULATOR
    // The simulated drives can be asked directly what they hold. On real drives only the success
    // of the call is checked.
    if (bus_) {
        for (size_t k = 0; k < options_.axes.size(); ++k) {
            velk::sim::DriveState drive = bus_->drive(options_.axes[k]);
            if (drive.move_speed != move_speed(k) || drive.home_speed != kHomeSpeed) {
                detail = "simulated drive " + std::to_string(options_.axes[k]) + " holds speed " +
                         std::to_string(drive.move_speed);
                return false;
            }
        }
    }
#endif
    detail = "move speeds " + speeds + ", homing speed " + std::to_string(kHomeSpeed);
    return true;
}

bool Demo::move_together(std::string& detail) {
    // The same targets in two orders: positions by axis number for the library, targets by list
    // place for reach. With axes 2 and 5, positions[2] is 8000 and positions[5] is 12000, while
    // targets holds 8000, 12000. Axes not listed stay at 0.
    std::vector<int32_t> positions(16, 0);
    std::vector<int32_t> targets;
    for (size_t k = 0; k < options_.axes.size(); ++k) {
        positions[static_cast<size_t>(options_.axes[k])] = together_target(k);
        targets.push_back(together_target(k));
    }
    if (!multi("MultiAx_AbsMove", abs_move, positions.data(), true, detail)) return false;
    auto start = Clock::now();
    Views views;
    std::vector<bool> all(options_.axes.size(), true);
    if (!reach(targets, all, false, motion_timeout_ms(), views, detail)) return false;
    if (!positions_match(views, targets, detail)) return false;
    char text[64];
    std::snprintf(text, sizeof text, "in position after %.2f s at ", ms_since(start) / 1000);
    detail = text + positions_text(views);
    return true;
}

bool Demo::move_one(std::string& detail) {
    const int axis = options_.axes.front();
    Views views;
    // The current positions become the targets of the axes that must not move, so that
    // positions_match notices on simulated drives if one of them has.
    if (!monitor(views, detail)) return false;
    std::vector<int32_t> targets;
    for (const AxisView& v : views) targets.push_back(v.position);
    std::vector<bool> moving(views.size(), false);
    moving[0] = true;

    // An absolute move, then an increment from there; the other axes must stay put.
    targets[0] = together_target(0) / 2;
    // Kept apart because targets[0] goes on to the second move, while the closing message needs
    // the first target.
    const int32_t absolute = targets[0];
    if (!command(
            axis, "move_abs", 1, [&] { return move_abs(axis, absolute); }, detail))
        return false;
    if (!reach(targets, moving, false, motion_timeout_ms(), views, detail)) return false;
    if (!positions_match(views, targets, detail)) return false;

    const int32_t increment = 1000;
    // The axis stands at 4000 after the first move, so reach is told to expect 4000 + 1000 = 5000.
    // The library call gets only the increment.
    targets[0] += increment;
    if (!command(
            axis, "move_inc", 1, [&] { return move_inc(axis, increment); }, detail))
        return false;
    if (!reach(targets, moving, false, motion_timeout_ms(), views, detail)) return false;
    if (!positions_match(views, targets, detail)) return false;
    detail = "axis " + std::to_string(axis) + " to " + std::to_string(absolute) + ", then by " +
             std::to_string(increment) + " to " + std::to_string(views[0].position) +
             "; the others stayed put";
    return true;
}

bool Demo::stop(std::string& detail) {
    Views from;
    if (!monitor(from, detail)) return false;
        // The simulated drives run at real time here, so that the stop lands while they travel
        // however slow the line and however many the axes.
#if VELK_HAVE_SIMULATOR
    struct RealTime {
        velk::sim::Bus* bus;
        double scale;
        // Restores the faster time scale on every way out of the step, early returns included, so
        // that later steps run at the usual pace. With real drives the pointer is null and nothing
        // happens.
        ~RealTime() {
            if (bus) bus->set_time_scale(scale);
        }
    } real_time{bus_.get(), sim_time_scale()};
    if (bus_) bus_->set_time_scale(1);
#endif
    std::vector<int32_t> home(16, 0);
    if (!multi("MultiAx_AbsMove", abs_move, home.data(), true, detail)) return false;
    // Stop once every axis has covered an eighth of its way home, or after a while.
    auto under_way = [&](const Views& views) {
        for (size_t k = 0; k < views.size(); ++k) {
            // Way is the distance to 0 and gone the part covered. From 5000 the condition holds
            // after 625. An axis that starts at 0 has no way to go and never holds it up. The
            // 64-bit type keeps the difference and the product from overflowing.
            int64_t way = std::abs(static_cast<int64_t>(from[k].position));
            int64_t gone = std::abs(static_cast<int64_t>(views[k].position) - from[k].position);
            if (8 * gone < way) return false;
        }
        return true;
    };
    Views views;
    // Only a failure ends the step here. After a time-out the stop is still sent, and the checks
    // below decide whether it caught the axes under way.
    if (watch(3000, true, under_way, views, detail) == Watch::failed) return false;
    if (!multi("MultiAx_Stop", stop_all, nullptr, true, detail)) return false;
    auto at_rest = [](const Views& v) {
        return std::none_of(v.begin(), v.end(), [](const AxisView& a) { return a.run(); });
    };
    // Leaves in views the positions at which the axes came to rest, to be compared with the later
    // reading.
    if (watch(3000, true, at_rest, views, detail) != Watch::done) return false;
    // Still where they stopped a moment later.
    sleep_ms(options_.quick ? 50 : 200);
    Views later;
    if (!monitor(later, detail)) return false;
    for (size_t k = 0; k < later.size(); ++k) {
        if (later[k].position != views[k].position || later[k].run()) {
            detail = "axis " + std::to_string(later[k].axis) + " moves on after the stop";
            return false;
        }
        // Position 0 means that the axis arrived before the stop, and its old position that it
        // never left. In either case the stop proved nothing. Both are exact values, so real
        // drives are not judged by them.
        if (!real_drives() && (later[k].position == 0 || later[k].position == from[k].position)) {
            detail = "axis " + std::to_string(later[k].axis) + " was not stopped under way";
            return false;
        }
    }
    detail = "stopped under way at " + positions_text(later);
    return true;
}

// Exchanges of a table write: the opening, the pointer, a "T4" wherever the next address does
// not follow on, one "W4" per entry and the closing.
int table_write_exchanges(int32_t base, const int32_t* block) {
    // The three are the opening, the pointer and the closing. Parameters at 0x100 to 0x107 from
    // base 0 need one "T4" and eight "W4", 3 + 1 + 8 = 12. Point entries 0 to 3 follow on from
    // their base, so 3 + 4 = 7.
    int count = 3;
    int32_t pointer = base;
    for (int i = 0; i < 32; ++i) {
        // An unused slot sends nothing and leaves the pointer where it is.
        if (block[i] == -1) continue;
        if (pointer != base + block[i]) ++count;
        pointer = base + block[i] + 1;
        ++count;
    }
    return count;
}

bool Demo::tables(std::string& detail) {
    for (size_t k = 0; k < options_.axes.size(); ++k) {
        const int axis = options_.axes[k];
        int32_t param[64];
        int32_t point[64];
        // Each table has 32 numbers followed by their 32 values, slot i pairing with 32 + i. A
        // number of -1 marks a slot as unused.
        std::fill(param, param + 64, -1);
        std::fill(point, point + 64, -1);
        for (int i = 0; i < kParamWords; ++i) {
            param[i] = kParamBase + i;
            // Distinct per axis and entry, negative ones among them.
            param[32 + i] = (i % 2 ? -1 : 1) * (0x10000 * (axis + 1) + 0x101 * i + 7);
        }
        const int32_t point_values[kPointEntries] = {4321 + axis, 900, 17, -5};
        for (int i = 0; i < kPointEntries; ++i) {
            point[i] = i;
            point[32 + i] = point_values[i];
        }
        if (real_drives()) {
            // Real drives get their own words back: the calls run, no setting changes.
            if (!command(
                    axis, "read_param", 1 + kParamWords, [&] { return read_param(axis, param); },
                    detail) ||
                !command(
                    axis, "read_point", 1 + kPointEntries,
                    [&] { return read_point(axis, kPoint, point); }, detail))
                return false;
        }
        int32_t param_back[64];
        int32_t point_back[64];
        std::copy(param, param + 64, param_back);
        std::copy(point, point + 64, point_back);
        // The copies still hold the expected values at this point. Overwriting them makes a read
        // that leaves an entry untouched fail the comparison instead of passing it.
        for (int i = 32; i < 64; ++i) param_back[i] = point_back[i] = 0x5A5A5A5A;

        // Each table is written and then read back, and the chain stops at the first call that
        // fails, with detail naming it.
        if (!command(
                axis, "write_param", table_write_exchanges(0, param),
                [&] { return write_param(axis, param); }, detail) ||
            !command(
                axis, "read_param", 1 + kParamWords, [&] { return read_param(axis, param_back); },
                detail) ||
            !command(
                axis, "write_point", table_write_exchanges(1024, point),
                [&] { return write_point(axis, kPoint, point); }, detail) ||
            !command(
                axis, "read_point", 1 + kPointEntries,
                [&] { return read_point(axis, kPoint, point_back); }, detail))
            return false;
        for (int i = 0; i < 32; ++i) {
            if (param[i] != -1 && param_back[32 + i] != param[32 + i]) {
                detail = "axis " + std::to_string(axis) + ": parameter " +
                         std::to_string(param[i]) + " reads back " +
                         std::to_string(param_back[32 + i]) + ", written " +
                         std::to_string(param[32 + i]);
                return false;
            }
            if (point[i] != -1 && point_back[32 + i] != point[32 + i]) {
                detail = "axis " + std::to_string(axis) + ": point " + std::to_string(kPoint) +
                         " entry " + std::to_string(point[i]) + " reads back " +
                         std::to_string(point_back[32 + i]) + ", written " +
                         std::to_string(point[32 + i]);
                return false;
            }
        }
    }
    detail = std::to_string(kParamWords) + " parameter words and " + std::to_string(kPointEntries) +
             " entries of point " + std::to_string(kPoint) + " per axis read back as written";
    return true;
}

bool Demo::round_trip(std::string& detail) {
    const int axis = options_.axes.front();
    // As many as fit in a short while, so that a slow line keeps the demo short too.
    const int most = options_.quick ? 30 : 200;
    const double budget_ms = options_.quick ? 300 : 1500;
    std::vector<double> times;
    auto start = Clock::now();
    // At least 5 queries, however slow the line, then more until the time or the number is used
    // up. With a budget of 1500 ms, answers of 100 ms give about 15 queries, and answers of 400 ms
    // still give 5.
    for (int i = 0; i < most && (i < 5 || ms_since(start) < budget_ms); ++i) {
        auto sent = Clock::now();
        if (!command(
                axis, "check_status", 1, [axis] { return check_status(axis); }, detail))
            return false;
        times.push_back(ms_since(sent));
    }
    // Taken before sorting, so that the rate in the summary covers the queries only.
    rtt_total_ms_ = ms_since(start);
    std::sort(times.begin(), times.end());
    const int count = static_cast<int>(times.size());
    rtt_count_ = count;
    rtt_min_ = times.front();
    // With an even count this is the upper of the two middle values: of 200 samples, index 100.
    rtt_median_ = times[times.size() / 2];
    rtt_max_ = times.back();
    char text[128];
    std::snprintf(text, sizeof text,
                  "%d status queries to axis %d: min %.2f ms, median %.2f ms, max %.2f ms", count,
                  axis, rtt_min_, rtt_median_, rtt_max_);
    detail = text;
    return true;
}

bool Demo::servo_off(std::string& detail) {
    for (int axis : options_.axes) {
        if (!command(
                axis, "set_soff", 1, [axis] { return set_soff(axis); }, detail))
            return false;
    }
    Views views;
    auto all_off = [](const Views& v) {
        return std::none_of(v.begin(), v.end(), [](const AxisView& a) { return a.servo(); });
    };
    // Servo is not demanded here, as its going off is the goal. An alarm still fails the step.
    if (watch(2000, false, all_off, views, detail) != Watch::done) return false;
    detail = "servo off for axes " + velk::tools::axis_list_text(options_.axes);
    return true;
}

// --- running them ---

bool Demo::run_step(int index, bool (Demo::*body)(std::string&)) {
    // Set before the body runs, so that the watchdog names the step that is hanging and not the
    // one before.
    step_ = index;
    std::printf("\n[%d/%d] %s\n", index + 1, kSteps, kStepNames[index]);
    // Flushed so that the heading is visible while the step runs, also when stdout is a file or a
    // pipe.
    std::fflush(stdout);
    StepOutcome& outcome = outcomes_[static_cast<size_t>(index)];
    auto start = Clock::now();
    bool ok = (this->*body)(outcome.detail);
    outcome.ms = ms_since(start);
    outcome.kind = ok ? StepOutcome::Kind::passed : StepOutcome::Kind::failed;
    std::printf("    %s  %s\n", ok ? "PASS" : "FAIL", outcome.detail.c_str());
    std::fflush(stdout);
    if (!ok) {
        std::fprintf(stderr, "\nvelkcom-demo: step \"%s\" failed: %s\n", kStepNames[index],
                     outcome.detail.c_str());
        print_link_errors(stderr);
        std::fflush(stderr);
    }
    return ok;
}

void Demo::safety_stop() {
    // A stop makes sense only once motion was commanded and while the link can carry it. Its
    // result is not looked at, since the demo is already ending in failure.
    if (!motion_started_ || get_velk_state() != LINK_READY) return;
    std::printf("    stopping every axis\n");
    exchanges_ += options_.axes.size() + 1;
    MultiAx_Stop(list_.data());
}

void Demo::print_summary() const {
    std::printf("\nSummary\n");
    std::printf("  line         %s%s, axes %s, baud code %d (%d baud)\n", port_.c_str(),
                real_drives() ? "" : " (simulated drives)",
                velk::tools::axis_list_text(options_.axes).c_str(), options_.baud_code,
                velk_baud_rate(options_.baud_code));
    if (link_up_ms_ > 0)
        std::printf("  link-up      %.0f ms (states %s)\n", link_up_ms_, link_states_.c_str());
    if (ready_at_ != Clock::time_point{}) {
        double seconds = ms_since(ready_at_) / 1000;
        std::printf("  exchanges    %llu in %.2f s since link-up (%.0f per second on average)\n",
                    static_cast<unsigned long long>(exchanges_), seconds,
                    seconds > 0 ? static_cast<double>(exchanges_) / seconds : 0.0);
#if VELK_HAVE_SIMULATOR
        if (bus_)
            std::printf("               the simulated bus received %llu requests\n",
                        static_cast<unsigned long long>(bus_->frame_count()));
#endif
    }
    // The count is set only after a round_trip whose queries all succeeded, so the division by the
    // total time has samples behind it. 200 queries in 1000 ms give 200 exchanges per second.
    if (rtt_count_ > 0)
        std::printf(
            "  round trip   min %.2f ms, median %.2f ms, max %.2f ms over %d queries "
            "(%.0f exchanges per second back to back)\n",
            rtt_min_, rtt_median_, rtt_max_, rtt_count_, rtt_count_ * 1000.0 / rtt_total_ms_);
    std::printf("  steps\n");
    int passed = 0;
    for (int i = 0; i < kSteps; ++i) {
        const StepOutcome& o = outcomes_[static_cast<size_t>(i)];
        const char* mark = o.kind == StepOutcome::Kind::passed   ? "PASS"
                           : o.kind == StepOutcome::Kind::failed ? "FAIL"
                                                                 : "----";
        if (o.kind == StepOutcome::Kind::not_run) {
            std::printf("    %s  %-26s not run\n", mark, kStepNames[i]);
        } else {
            std::printf("    %s  %-26s %7.0f ms  %s\n", mark, kStepNames[i], o.ms,
                        o.detail.c_str());
        }
        if (o.kind == StepOutcome::Kind::passed) ++passed;
    }
    // A skipped step counts against the result just as a failed one does: PASS needs all of them.
    std::printf("  result       %s: %d of %d steps passed, %.1f s in all\n",
                passed == kSteps ? "PASS" : "FAIL", passed, kSteps, ms_since(began_) / 1000);
}

int Demo::run() {
    // Covers the whole run, closing the library and the bus included, and is joined when run
    // returns, while the members it refers to still exist. It gets an empty axis list for
    // simulated drives, which need no last stop.
    Watchdog watchdog(step_, options_.limit_s * 1000,
                      real_drives() ? options_.axes : std::vector<int>{});
    if (real_drives()) port_ = options_.port;
    std::printf("velkcom-demo: %s\n", real_drives() ? "real drives" : "simulated drives");

    bool (Demo::*const bodies[kSteps])(std::string&) = {
        &Demo::link_up,  &Demo::servo_on, &Demo::home,   &Demo::set_speeds, &Demo::move_together,
        &Demo::move_one, &Demo::stop,     &Demo::tables, &Demo::round_trip, &Demo::servo_off,
    };
    bool ok = true;
    // Ends at the first failure, since later steps rely on the state earlier ones leave. Their
    // outcomes stay not_run.
    for (int i = 0; i < kSteps && ok; ++i) ok = run_step(i, bodies[i]);
    // Has to come before close_velk, as the stop needs a link that is still ready.
    if (!ok) safety_stop();
    print_summary();
    std::fflush(stdout);
    // The library lets go of the port before the simulated bus behind it is stopped.
    close_velk();
#if VELK_HAVE_SIMULATOR
    if (bus_) bus_->stop();
#endif
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace demo

// Exit status 0 means that all steps passed or that help or the version was asked for, 1 that the
// demo failed, and 2 that the options were wrong.
int main(int argc, char** argv) {
    demo::Options options;
    std::string error;
    switch (demo::parse_options(argc, argv, options, error)) {
        case demo::ParseResult::help:
            std::fputs(demo::kUsage, stdout);
            return 0;
        case demo::ParseResult::version:
            std::printf("velkcom-demo %d.%d.%d\n", VELKCOM_VERSION_MAJOR, VELKCOM_VERSION_MINOR,
                        VELKCOM_VERSION_PATCH);
            return 0;
        case demo::ParseResult::bad:
            std::fprintf(stderr, "velkcom-demo: %s\n(see velkcom-demo --help)\n", error.c_str());
            return 2;
        case demo::ParseResult::run:
            break;
    }
    // Done before the demo starts, so that an interrupt is seen by the polling in the link-up and
    // in watch. The step then fails in the normal way and the axes get their stop.
    velk::host::catch_interrupts();

    const char* term = std::getenv("TERM");
    // Redrawing in place needs a terminal on stdout that is not a "dumb" one. An unset TERM does
    // not rule it out.
    bool terminal = velk::host::is_terminal(1) && !(term && std::strcmp(term, "dumb") == 0);
    demo::Demo demo(options, terminal);
    return demo.run();
}
