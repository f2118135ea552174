/*
 * Runs the velkctl commands, from checked arguments to a printed result and an exit status. A
 * handler first parses its arguments, throwing UsageError for a bad one, then brings the link up
 * through bring_up, and only then talks to the drive, so a mistyped command moves nothing.
 * Handlers return 0 on success and 1 when the link, the drive or an output fails. Motion that
 * velkctl watches is registered with the emergency stop between bring-up and the motion call, and
 * that order must stay. Results go out as text or as a JSON document, while errors go to stderr.
 * commands() ties names and options to handlers, and find_command searches that table.
 */
#include "commands.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "axis_status.h"
#include "cli.h"
#include "drive_errors.h"
#include "emergency_stop.h"
#include "frame_words.h"
#include "host.h"
#include "json.h"
#include "motion_gate.h"
#include "mqtt.h"
#include "progress.h"
#include "serve.h"
#include "table_file.h"
#include "velkcom.h"

namespace velkctl {

namespace {

using Clock = std::chrono::steady_clock;

// Fractional seconds on the steady clock, so setting the PC's time cannot shorten or stretch a
// time-out measured with it.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// An empty list becomes "none", which keeps messages such as "(axes none)" readable.
std::string join(const std::vector<int>& axes) {
    return axes.empty() ? "none" : velk::tools::axis_list_text(axes);
}

// Both bounds are inclusive, so equal bounds demand an exact count. With 1 and 2, as for home, no
// argument is "missing" and three are "too many".
void expect_args(const Invocation& inv, size_t low, size_t high, const char* synopsis) {
    if (inv.args.size() < low || inv.args.size() > high)
        throw UsageError(std::string(inv.args.size() < low ? "missing" : "too many") +
                         " arguments; usage: velkctl " + synopsis);
}

// The axes to list when the link comes up: --axes, else the simulated drives, else the axes
// the command names (none: probe all sixteen). Named axes outside --axes are refused.
std::vector<int> link_axes(const Context& c, const std::vector<int>& named) {
    const LinkOptions& o = c.link.options();
    // With neither --axes nor --sim nothing is refused here; bring_up then checks the named axes
    // against what the link really serves.
    for (int axis : named) {
        if (o.axes_given && std::find(o.axes.begin(), o.axes.end(), axis) == o.axes.end())
            throw UsageError("axis " + std::to_string(axis) + " is not among --axes " +
                             join(o.axes));
        // Simulated drives are numbered from 0, so --sim 3 accepts axes 0 to 2 and refuses 3.
        if (o.sim_drives > 0 && axis >= o.sim_drives)
            throw UsageError("axis " + std::to_string(axis) +
                             " is not on the simulated bus (--sim " + std::to_string(o.sim_drives) +
                             ": axes 0 to " + std::to_string(o.sim_drives - 1) + ")");
    }
    // --axes wins over the full simulated list: --sim 4 --axes 1 lists axis 1 alone.
    if (o.axes_given) return o.axes;
    if (o.sim_drives > 0) {
        std::vector<int> all;
        for (int axis = 0; axis < o.sim_drives; ++axis) all.push_back(axis);
        return all;
    }
    return named;
}

// Brings the link up; every named axis must then be on it.
bool bring_up(Context& c, const std::vector<int>& named, bool verbose = false) {
    // This can throw UsageError, so a conflict between the named axes and the options is found
    // before the link is touched.
    const std::vector<int> axes = link_axes(c, named);
    // A probe of sixteen axes, most of them silent, takes seconds: say why it takes them.
    if (axes.empty() && !c.link.from_ini() && !verbose)
        std::fprintf(stderr,
                     "velkctl: no axis named: probing all sixteen, which takes a few seconds "
                     "(name the axes, or give --axes, to be quicker)\n");
    if (!c.link.up(axes, verbose)) return false;
    // The axes are read back from the link because a probe or the INI file can yield a different
    // set from the one asked for.
    std::vector<int> served = c.link.axes();
    for (int axis : named) {
        if (std::find(served.begin(), served.end(), axis) == served.end()) {
            std::fprintf(stderr, "velkctl: axis %d is not on the link (axes %s)\n", axis,
                         join(served).c_str());
            return false;
        }
    }
    return true;
}

// --- status ---

const char kStatusHeading[] = "axis  status word  run  in-pos  servo  alarm  origin   position";

// The column widths here match kStatusHeading, so a change to one needs the same change in the
// other.
std::string status_line(const AxisStatus& s) {
    char line[160];
    // Without an answer the word still holds its default 0, which would print as a drive with
    // every bit off, so such an axis gets a row of its own.
    if (s.answer == AxisStatus::Answer::none) {
        std::snprintf(line, sizeof line, "%4d  no answer", s.axis);
        return line;
    }
    // A clear bit shows as a dash. The word 0x06000010, for example, has bits 26, 25 and 4 set and
    // shows run, servo and in-pos.
    auto bit = [&s](uint32_t mask, const char* name) { return s.word & mask ? name : "-"; };
    // The question mark stays when no position was obtained, so an unknown position cannot be
    // taken for position 0.
    char position[32] = "?";
    if (s.have_position) std::snprintf(position, sizeof position, "%d", s.position);
    std::snprintf(line, sizeof line, "%4d  0x%08X   %3s  %6s  %5s  %5s  %6s  %9s", s.axis,
                  static_cast<unsigned>(s.word), bit(kRun, "run"), bit(kInPosition, "in-pos"),
                  bit(kServo, "servo"), bit(kAlarm, "ALARM"), bit(kOrigin, "origin"), position);
    std::string text = line;
    // The error text is appended to the string rather than formatted into the fixed buffer, so its
    // length is not bound by the buffer's 160 bytes.
    if (s.answer == AxisStatus::Answer::refused) text += "  refused: " + drive_error_text(s.code);
    return text;
}

int cmd_status(Context& c, const Invocation& inv) {
    std::vector<int> named;
    for (const std::string& arg : inv.args) {
        int axis = axis_arg(arg);
        // The parsed numbers are compared, not the texts, so two spellings of the same axis count
        // as a repeat.
        if (std::find(named.begin(), named.end(), axis) != named.end())
            throw UsageError("axis " + arg + " given twice");
        named.push_back(axis);
    }
    bool watch = inv.has("--watch");
    if (!watch && (inv.has("--count") || inv.has("--interval")))
        throw UsageError("--count and --interval go with --watch");
    // A count of 0 means no limit inside this function. The user cannot enter it, since the
    // accepted range starts at 1.
    int64_t count =
        inv.has("--count") ? number_arg(inv.options.at("--count"), "count", 1, 1000000) : 0;
    int64_t interval = inv.has("--interval")
                           ? number_arg(inv.options.at("--interval"), "interval", 20, 60000)
                           : 200;
    if (!bring_up(c, named)) return 1;
    // Named axes are shown in the order they were given; with none named, the link's own list is
    // used.
    std::vector<int> axes = named.empty() ? c.link.axes() : named;
    if (axes.empty()) {
        std::fprintf(stderr, "velkctl: no axis on the link\n");
        return 1;
    }

    auto start = Clock::now();
    // Number of lines the last update printed, which is how far the cursor must go back up. It is
    // 0 on the first pass, when there is nothing to overwrite.
    int drawn = 0;
    // Never set back to true: one silent axis in one update makes the exit status 1, even if it
    // answers later. A refusal counts as an answer.
    bool all_answered = true;
    // Without --watch the condition always holds, and the break after printing ends the loop after
    // one pass.
    for (int64_t update = 0; !watch || count == 0 || update < count; ++update) {
        // Each update is a complete document on its own line, flushed at once so that a program
        // reading through a pipe gets it without delay.
        if (c.json) {
            Json j;
            j.begin_object();
            if (watch) j.field("time_s", seconds_since(start));
            j.begin_array("axes");
            for (int axis : axes) {
                AxisStatus s = query(axis);
                if (s.answer == AxisStatus::Answer::none) all_answered = false;
                status_json(j, s);
            }
            j.end_array().end_object();
            std::printf("%s\n", j.text().c_str());
            std::fflush(stdout);
        }
        std::vector<std::string> lines;
        if (watch) {
            char stamp[48];
            std::snprintf(stamp, sizeof stamp, "%.2f s", seconds_since(start));
            lines.push_back(stamp);
        }
        lines.push_back(kStatusHeading);
        bool answered = true;
        for (int axis : axes) {
            // With JSON the axes were already queried above, and this keeps them from being asked
            // a second time.
            if (c.json) break;
            AxisStatus s = query(axis);
            if (s.answer == AxisStatus::Answer::none) answered = false;
            lines.push_back(status_line(s));
        }
        all_answered = all_answered && answered;
        // On a terminal the view is redrawn in place; elsewhere it goes on line by line.
        if (!c.json) {
            // The escape sequence moves the cursor up to the start of the earlier view. Two axes
            // make four lines (time, heading, two rows), so it goes up 4.
            if (watch && c.terminal && drawn > 0) std::printf("\x1b[%dF", drawn);
            // On a watched terminal each line is erased before it is written, or the tail of a
            // longer old line would stay visible.
            for (const std::string& line : lines)
                std::printf("%s%s\n", watch && c.terminal ? "\x1b[2K" : "", line.c_str());
            std::fflush(stdout);
            drawn = static_cast<int>(lines.size());
        }
        if (!watch || velk::host::interrupted()) break;
        // Tested before the pause, so the last update is not followed by a useless wait: --count 3
        // pauses twice.
        if (count != 0 && update + 1 >= count) break;
        // The interval starts once the update is printed, so the time from one update to the next
        // is the interval plus the time the queries take.
        auto until = Clock::now() + std::chrono::milliseconds(interval);
        // Sleeping in slices of 10 ms lets an interrupt end even a 60 s interval almost at once.
        while (Clock::now() < until && !velk::host::interrupted())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (velk::host::interrupted()) break;
    }
    if (!all_answered) {
        std::fprintf(stderr, "velkctl: not every axis answered\n  %s\n", link_report().c_str());
        return 1;
    }
    return 0;
}

// --- motion ---

struct WaitGoal {
    // When set, the wait also demands the origin bit before it ends, and a clear origin bit counts
    // as a sign that homing has begun.
    bool homing = false;
    // Says whether target holds a value the position may be compared with.
    bool target_known = false;
    int32_t target = 0;
};

int32_t read_position(int axis) {
    int32_t position = 0;
    read_svmem(axis, kMonitorAddress, &position);
    return position;
}

// The start of a motion or control command's JSON document: the axis and the library call.
Json command_json(int axis, const char* call) {
    // The object is left open so that the caller can add its own fields; report() closes it.
    Json j;
    j.begin_object().field("axis", axis).field("command", call);
    return j;
}

// Prints what a command did: its line of text, or its JSON document (closed here).
void report(const Context& c, Json& document, const std::string& text) {
    // Closing changes the document passed in, so this must come after its last field and happen
    // only once per document.
    if (c.json)
        std::printf("%s\n", document.end_object().text().c_str());
    else
        std::printf("%s\n", text.c_str());
}

// Stops the axis until the drive confirms it; says so on stderr when it cannot.
bool stop_confirmed(int axis) {
    // The stop gets 3000 ms to be confirmed. Failure is reported here, so callers only have to
    // choose their exit status.
    std::string why;
    if (stop_until_standing(library_line(), axis, std::chrono::milliseconds(3000), &why))
        return true;
    std::fprintf(stderr, "velkctl: axis %d: the stop was not confirmed (%s); it may still move\n",
                 axis, why.c_str());
    return false;
}

// Waits until the axis is in position (and at its origin when homing). A drive may take a
// moment to start, so the axis counts only once it was seen running (or away from its
// origin), or when it stands at its target. On a time-out, an interrupt, a hang-up or a drive
// that stops answering it is stopped. `done` is the command's JSON document so far, which the
// wait completes.
int wait_for(const Context& c, int axis, const WaitGoal& goal, int64_t timeout_s, Json done) {
    // The loop queries the drive about every 20 ms and leaves through one success path or one of
    // three failure paths, each of which stops the axis first. The document arrives by value and
    // is printed only on success, so a failed wait writes no JSON.
    auto start = Clock::now();
    // Guards against a stale in-position bit. An axis resting at 0 and sent to 5000 may still
    // report in-position at 0 on the first poll; without this flag the wait would end there,
    // before the move began.
    bool started = false;
    // The progress line is cleared before any message is printed, so the two do not share a line.
    Progress progress(c.progress, "axis " + std::to_string(axis) + " moving");
    for (;;) {
        AxisStatus s = query(axis);
        if (s.have_position)
            progress.set_text("axis " + std::to_string(axis) + " at " + std::to_string(s.position) +
                              (goal.target_known && !goal.homing
                                   ? ", target " + std::to_string(goal.target)
                                   : std::string()));
        // A refusal ends the wait just as silence does, because without a clean answer the status
        // bits cannot be relied on to show where the motion stands.
        if (s.answer != AxisStatus::Answer::clean) {
            progress.clear();
            std::fprintf(stderr, "velkctl: axis %d %s while waiting\n  %s\n", axis,
                         s.answer == AxisStatus::Answer::none ? "does not answer"
                                                              : "refused the status query",
                         link_report().c_str());
            stop_confirmed(axis);
            return 1;
        }
        if (s.word & kAlarm) {
            progress.clear();
            std::fprintf(stderr, "velkctl: axis %d went into alarm\n", axis);
            stop_confirmed(axis);
            return 1;
        }
        bool running = s.word & kRun;
        // The comparison with the target also covers motion that no poll saw running: a move to
        // where the axis already stands, or one so short that it began and ended between two
        // polls.
        if (running || (goal.homing && !(s.word & kOrigin)) ||
            (goal.target_known && s.have_position && s.position == goal.target))
            started = true;
        // The flag remembers earlier polls, while the other conditions must all hold in this one
        // status. A pause in running without the in-position bit therefore does not end the wait.
        if (started && !running && (s.word & kInPosition) && (!goal.homing || (s.word & kOrigin))) {
            // Taken once, so the text and the JSON document carry the same time.
            const double seconds = seconds_since(start);
            progress.clear();
            char text[96];
            std::snprintf(text, sizeof text, "axis %d %s at %d after %.2f s", axis,
                          goal.homing ? "at its origin" : "in position", s.position, seconds);
            done.field("position", static_cast<int64_t>(s.position))
                .field(goal.homing ? "at_origin" : "in_position", true)
                .field("seconds", seconds);
            report(c, done, text);
            return 0;
        }
        // Tested after success, so an axis found in position on the very poll that passes the
        // limit still counts as arrived.
        bool late = seconds_since(start) > static_cast<double>(timeout_s);
        if (late || velk::host::interrupted()) {
            progress.clear();
            // The stop comes before the message, whose position is read afresh, so the figure
            // tells where the axis came to rest rather than where it was at the time-out.
            stop_confirmed(axis);
            std::fprintf(stderr, "velkctl: axis %d %s; stopped at %d\n", axis,
                         late ? ("not there within " + std::to_string(timeout_s) + " s").c_str()
                              : "interrupted",
                         read_position(axis));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A command that waits for its motion stops it however velkctl ends, a crash included.
void watch_motion(const Invocation& inv, int axis) {
    // Without --wait the motion is meant to go on after velkctl exits, so nothing may be
    // registered that would stop it.
    if (!inv.has("--wait")) return;
    // Callers run this before they send the motion command. Done afterwards, there would be a
    // moment in which the axis moves and an ending velkctl would not stop it.
    emergency_stop::install();
    emergency_stop::mark_moving(axis);
}

int64_t wait_timeout(const Invocation& inv) {
    // Handlers call this before bringing the link up, so a misplaced or out-of-range --timeout is
    // refused while the axis is still untouched. The default is 30 s, the range 1 to 3600.
    if (inv.has("--timeout") && !inv.has("--wait")) throw UsageError("--timeout goes with --wait");
    return inv.has("--timeout") ? number_arg(inv.options.at("--timeout"), "time-out", 1, 3600) : 30;
}

int cmd_move(Context& c, const Invocation& inv) {
    expect_args(inv, 2, 2, "move AXIS POSITION [--wait] [--timeout S]");
    int axis = axis_arg(inv.args[0]);
    // Values above the signed range are taken as two's complement, so 0xFFFFFFFF is the position
    // -1.
    int32_t position = word_arg(inv.args[1], "position");
    int64_t timeout = wait_timeout(inv);
    if (!bring_up(c, {axis})) return 1;
    watch_motion(inv, axis);
    if (!call("move_abs", axis, [&] { return move_abs(axis, position); })) return 1;
    Json done = command_json(axis, "move_abs");
    done.field("target", static_cast<int64_t>(position));
    // The goal's fields are, in order, homing, target_known and target. Without --wait the command
    // returns as soon as the move call has succeeded, with the axis possibly still moving.
    if (inv.has("--wait")) return wait_for(c, axis, {false, true, position}, timeout, done);
    report(c, done, "axis " + std::to_string(axis) + " moving to " + std::to_string(position));
    return 0;
}

int cmd_inc(Context& c, const Invocation& inv) {
    expect_args(inv, 2, 2, "inc AXIS DELTA [--wait] [--timeout S]");
    int axis = axis_arg(inv.args[0]);
    int32_t delta = word_arg(inv.args[1], "increment");
    int64_t timeout = wait_timeout(inv);
    if (!bring_up(c, {axis})) return 1;
    // Must be read before the move is sent: the target is counted from the starting point, and a
    // later reading could catch the axis already under way.
    int32_t from = read_position(axis);
    watch_motion(inv, axis);
    if (!call("move_inc", axis, [&] { return move_inc(axis, delta); })) return 1;
    // The sum is made unsigned because signed overflow is undefined in C++. It wraps as a 32-bit
    // word does: from 2147483647 an increment of 1 gives -2147483648.
    auto target = static_cast<int32_t>(static_cast<uint32_t>(from) + static_cast<uint32_t>(delta));
    Json done = command_json(axis, "move_inc");
    done.field("increment", static_cast<int64_t>(delta));
    if (inv.has("--wait")) return wait_for(c, axis, {false, true, target}, timeout, done);
    report(c, done, "axis " + std::to_string(axis) + " moving by " + std::to_string(delta));
    return 0;
}

int cmd_home(Context& c, const Invocation& inv) {
    expect_args(inv, 1, 2, "home AXIS [MODE] [--wait] [--timeout S]");
    int axis = axis_arg(inv.args[0]);
    // Mode 0 is used when none is given.
    auto mode = static_cast<int32_t>(
        inv.args.size() > 1 ? number_arg(inv.args[1], "homing mode", 0, 255) : 0);
    int64_t timeout = wait_timeout(inv);
    if (!bring_up(c, {axis})) return 1;
    watch_motion(inv, axis);
    if (!call("move_org", axis, [&] { return move_org(axis, mode); })) return 1;
    Json done = command_json(axis, "move_org");
    done.field("mode", static_cast<int64_t>(mode));
    // Homing ends at the origin, which is position 0.
    if (inv.has("--wait")) return wait_for(c, axis, {true, true, 0}, timeout, done);
    report(c, done, "axis " + std::to_string(axis) + " homing (mode " + std::to_string(mode) + ")");
    return 0;
}

// A jog runs while velkctl does: until Ctrl-C, SIGTERM or a hang-up (or for --for S), then
// the axis is stopped and the stop confirmed. A drive that stops answering is stopped too.
int cmd_jog(Context& c, const Invocation& inv) {
    expect_args(inv, 2, 2, "jog AXIS SPEED [--for S]");
    int axis = axis_arg(inv.args[0]);
    int32_t speed = word_arg(inv.args[1], "speed");
    // 0 stands for no time limit; a limit given by the user is from 1 second to 86400, which is
    // one day.
    int64_t seconds = inv.has("--for") ? number_arg(inv.options.at("--for"), "time", 1, 86400) : 0;
    if (speed == 0 && seconds > 0) throw UsageError("--for goes with a speed other than 0");
    if (!bring_up(c, {axis})) return 1;
    Json done = command_json(axis, "move_jog");
    done.field("speed", static_cast<int64_t>(speed));
    // Speed 0 ends a jog that is already running, so this path sends a single call and neither
    // registers the axis nor waits.
    if (speed == 0) {
        if (!call("move_jog", axis, [&] { return move_jog(axis, speed); })) return 1;
        report(c, done, "axis " + std::to_string(axis) + " jog ended");
        return 0;
    }
    // Covered from before the first frame: the drive may take a jog whose answer is lost.
    emergency_stop::install();
    emergency_stop::mark_moving(axis);
    // Even a failed call is followed by a stop, because failure here does not prove that the drive
    // ignored the jog.
    if (!call("move_jog", axis, [&] { return move_jog(axis, speed); })) {
        stop_confirmed(axis);
        return 1;
    }
    // With --json the one document comes once the jog is over.
    if (!c.json && seconds > 0)
        std::printf("axis %d jogging at %d for %lld s\n", axis, speed,
                    static_cast<long long>(seconds));
    else if (!c.json)
        std::printf("axis %d jogging at %d until Ctrl-C\n", axis, speed);
    // Pushes the message out before the long wait; otherwise it could sit in the buffer until the
    // jog is over when stdout is not a terminal.
    std::fflush(stdout);
    auto start = Clock::now();
    bool lost = false;
    // The time is tested between pauses of 100 ms, so a jog with --for can run slightly longer
    // than asked, by up to one pause and one status check.
    while (!velk::host::interrupted() &&
           (seconds == 0 || seconds_since(start) < static_cast<double>(seconds))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Any result other than 1 counts as a lost drive. The loop then ends early and goes
        // through the same stop as an ordinary end.
        if (check_status(axis) != 1) {
            std::fprintf(stderr, "velkctl: axis %d does not answer while jogging\n  %s\n", axis,
                         link_report().c_str());
            lost = true;
            break;
        }
    }
    // An unconfirmed stop ends the command here, before a final position could be printed for an
    // axis that may still be moving.
    if (!stop_confirmed(axis)) return 1;
    const int32_t position = read_position(axis);
    // After a lost drive, JSON output has no document, only the message on stderr. Text output
    // still tells where the axis stopped, and both return 1.
    if (lost && c.json) return 1;
    // The time is taken after the stop is confirmed, so it includes the braking and comes out
    // longer than the --for value.
    done.field("position", static_cast<int64_t>(position)).field("seconds", seconds_since(start));
    report(c, done, "axis " + std::to_string(axis) + " stopped at " + std::to_string(position));
    return lost ? 1 : 0;
}

// A command of one call to one axis, with nothing but the axis.
int single(Context& c, const Invocation& inv, const char* synopsis, const char* name,
           int32_t(VELKCOM_CALL* function)(int32_t), const char* done) {
    // The synopsis serves only the usage message. The library function comes in as a pointer whose
    // type includes VELKCOM_CALL, since its calling convention must match the library's.
    expect_args(inv, 1, 1, synopsis);
    int axis = axis_arg(inv.args[0]);
    if (!bring_up(c, {axis})) return 1;
    // The same name goes to call() and into the JSON document as the command, so it should be that
    // of the function passed in.
    if (!call(name, axis, [&] { return function(axis); })) return 1;
    Json document = command_json(axis, name);
    report(c, document, "axis " + std::to_string(axis) + " " + done);
    return 0;
}

int cmd_stop(Context& c, const Invocation& inv) {
    return single(c, inv, "stop AXIS", "follow_position", follow_position, "stopped");
}

int cmd_reset(Context& c, const Invocation& inv) {
    return single(c, inv, "reset AXIS", "reset_alarm", reset_alarm, "alarm reset");
}

int cmd_servo(Context& c, const Invocation& inv) {
    expect_args(inv, 2, 2, "servo AXIS on|off");
    const std::string& what = inv.args[1];
    // The match is exact and case-sensitive, so "ON" is refused before the link comes up.
    if (what != "on" && what != "off")
        throw UsageError("servo takes \"on\" or \"off\", not \"" + what + "\"");
    // single() insists on exactly one argument, so it gets an invocation holding the axis alone,
    // without the on or off.
    Invocation one{{inv.args[0]}, {}};
    return what == "on" ? single(c, one, "servo AXIS on", "set_son", set_son, "servo on")
                        : single(c, one, "servo AXIS off", "set_soff", set_soff, "servo off");
}

// --- memory and tables ---

int cmd_mem(Context& c, const Invocation& inv) {
    // Checked before the count, because the first argument decides how many are needed and must
    // exist before it is read.
    if (inv.args.empty() || (inv.args[0] != "read" && inv.args[0] != "write"))
        throw UsageError("usage: velkctl mem read AXIS ADDR | mem write AXIS ADDR VALUE");
    bool write = inv.args[0] == "write";
    // The count includes the word read or write itself: mem write 2 0x7400 5 has four arguments, a
    // read three.
    expect_args(inv, write ? 4 : 3, write ? 4 : 3,
                write ? "mem write AXIS ADDR VALUE" : "mem read AXIS ADDR");
    int axis = axis_arg(inv.args[1]);
    // Held as a signed word, so an address from 0x80000000 up is negative in the JSON document,
    // while the text output shows it in hex as unsigned.
    int32_t address = word_arg(inv.args[2], "address");
    // One variable serves both directions: it is the source of a write and the destination of a
    // read, where the 0 is only a starting value.
    int32_t value = write ? word_arg(inv.args[3], "value") : 0;
    if (!bring_up(c, {axis})) return 1;
    if (write) {
        if (!call("write_svmem", axis, [&] { return write_svmem(axis, address, &value); }))
            return 1;
        if (c.json)
            std::printf("%s\n", Json()
                                    .begin_object()
                                    .field("axis", axis)
                                    .field("address", address)
                                    .field("value", value)
                                    .field("written", true)
                                    .end_object()
                                    .text()
                                    .c_str());
        else
            std::printf("axis %d word 0x%04X written: %d (0x%08X)\n", axis,
                        static_cast<unsigned>(address), value, static_cast<unsigned>(value));
        return 0;
    }
    if (!call("read_svmem", axis, [&] { return read_svmem(axis, address, &value); })) return 1;
    if (c.json)
        std::printf("%s\n", Json()
                                .begin_object()
                                .field("axis", axis)
                                .field("address", address)
                                .field("value", value)
                                .end_object()
                                .text()
                                .c_str());
    else
        std::printf("axis %d word 0x%04X: %d (0x%08X)\n", axis, static_cast<unsigned>(address),
                    value, static_cast<unsigned>(value));
    return 0;
}

// A table transfer under a line of progress, which is gone before call() says why it failed.
bool table_call(const Context& c, const std::string& doing, const char* name, int axis,
                const std::function<int32_t()>& body) {
    // The progress line lives inside the lambda, so its destructor runs as the body returns. Built
    // outside, it would still be on screen while call() reports the failure.
    return call(name, axis, [&] {
        Progress progress(c.progress, doing);
        return body();
    });
}

// param and point share everything but the point number and the address base.
int table_command(Context& c, const Invocation& inv, bool point) {
    const char* usage = point ? "point read AXIS N FILE [--addr LIST] | point write AXIS N FILE"
                              : "param read AXIS FILE [--addr LIST] | param write AXIS FILE";
    if (inv.args.empty() || (inv.args[0] != "read" && inv.args[0] != "write"))
        throw UsageError(std::string("usage: velkctl ") + usage);
    bool write = inv.args[0] == "write";
    // The count includes read or write. A point takes its number as one more argument, which moves
    // FILE from the third place to the fourth; FILE is the last in both forms.
    size_t needed = point ? 4 : 3;
    if (inv.args.size() != needed) throw UsageError(std::string("usage: velkctl ") + usage);
    // Refused rather than ignored, so that nobody believes the list limited what a write changes.
    if (write && inv.has("--addr"))
        throw UsageError("--addr goes with read; a write takes its addresses from the file");
    int axis = axis_arg(inv.args[1]);
    auto number = static_cast<int32_t>(point ? number_arg(inv.args[2], "point", 0, 255) : 0);
    const std::string& file = inv.args[needed - 1];
    const int32_t max_address = max_table_address(point);
    const std::string what = point ? "point " + std::to_string(number) : "the parameter table";

    // One buffer of 64 words carries the whole transfer. The values of a read are found in its
    // second half, from word 32 on, in the order of the entries.
    int32_t block[64];
    if (write) {
        if (file == "-") throw UsageError("a table to write comes from a file, not \"-\"");
        // The file is read and checked before the link comes up, so a malformed one never leads to
        // a partly meant write.
        std::vector<TableEntry> entries = read_table_file(file, max_address);
        fill_block(entries, block);
        if (!bring_up(c, {axis})) return 1;
        const std::string doing = "writing " + what + " of axis " + std::to_string(axis);
        bool ok = point ? table_call(c, doing, "write_point", axis,
                                     [&] { return write_point(axis, number, block); })
                        : table_call(c, doing, "write_param", axis,
                                     [&] { return write_param(axis, block); });
        if (!ok) return 1;
        std::printf("axis %d: %zu %s of %s written from %s\n", axis, entries.size(),
                    entries.size() == 1 ? "entry" : "entries", what.c_str(), file.c_str());
        return 0;
    }

    std::vector<int64_t> addresses;
    if (inv.has("--addr")) {
        std::string why;
        // Addresses beyond the table's highest, or more of them than one transfer holds, are
        // refused with the parser's own reason.
        if (!parse_number_list(inv.options.at("--addr"), 0, max_address, kTableEntries, addresses,
                               &why))
            throw UsageError("bad --addr list \"" + inv.options.at("--addr") + "\": " + why +
                             " (at most " + std::to_string(kTableEntries) +
                             " distinct addresses, e.g. 0-31 or 0x100,0x102)");
    } else {
        for (int64_t a = 0; a < static_cast<int64_t>(kTableEntries); ++a) addresses.push_back(a);
    }
    std::vector<TableEntry> entries;
    // The zeros only fill the places of the values, which are set from the block once the read has
    // succeeded.
    for (int64_t a : addresses) entries.push_back({static_cast<int32_t>(a), 0});
    fill_block(entries, block);
    // With --json the document goes to stdout; a FILE other than "-" is written as well.
    std::unique_ptr<OutputFile> out;
    // Set up before the drive is asked and committed only after the read, so a failed link or
    // transfer returns without a commit. It stays null only for --json with "-", where the
    // document itself takes stdout.
    if (!(c.json && file == "-")) out = std::make_unique<OutputFile>(file);
    if (!bring_up(c, {axis})) return 1;
    const std::string doing = "reading " + what + " of axis " + std::to_string(axis);
    bool ok =
        point ? table_call(c, doing, "read_point", axis,
                           [&] { return read_point(axis, number, block); })
              : table_call(c, doing, "read_param", axis, [&] { return read_param(axis, block); });
    if (!ok) return 1;
    // Entry i has its value in word 32 + i whatever its address: for --addr 0x100,0x102 the values
    // come from words 32 and 33.
    for (size_t i = 0; i < entries.size(); ++i) entries[i].value = block[32 + i];
    std::string error;
    // The file is written before the document is printed, so JSON on stdout also means that any
    // requested file was committed.
    if (out &&
        !out->commit(format_table(entries, what + " of axis " + std::to_string(axis)), error)) {
        std::fprintf(stderr, "velkctl: %s\n", error.c_str());
        return 1;
    }
    // Text output to "-" gets no closing summary, which would otherwise end up among the table's
    // own lines on stdout.
    if (c.json) {
        Json j;
        j.begin_object().field("axis", axis).field("table", point ? "point" : "param");
        if (point) j.field("point", number);
        j.begin_array("entries");
        for (const TableEntry& e : entries)
            j.begin_object().field("address", e.address).field("value", e.value).end_object();
        j.end_array().end_object();
        std::printf("%s\n", j.text().c_str());
    } else if (file != "-")
        std::printf("axis %d: %zu %s of %s read into %s\n", axis, entries.size(),
                    entries.size() == 1 ? "entry" : "entries", what.c_str(), file.c_str());
    return 0;
}

int cmd_param(Context& c, const Invocation& inv) {
    return table_command(c, inv, false);
}

int cmd_point(Context& c, const Invocation& inv) {
    return table_command(c, inv, true);
}

// --- the link itself ---

int cmd_up(Context& c, const Invocation& inv) {
    expect_args(inv, 0, 0, "up");
    // Worked out here only for the announcement below; bring_up works it out again for the link
    // itself.
    std::vector<int> axes = link_axes(c, {});
    // JSON mode skips the announcement, so stdout holds nothing but the one document.
    if (c.json) {
        if (!bring_up(c, {})) return 1;
        Json j;
        j.begin_object().field("port", c.link.port()).field("baud_code", get_current_baud());
        j.begin_array("axes");
        for (int axis : c.link.axes()) j.value(axis);
        j.end_array().field("ms", c.link.up_ms()).end_object();
        std::printf("%s\n", j.text().c_str());
        return 0;
    }
    // The INI case is tested first because an empty axis list would otherwise be announced as a
    // probe of all sixteen.
    if (c.link.from_ini())
        std::printf("bringing the link up from ZINTSIO.INI\n");
    else if (axes.empty())
        std::printf("bringing the link up, probing all sixteen axes\n");
    else
        std::printf("bringing the link up with axes %s\n", join(axes).c_str());
    // The verbose flag also silences bring_up's note about probing, which the line printed above
    // already covers.
    if (!bring_up(c, {}, true)) return 1;
    std::printf("ready in %.0f ms%s%s: baud code %d, axes %s\n", c.link.up_ms(),
                c.link.port().empty() ? "" : " on ", c.link.port().c_str(),
                static_cast<int>(get_current_baud()), join(c.link.axes()).c_str());
    return 0;
}

int cmd_scan(Context& c, const Invocation& inv) {
    expect_args(inv, 0, 0, "scan");
    if (c.link.from_ini()) throw UsageError("scan needs --port PATH or --sim N");
    if (c.link.options().axes_given)
        throw UsageError("scan probes all sixteen axes; leave out --axes");
    // Goes to the link directly with an empty list. Through bring_up, --sim 4 would turn into the
    // fixed list 0 to 3, and nothing would be probed.
    if (!c.link.up({}, false)) return 1;
    std::vector<int> found = c.link.axes();
    // Finding no drive is a failure with exit status 1, and under --json too it gives only the
    // message on stderr.
    if (found.empty()) {
        std::fprintf(stderr, "velkctl: no drive answered on %s (%.0f ms)\n", c.link.port().c_str(),
                     c.link.up_ms());
        return 1;
    }
    if (c.json) {
        Json j;
        j.begin_object().field("port", c.link.port()).begin_array("axes");
        for (int axis : found) j.value(axis);
        j.end_array().field("ms", c.link.up_ms()).end_object();
        std::printf("%s\n", j.text().c_str());
        return 0;
    }
    std::printf("%zu of 16 axes answer on %s: %s (%.0f ms)\n", found.size(), c.link.port().c_str(),
                join(found).c_str(), c.link.up_ms());
    return 0;
}

int cmd_frames(Context& c, const Invocation& inv) {
    expect_args(inv, 0, 1, "frames [AXIS]");
    std::vector<int> named;
    if (!inv.args.empty()) named.push_back(axis_arg(inv.args[0]));
    if (!bring_up(c, named)) return 1;
    bool ok = true;
    // Without an axis no further query is sent, so the frames shown are those left from bringing
    // the link up.
    if (!named.empty()) {
        int axis = named[0];
        ok = call("check_status", axis, [axis] { return check_status(axis); });
    }
    // Printed even when the query failed, since that is when the raw exchange is most useful; the
    // failure survives in the exit status.
    print_frames(c.json);
    return ok ? 0 : 1;
}

void print_frame(const char* label, const uint8_t* frame, bool answer) {
    std::printf("%-10s", label);
    // The caller zeroes its buffers before they are filled, so sixteen zero bytes mean that no
    // frame has passed in this direction.
    if (std::all_of(frame, frame + 16, [](uint8_t b) { return b == 0; })) {
        std::printf("(none yet)\n");
        return;
    }
    for (int i = 0; i < 16; ++i) std::printf(" %02X", frame[i]);
    std::printf("   %s\n", frame_text(frame).c_str());
    // Built with an explicit length because the frame is not a terminated string: an accepted
    // answer ends in a 0 byte, and other frames may hold none at all.
    std::string inner(reinterpret_cast<const char*>(frame), 16);
    // Only bytes 1 to 14 are compared with ENQ (0x05); the first and the last byte may be
    // anything.
    if (std::all_of(frame + 1, frame + 15, [](uint8_t b) { return b == 0x05; })) {
        std::printf("%-10s the all-ENQ frame\n", "");
    } else if (answer) {
        // The library keeps an accepted answer with a 0 in place of its ETX.
        std::printf("%-10s axis %c, data \"%s\", checksum %s%s\n", "", frame[2],
                    inner.substr(3, 10).c_str(), inner.substr(13, 2).c_str(),
                    frame[15] == 0 ? " (accepted)" : "");
    } else {
        // A sent frame has its axis at byte 1, one earlier than an answer, so its text is 11 bytes
        // (2 to 12) where an answer has 10 (3 to 12). The checksum is at bytes 13 and 14 in both.
        std::printf("%-10s axis %c, command \"%s\", checksum %s\n", "", frame[1],
                    inner.substr(2, 11).c_str(), inner.substr(13, 2).c_str());
    }
}

}  // namespace

void print_frames(bool json) {
    uint8_t rx[16] = {};
    uint8_t tx[16] = {};
    // The received frame is the first argument and the sent one the second, the reverse of the
    // order printed. Both are plain byte arrays, so the compiler would not notice a swap.
    get_trx_buf(rx, tx);
    if (json) {
        Json j;
        j.begin_object();
        frame_json(j, "sent", tx, false);
        frame_json(j, "received", rx, true);
        j.end_object();
        std::printf("%s\n", j.text().c_str());
        return;
    }
    print_frame("sent", tx, false);
    print_frame("received", rx, true);
}

// Each row gives the name, synopsis, help text, options without a value, options with a value and
// the handler. An option has to be in the right one of the two lists for its handler to find it as
// expected.
const std::vector<CommandInfo>& commands() {
    // Built on the first call and kept until the program ends, which is what keeps the pointers
    // handed out by find_command valid.
    static const std::vector<CommandInfo> table = {
        {"up",
         "up",
         "Bring the link up and report the time it took, the baud code and the axes.",
         {},
         {},
         cmd_up},
        {"scan",
         "scan",
         "Probe all sixteen axes and list those that answer (needs --port or --sim).",
         {},
         {},
         cmd_scan},
        {"status",
         "status [AXIS...] [--watch [--count N] [--interval MS]]",
         "Ask each axis (default: every axis on the link) for its status and show the status\n"
         "word, its bits and the position. --watch redraws it every MS milliseconds (200)\n"
         "until Ctrl-C, or N times.",
         {"--watch"},
         {"--count", "--interval"},
         cmd_status},
        {"move",
         "move AXIS POSITION [--wait] [--timeout S]",
         "Move the axis to an absolute position. --wait waits until it is in position, at most\n"
         "S seconds (30); then it is stopped.",
         {"--wait"},
         {"--timeout"},
         cmd_move},
        {"inc",
         "inc AXIS DELTA [--wait] [--timeout S]",
         "Move the axis by an increment; --wait as for move.",
         {"--wait"},
         {"--timeout"},
         cmd_inc},
        {"jog",
         "jog AXIS SPEED [--for S]",
         "Jog the axis at a signed speed while velkctl runs: until Ctrl-C, SIGTERM or a\n"
         "hang-up (or for S seconds), then it is stopped and the stop confirmed. A drive that\n"
         "stops answering is stopped too. jog AXIS 0 ends a jog. The dead-man is velkctl\n"
         "itself: a kill -9 or a power loss of the PC leaves the axis jogging (see velkctl(1)).",
         {},
         {"--for"},
         cmd_jog},
        {"home",
         "home AXIS [MODE] [--wait] [--timeout S]",
         "Home the axis with a homing mode from 0 to 255 (0). --wait waits for its origin.",
         {"--wait"},
         {"--timeout"},
         cmd_home},
        {"stop", "stop AXIS", "Stop the axis where it is.", {}, {}, cmd_stop},
        {"servo", "servo AXIS on|off", "Switch the axis's servo on or off.", {}, {}, cmd_servo},
        {"reset", "reset AXIS", "Reset the axis's alarm.", {}, {}, cmd_reset},
        {"mem",
         "mem read AXIS ADDR | mem write AXIS ADDR VALUE",
         "Read or write one 32-bit word of drive memory.",
         {},
         {},
         cmd_mem},
        {"param",
         "param read AXIS FILE [--addr LIST] | param write AXIS FILE",
         "Read parameter words into FILE (\"-\": standard output), by default addresses 0 to\n"
         "31, or those of LIST (e.g. 0x100-0x10F,5; at most 32); or write the words FILE\n"
         "lists. FILE holds one \"address value\" pair per line; '#' starts a comment.\n"
         "A read replaces only a regular file of yours (keeping its mode) or streams into a\n"
         "FIFO; it refuses links, devices and other users' files.",
         {},
         {"--addr"},
         cmd_param},
        {"point",
         "point read AXIS N FILE [--addr LIST] | point write AXIS N FILE",
         "As param, for point N (0 to 255); the addresses are the point's entry offsets.",
         {},
         {"--addr"},
         cmd_point},
        {"frames",
         "frames [AXIS]",
         "Show the last frame sent and the last received, as hex and text; with AXIS after a\n"
         "status query to it.",
         {},
         {},
         cmd_frames},
    // serve and mqtt only where they are built, so that help lists only what this velkctl has
#if VELKCTL_SERVE
        {"serve", kServeSynopsis, kServeHelp, {"--allow-remote"}, {"--listen"}, cmd_serve},
#endif
#if VELKCTL_MQTT
        {"mqtt",
         kMqttSynopsis,
         kMqttHelp,
         {},
         {"--broker", "--machine", "--credentials", "--ca", "--cert", "--key", "--rate"},
         cmd_mqtt},
#endif
    };
    return table;
}

// For commands that keep the link open and serve many requests. An empty result means failure,
// with nothing left for the caller to stop, so callers must test for it before going on.
std::vector<int> hold_link(Context& c) {
    if (!bring_up(c, {})) return {};
    std::vector<int> axes = c.link.axes();
    if (axes.empty()) {
        std::fprintf(stderr, "velkctl: no axis on the link\n");
        return axes;
    }
#ifndef _WIN32
    // Writing to a connection whose other end has closed would by default kill the process on this
    // signal; ignored, the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
#endif
    // Only the handlers are installed here. No axis is marked as moving, since no motion has been
    // ordered yet.
    emergency_stop::install();
    return axes;
}

// The name must match in full, as abbreviations are not accepted. An unknown one gives nullptr,
// which the caller has to check.
const CommandInfo* find_command(const std::string& name) {
    for (const CommandInfo& info : commands())
        if (name == info.name) return &info;
    return nullptr;
}

}  // namespace velkctl
