/*
 * Models one drive as a state machine over time passed in by the caller. execute brings the motion
 * up to date, screens the command for length, preload prefix and alarm, then either stores it or
 * hands it to run, which sends upper-case commands on to run_memory. The result is a DriveAnswer,
 * and answer_data turns it into characters with the status word of that later moment. Position
 * changes gradually only in advance, so the methods that take a time call it before they touch the
 * motion. Tables are sparse maps over defaults, each with a working and a saved copy.
 */
#include "drive.h"

#include <cmath>
#include <cstdlib>

#include "wire.h"

namespace velk::sim {

namespace {

DriveAnswer status_answer() {
    return DriveAnswer{};
}

DriveAnswer value_answer(int32_t value) {
    DriveAnswer answer;
    answer.kind = DriveAnswer::Kind::value;
    answer.value = value;
    return answer;
}

DriveAnswer error_answer(int code) {
    DriveAnswer answer;
    answer.kind = DriveAnswer::Kind::error;
    answer.code = code;
    return answer;
}

// Indexes without a length check: execute turns away anything under 11 characters, and preloaded
// commands are stored with 11.
bool is_code(const std::string& command, const char* code) {
    return command[0] == code[0] && command[1] == code[1];
}

// Wire operands are two's complement, so FFFFFFFF becomes -1.
int32_t as_signed(uint32_t bits) {
    return static_cast<int32_t>(bits);
}

// Commands that may wait for the start command.
bool preloadable(const std::string& command) {
    switch (command[0]) {
        case 'a':
        case 'm':
        case 'j':
        case 'o':
        case 'd':
            return true;
        default:
            // The one memory command that can start a move, so the only upper-case one that may
            // wait.
            return is_code(command, "Q3");
    }
}

// What an alarmed drive still serves: its status, the resets, the opening of the link and
// reads of its memory, so that it can be diagnosed.
bool served_in_alarm(const std::string& command) {
    return command[0] == 'n' || command[0] == 'r' || command.compare(0, 4, "ptrw") == 0 ||
           is_code(command, "R4") || is_code(command, "T4");
}

// Selector 0 has the single table number 0; selector 1 takes any number, which callers parse from
// two hex digits.
bool is_table(uint32_t selector, uint32_t number) {
    return (selector == 0 && number == 0) || selector == 1;
}

}  // namespace

// An open_selector of -1 means no table is open; V5 is refused until Q1 sets it.
Drive::Drive(int axis) : axis_(axis) {
    kept_.move_speed = 1000;
    kept_.open_selector = -1;
}

// Assigns a newly built drive over this one, so a member added to the class is reset here unless
// it is copied too. The clock is carried over so that the next advance measures from the last tick
// instead of spending a call on starting the clock.
void Drive::power_up() {
    Drive fresh(axis_);
    fresh.present = present;
    fresh.status_override = status_override;
    fresh.open_code = open_code;
    fresh.last_time_ = last_time_;
    fresh.clock_started_ = clock_started_;
    *this = fresh;
}

// --- motion ---

void Drive::advance(double now) {
    // The first call only sets the reference time. Without this, dt would span everything from
    // zero to the caller's clock reading and a motion could jump.
    if (!clock_started_) {
        clock_started_ = true;
        last_time_ = now;
        return;
    }
    double dt = now - last_time_;
    // A repeated or earlier time changes nothing and leaves last_time_ alone. That lets execute
    // and the methods below it each call advance with the same now.
    if (dt <= 0) return;
    last_time_ = now;
    switch (kept_.motion) {
        case Motion::idle:
            break;
        case Motion::positioning:
        case Motion::homing: {
            double remaining = target_ - position_;
            double step = travel_speed_ * dt;
            // Landing exactly on the target prevents an overshoot: at speed 1000 and dt 0.1 the
            // step is 100, so with 60 left the move finishes instead of going 40 too far.
            if (std::fabs(remaining) <= step) {
                finish_move();
            } else {
                position_ += remaining > 0 ? step : -step;
            }
            break;
        }
        case Motion::jogging:
            // A jog has no end point; it runs until stop or a new move, and target_ keeps its old
            // value meanwhile.
            position_ += velocity_ * dt;
            break;
    }
}

// The advance comes first so that the old motion is credited up to now before its target and speed
// are replaced.
void Drive::begin_move(double target, double speed, Motion kind, double now) {
    advance(now);
    kept_.motion = kind;
    target_ = target;
    travel_speed_ = speed;
    velocity_ = 0;
    // The origin is lost as soon as homing starts and comes back only in finish_move, so a homing
    // run that is stopped leaves it unset.
    if (kind == Motion::homing) kept_.origin = false;
    // A move to the present position completes within this call, so the drive does not show as
    // running until the next tick. Homing from 0 sets the origin at once in this way.
    if (target_ == position_) finish_move();
}

void Drive::begin_jog(double velocity, double now) {
    advance(now);
    // Zero speed counts as a stop, so the drive goes idle rather than jogging in place.
    if (velocity == 0) {
        stop();
        return;
    }
    kept_.motion = Motion::jogging;
    velocity_ = velocity;
}

void Drive::stop() {
    // Settles on a whole unit, as positions are reported: a stop at 12.6 leaves both position and
    // target at 13. With the two equal, the stopped drive is in position.
    position_ = std::round(position_);
    target_ = position_;
    velocity_ = 0;
    kept_.motion = Motion::idle;
}

void Drive::finish_move() {
    position_ = target_;
    // Has to be tested before motion is set to idle, which would erase the fact that this was a
    // homing run.
    if (kept_.motion == Motion::homing) kept_.origin = true;
    kept_.motion = Motion::idle;
    velocity_ = 0;
}

// A jog is excluded because its target_ is stale and the drive may just be passing it. A
// positioning move counts as soon as it is inside the window: with a window of 10 and 8 units
// left, both the running and the in-position bits are set.
bool Drive::in_position() const {
    return kept_.motion != Motion::jogging &&
           std::fabs(target_ - position_) <= static_cast<double>(kept_.inpos_window);
}

// --- status ---

uint32_t Drive::status_word() const {
    // The override replaces the whole word; none of the model's own bits are mixed in.
    if (status_override) return *status_override;
    uint32_t word = 0;
    if (kept_.motion != Motion::idle) word |= kStatusRun;
    if (kept_.servo_on) word |= kStatusServoOn;
    if (!kept_.preloaded.empty()) word |= kStatusPreloaded;
    if (kept_.alarm) word |= kStatusAlarm;
    if (kept_.origin) word |= kStatusOrigin;
    if (in_position()) word |= kStatusInPosition;
    return word;
}

std::string Drive::answer_data(const DriveAnswer& answer) const {
    uint32_t word = status_word();
    // An overriding word with the error flag makes every answer an error answer, exactly.
    if (status_override && (word & kStatusError)) return wire::status_data(word);
    switch (answer.kind) {
        case DriveAnswer::Kind::status:
            return wire::status_data(word);
        case DriveAnswer::Kind::value:
            return wire::value_data(answer.value);
        case DriveAnswer::Kind::error:
            break;
    }
    // Bits 16 to 23 are cleared and then carry the code, so code 5 adds 0x00050000. The other
    // status bits stay visible in the error answer.
    word = (word & ~0x00FF0000u) | kStatusError | (static_cast<uint32_t>(answer.code & 0xFF) << 16);
    return wire::status_data(word);
}

// Rounds to the nearest unit, then keeps the low 32 bits, so a long jog wraps instead of sticking
// at the limit: 2147483648 reads as -2147483648.
static int32_t wrap32(double value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(std::llround(value))));
}

// Starts from kept_ and overwrites the fields that are worked out from the motion; kept_'s own
// values for those are not maintained.
DriveState Drive::state() const {
    DriveState s = kept_;
    s.present = present;
    s.status_word = status_word();
    s.running = kept_.motion != Motion::idle;
    s.in_position = in_position();
    s.position = wrap32(position_);
    s.target = wrap32(target_);
    s.velocity = wrap32(velocity_);
    return s;
}

// --- memory ---

int Drive::fetch(int32_t address, int32_t& value) const {
    if (address >= 0 && address < kParamWords) {
        // The write count lives in kept_, not in params_, so it has to be caught before the map
        // lookup.
        if (address == kAddrWriteCount) {
            value = kept_.write_count;
            return 0;
        }
        // A missing entry means the word was never written and reads as its default. The baud
        // code's default is set here, the others come from Bus.
        auto it = params_.find(address);
        if (it != params_.end()) {
            value = it->second;
        } else {
            value = address == kAddrBaudCode ? 4 : Bus::default_word(axis_, address);
        }
        return 0;
    }
    if (address >= kAddrPointBase && address < kAddrPointBase + kPointEntries) {
        // The point addresses are a window onto one point, the one last chosen by Q1 with selector
        // 1. With point 7 chosen, kAddrPointBase + 1 is entry 1 of point 7.
        value = point_word(kept_.point_window, address - kAddrPointBase);
        return 0;
    }
    switch (address) {
        case kAddrPosition:
            value = wrap32(position_);
            return 0;
        case kAddrTarget:
            value = wrap32(target_);
            return 0;
        case kAddrStatus:
            value = static_cast<int32_t>(status_word());
            return 0;
        case kAddrSpeed:
            value = kept_.move_speed;
            return 0;
        default:
            return kErrNoSuchAddress;
    }
}

int Drive::store(int32_t address, int32_t value) {
    // Refused ahead of the parameter range, since fetch answers this address from kept_ and an
    // entry in params_ would never be seen.
    if (address == kAddrWriteCount) return kErrReadOnly;
    if (address >= kAddrPosition && address <= kAddrSpeed) return kErrReadOnly;
    if (address >= 0 && address < kParamWords) {
        params_[address] = value;
        return 0;
    }
    if (address >= kAddrPointBase && address < kAddrPointBase + kPointEntries) {
        set_point_word(kept_.point_window, address - kAddrPointBase, value);
        return 0;
    }
    return kErrNoSuchAddress;
}

int32_t Drive::read_word(int32_t address) const {
    int32_t value = 0;
    return fetch(address, value) == 0 ? value : 0;
}

// Unlike W4 this can set the write count itself, and it raises neither that count nor the count
// since opening. A refusal by store is dropped silently.
void Drive::write_word(int32_t address, int32_t value) {
    if (address == kAddrWriteCount) {
        kept_.write_count = value;
        return;
    }
    store(address, value);
}

// The offset must stay below kPointEntries, or the key belongs to the next point.
int32_t Drive::point_word(int point, int offset) const {
    auto it = points_.find(point * kPointEntries + offset);
    if (it != points_.end()) return it->second;
    return Bus::default_point_word(axis_, point, offset);
}

void Drive::set_point_word(int point, int offset, int32_t value) {
    points_[point * kPointEntries + offset] = value;
}

// --- test access ---

void Drive::set_servo(bool on, double now) {
    advance(now);
    kept_.servo_on = on;
    // Switching off ends the motion where the drive is now; switching on again does not resume it.
    if (!on) stop();
}

void Drive::raise_alarm(int code, double now) {
    advance(now);
    kept_.alarm = true;
    kept_.alarm_code = code;
    kept_.servo_on = false;
    // A command stored before the alarm is dropped, so it cannot start once the alarm is cleared.
    kept_.preloaded.clear();
    stop();
}

// Leaves the servo off, as raise_alarm set it; it has to be switched on again before a move is
// accepted.
void Drive::clear_alarm() {
    kept_.alarm = false;
    kept_.alarm_code = 0;
}

void Drive::preset_position(int32_t position, double now) {
    advance(now);
    // Ends any motion first, as a move still active would go on running from the new position.
    // Setting the target as well keeps the drive in position.
    stop();
    position_ = position;
    target_ = position;
}

// Takes effect with the next move, because a running one keeps its own travel_speed_. A home speed
// of 0 or less makes homing use the move speed.
void Drive::set_speed(int32_t move_speed, int32_t home_speed) {
    kept_.move_speed = move_speed;
    kept_.home_speed = home_speed;
}

// --- commands ---

DriveAnswer Drive::execute(const std::string& command, double now) {
    advance(now);
    if (command.size() < 11) return error_answer(kErrUnknownCommand);
    // The prefix takes one character, so a "0" is appended to bring the inner command back to 11.
    // "ha000003E80" becomes "a000003E800", an absolute move to 1000. The alarm test below then
    // judges the inner command, not the prefix.
    std::string plain = command[0] == 'h' ? command.substr(1, 10) + "0" : command;
    if (kept_.alarm && !served_in_alarm(plain)) return error_answer(kErrAlarmActive);
    if (command[0] == 'h') return preload(plain);
    return run(plain, now);
}

std::optional<DriveAnswer> Drive::start_preloaded(double now) {
    advance(now);
    if (kept_.preloaded.empty()) return std::nullopt;
    std::string command;
    // Emptied before it runs, so a stored command is used up by one start even if it is then
    // refused.
    command.swap(kept_.preloaded);
    if (kept_.alarm) return error_answer(kErrAlarmActive);
    return run(command, now);
}

DriveAnswer Drive::preload(const std::string& command) {
    if (!preloadable(command)) return error_answer(kErrNotPreloadable);
    // Checked when stored and again by run when started, since the servo may have gone off in
    // between. A refusal here leaves an earlier stored command in place.
    if (int refusal = motion_refusal(command)) return error_answer(refusal);
    kept_.preloaded = command;
    return status_answer();
}

// Checks fields and servo for a command that may be preloaded, without running it.
int Drive::motion_refusal(const std::string& command) const {
    uint32_t a = 0;
    uint32_t b = 0;
    switch (command[0]) {
        case 'a':
        case 'm':
        case 'j':
            if (!wire::parse_hex(command, 1, 8, a)) return kErrUnknownCommand;
            break;
        case 'o':
            if (!wire::parse_hex(command, 1, 2, a)) return kErrUnknownCommand;
            break;
        case 'd':
            // Stopping needs neither fields nor servo.
            return 0;
        default:  // Q3
            if (!wire::parse_hex(command, 2, 2, a) || !wire::parse_hex(command, 4, 2, b))
                return kErrUnknownCommand;
            if (!is_table(a, b)) return kErrNoSuchTable;
            if (a == 0) return 0;  // loading the parameter table moves nothing
            break;
    }
    // Comes after the field checks, so a malformed command is reported as unknown even while the
    // servo is off.
    return kept_.servo_on ? 0 : kErrServoOff;
}

DriveAnswer Drive::run(const std::string& command, double now) {
    // Caught before the switch, which has no case for this letter and would refuse it.
    if (command.compare(0, 4, "ptrw") == 0) return status_answer();
    if (command[0] >= 'A' && command[0] <= 'Z') return run_memory(command, now);

    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    const char letter = command[0];
    switch (letter) {
        case 'a':
        case 'm':
        case 'j':
        case 'o': {
            // This has already parsed the fields, which is why the results of parse_hex below can
            // be ignored.
            if (int refusal = motion_refusal(command)) return error_answer(refusal);
            if (letter == 'o') {
                wire::parse_hex(command, 1, 2, a);
                kept_.home_mode = static_cast<int>(a);
                double speed = kept_.home_speed > 0 ? kept_.home_speed : kept_.move_speed;
                // Homing is modelled as a move to 0; home_mode is recorded but does not alter the
                // path.
                begin_move(0, speed, Motion::homing, now);
                return status_answer();
            }
            wire::parse_hex(command, 1, 8, a);
            double value = as_signed(a);
            if (letter == 'j') {
                begin_jog(value, now);
            } else {
                // Relative moves count from the target, not the position, so two moves of 100 sent
                // in quick succession from 0 end at 200. During a jog the target is stale, and the
                // rounded position serves instead.
                double base = kept_.motion == Motion::jogging ? std::round(position_) : target_;
                begin_move(letter == 'a' ? value : base + value, kept_.move_speed,
                           Motion::positioning, now);
            }
            return status_answer();
        }
        case 'd':
            stop();
            return status_answer();
        case 't': {
            // Nothing stored still gives a plain status answer; only an error is passed on. No
            // endless loop can arise, since this command cannot itself be preloaded.
            auto started = start_preloaded(now);
            if (started && started->kind == DriveAnswer::Kind::error) return *started;
            return status_answer();
        }
        case 'n':
            kept_.preloaded.clear();
            return status_answer();
        case 'b':
            if (!wire::parse_hex(command, 1, 8, a)) return error_answer(kErrUnknownCommand);
            preset_position(as_signed(a), now);
            return status_answer();
        case 'i':
            if (!wire::parse_hex(command, 1, 8, a)) return error_answer(kErrUnknownCommand);
            kept_.inpos_window = std::abs(as_signed(a));
            return status_answer();
        case 'l':
            if (!wire::parse_hex(command, 1, 2, a) || !wire::parse_hex(command, 3, 2, b))
                return error_answer(kErrUnknownCommand);
            kept_.torque_forward = static_cast<int>(a);
            kept_.torque_reverse = static_cast<int>(b);
            return status_answer();
        case 'v':
            if (!wire::parse_hex(command, 1, 1, a) || !wire::parse_hex(command, 2, 4, b) ||
                !wire::parse_hex(command, 6, 4, c))
                return error_answer(kErrUnknownCommand);
            // Digit 2 only sets the speeds and so needs no servo: "v203E801F4" gives a move speed
            // of 1000 and a home speed of 500.
            if (a == 2) {
                set_speed(static_cast<int32_t>(b), static_cast<int32_t>(c));
                return status_answer();
            }
            if (a > 1) return error_answer(kErrBadArgument);
            if (!kept_.servo_on) return error_answer(kErrServoOff);
            // Digit 1 jogs forward and 0 backward. A speed of 0 stops the drive in either case, as
            // -0.0 compares equal to 0.
            begin_jog(a == 1 ? static_cast<double>(b) : -static_cast<double>(b), now);
            return status_answer();
        case 'z':
            if (!wire::parse_hex(command, 1, 8, a) || !wire::parse_hex(command, 9, 1, b))
                return error_answer(kErrUnknownCommand);
            // The last digit picks the zone limit and is checked before either is changed.
            if (b > 1) return error_answer(kErrBadArgument);
            (b == 0 ? kept_.zone_forward : kept_.zone_reverse) = as_signed(a);
            return status_answer();
        case 'g':
            if (!wire::parse_hex(command, 1, 1, a) || !wire::parse_hex(command, 2, 2, b))
                return error_answer(kErrUnknownCommand);
            kept_.svparm_first = static_cast<int>(a);
            kept_.svparm_second = static_cast<int>(b);
            return status_answer();
        case 'q':
            if (!wire::parse_hex(command, 1, 1, a)) return error_answer(kErrUnknownCommand);
            if (a > 1) return error_answer(kErrBadArgument);
            set_servo(a == 1, now);
            return status_answer();
        case 'r':
            if (!wire::parse_hex(command, 1, 2, a)) return error_answer(kErrUnknownCommand);
            if (a == 3) {
                clear_alarm();
                return status_answer();
            }
            if (a == 2) {
                // Drops every table write that was not saved. Motion, servo and alarm are left as
                // they are.
                params_ = params_saved_;
                points_ = points_saved_;
                kept_.pointer = 0;
                kept_.open_selector = -1;
                ++kept_.memory_resets;
                return status_answer();
            }
            return error_answer(kErrBadArgument);
        case 's':
            if (!wire::parse_hex(command, 3, 2, a)) return error_answer(kErrUnknownCommand);
            kept_.pio_config = static_cast<int>(a);
            return status_answer();
        default:
            return error_answer(kErrUnknownCommand);
    }
}

DriveAnswer Drive::run_memory(const std::string& command, double now) {
    uint32_t a = 0;
    uint32_t b = 0;
    if (is_code(command, "R4") || is_code(command, "T4") || is_code(command, "W4")) {
        if (!wire::parse_hex(command, 2, 8, a)) return error_answer(kErrUnknownCommand);
        int32_t operand = as_signed(a);
        if (command[0] == 'R') {
            int32_t value = 0;
            // R4 carries its own address and leaves the pointer alone.
            if (int error = fetch(operand, value)) return error_answer(error);
            return value_answer(value);
        }
        if (command[0] == 'T') {
            // The address is not checked here; a bad one is refused by the next W4.
            kept_.pointer = operand;
            return value_answer(kept_.pointer);
        }
        // Held back because the pointer moves on below, while the baud code test needs the address
        // just written.
        int32_t address = kept_.pointer;
        if (int error = store(address, operand)) return error_answer(error);
        // Reached only after a successful store, so a refused write leaves pointer and counts
        // unchanged. A write at pointer 5 answers 6, ready for the next W4.
        ++kept_.pointer;
        ++kept_.write_count;
        ++written_since_open_;
        DriveAnswer answer = value_answer(kept_.pointer);
        if (address == kAddrBaudCode) {
            // Only reported in the answer; the drive changes nothing about the link itself.
            answer.baud_code_written = true;
            answer.baud_code = operand;
        }
        return answer;
    }

    bool q1 = is_code(command, "Q1");
    bool q3 = is_code(command, "Q3");
    bool v5 = is_code(command, "V5");
    bool v6 = is_code(command, "V6");
    if (!q1 && !q3 && !v5 && !v6) return error_answer(kErrUnknownCommand);
    if (!wire::parse_hex(command, 2, 2, a) || !wire::parse_hex(command, 4, 2, b))
        return error_answer(kErrUnknownCommand);
    if (!is_table(a, b)) return error_answer(kErrNoSuchTable);
    const int selector = static_cast<int>(a);
    const int number = static_cast<int>(b);

    if (q1) {
        kept_.open_selector = selector;
        kept_.open_number = number;
        // Only selector 1 moves the window, and V5 does not reset it, so the point stays visible
        // after closing.
        if (selector == 1) kept_.point_window = number;
        written_since_open_ = 0;
        // open_code alters the answer only; the table has been opened by now.
        return open_code ? error_answer(open_code) : status_answer();
    }
    if (v5) {
        if (kept_.open_selector < 0) return error_answer(kErrNoTableOpen);
        kept_.open_selector = -1;
        // Answers the number of W4 writes accepted since Q1, which sets the count to 0.
        return value_answer(written_since_open_);
    }
    if (v6) {
        if (selector == 0) {
            // Parameters are saved as a whole, whereas a point is saved alone so that unsaved
            // changes to other points stay unsaved.
            params_saved_ = params_;
        } else {
            for (int offset = 0; offset < kPointEntries; ++offset) {
                int key = number * kPointEntries + offset;
                auto it = points_.find(key);
                if (it != points_.end()) {
                    points_saved_[key] = it->second;
                } else {
                    // No entry means the default, so the saved copy must have none either, or a
                    // memory reset would bring back a different value.
                    points_saved_.erase(key);
                }
            }
        }
        ++kept_.saves;
        return value_answer(0);
    }
    // Q3
    if (selector == 0) {
        // Discards unsaved parameter writes; the points are not touched.
        params_ = params_saved_;
        ++kept_.loads;
        return status_answer();
    }
    // Needed here too, since a Q3 sent without the prefix arrives without passing motion_refusal.
    if (!kept_.servo_on) return error_answer(kErrServoOff);
    double speed = kept_.move_speed;
    // Entry 1 is the point's speed, used only if it was written and is positive. The map is read
    // directly, so a default from Bus does not count and move_speed applies.
    auto it = points_.find(number * kPointEntries + 1);
    if (it != points_.end() && it->second > 0) speed = it->second;
    // Entry 0 is the absolute target, taken from the working points, so an unsaved change already
    // counts.
    begin_move(point_word(number, 0), speed, Motion::positioning, now);
    return status_answer();
}

}  // namespace velk::sim
