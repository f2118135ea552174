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

bool is_code(const std::string& command, const char* code) {
    return command[0] == code[0] && command[1] == code[1];
}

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
            return is_code(command, "Q3");
    }
}

// What an alarmed drive still serves: its status, the resets, the opening of the link and
// reads of its memory, so that it can be diagnosed.
bool served_in_alarm(const std::string& command) {
    return command[0] == 'n' || command[0] == 'r' || command.compare(0, 4, "ptrw") == 0 ||
           is_code(command, "R4") || is_code(command, "T4");
}

bool is_table(uint32_t selector, uint32_t number) {
    return (selector == 0 && number == 0) || selector == 1;
}

}  // namespace

Drive::Drive(int axis) : axis_(axis) {}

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
    if (!clock_started_) {
        clock_started_ = true;
        last_time_ = now;
        return;
    }
    double dt = now - last_time_;
    if (dt <= 0) return;
    last_time_ = now;
    switch (motion_) {
        case Motion::idle:
            break;
        case Motion::positioning:
        case Motion::homing: {
            double remaining = target_ - position_;
            double step = travel_speed_ * dt;
            if (std::fabs(remaining) <= step) {
                finish_move();
            } else {
                position_ += remaining > 0 ? step : -step;
            }
            break;
        }
        case Motion::jogging:
            position_ += velocity_ * dt;
            break;
    }
}

void Drive::begin_move(double target, double speed, Motion kind, double now) {
    advance(now);
    motion_ = kind;
    target_ = target;
    travel_speed_ = speed;
    velocity_ = 0;
    if (kind == Motion::homing) origin_ = false;
    if (target_ == position_) finish_move();
}

void Drive::begin_jog(double velocity, double now) {
    advance(now);
    if (velocity == 0) {
        stop();
        return;
    }
    motion_ = Motion::jogging;
    velocity_ = velocity;
}

void Drive::stop() {
    position_ = std::round(position_);
    target_ = position_;
    velocity_ = 0;
    motion_ = Motion::idle;
}

void Drive::finish_move() {
    position_ = target_;
    if (motion_ == Motion::homing) origin_ = true;
    motion_ = Motion::idle;
    velocity_ = 0;
}

bool Drive::in_position() const {
    return motion_ != Motion::jogging &&
           std::fabs(target_ - position_) <= static_cast<double>(inpos_window_);
}

// --- status ---

uint32_t Drive::status_word() const {
    if (status_override) return *status_override;
    uint32_t word = 0;
    if (motion_ != Motion::idle) word |= kStatusRun;
    if (servo_on_) word |= kStatusServoOn;
    if (!preloaded_.empty()) word |= kStatusPreloaded;
    if (alarm_) word |= kStatusAlarm;
    if (origin_) word |= kStatusOrigin;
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
    word = (word & ~0x00FF0000u) | kStatusError | (static_cast<uint32_t>(answer.code & 0xFF) << 16);
    return wire::status_data(word);
}

static int32_t wrap32(double value) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(std::llround(value))));
}

DriveState Drive::state() const {
    DriveState s{};
    s.present = present;
    s.status_word = status_word();
    s.servo_on = servo_on_;
    s.alarm = alarm_;
    s.alarm_code = alarm_code_;
    s.origin = origin_;
    s.running = motion_ != Motion::idle;
    s.in_position = in_position();
    s.motion = motion_;
    s.position = wrap32(position_);
    s.target = wrap32(target_);
    s.velocity = wrap32(velocity_);
    s.move_speed = move_speed_;
    s.home_speed = home_speed_;
    s.inpos_window = inpos_window_;
    s.torque_forward = torque_forward_;
    s.torque_reverse = torque_reverse_;
    s.zone_forward = zone_forward_;
    s.zone_reverse = zone_reverse_;
    s.svparm_first = svparm_first_;
    s.svparm_second = svparm_second_;
    s.pio_config = pio_config_;
    s.home_mode = home_mode_;
    s.preloaded = preloaded_;
    s.pointer = pointer_;
    s.write_count = write_count_;
    s.open_selector = open_selector_;
    s.open_number = open_number_;
    s.point_window = point_window_;
    s.saves = saves_;
    s.loads = loads_;
    s.memory_resets = memory_resets_;
    return s;
}

// --- memory ---

int Drive::fetch(int32_t address, int32_t& value) const {
    if (address >= 0 && address < kParamWords) {
        if (address == kAddrWriteCount) {
            value = write_count_;
            return 0;
        }
        auto it = params_.find(address);
        if (it != params_.end()) {
            value = it->second;
        } else {
            value = address == kAddrBaudCode ? 4 : Bus::default_word(axis_, address);
        }
        return 0;
    }
    if (address >= kAddrPointBase && address < kAddrPointBase + kPointEntries) {
        value = point_word(point_window_, address - kAddrPointBase);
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
            value = move_speed_;
            return 0;
        default:
            return kErrNoSuchAddress;
    }
}

int Drive::store(int32_t address, int32_t value) {
    if (address == kAddrWriteCount) return kErrReadOnly;
    if (address >= kAddrPosition && address <= kAddrSpeed) return kErrReadOnly;
    if (address >= 0 && address < kParamWords) {
        params_[address] = value;
        return 0;
    }
    if (address >= kAddrPointBase && address < kAddrPointBase + kPointEntries) {
        set_point_word(point_window_, address - kAddrPointBase, value);
        return 0;
    }
    return kErrNoSuchAddress;
}

int32_t Drive::read_word(int32_t address) const {
    int32_t value = 0;
    return fetch(address, value) == 0 ? value : 0;
}

void Drive::write_word(int32_t address, int32_t value) {
    if (address == kAddrWriteCount) {
        write_count_ = value;
        return;
    }
    store(address, value);
}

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
    servo_on_ = on;
    if (!on) stop();
}

void Drive::raise_alarm(int code, double now) {
    advance(now);
    alarm_ = true;
    alarm_code_ = code;
    servo_on_ = false;
    preloaded_.clear();
    stop();
}

void Drive::clear_alarm() {
    alarm_ = false;
    alarm_code_ = 0;
}

void Drive::preset_position(int32_t position, double now) {
    advance(now);
    stop();
    position_ = position;
    target_ = position;
}

void Drive::set_speed(int32_t move_speed, int32_t home_speed) {
    move_speed_ = move_speed;
    home_speed_ = home_speed;
}

// --- commands ---

DriveAnswer Drive::execute(const std::string& command, double now) {
    advance(now);
    if (command.size() < 11) return error_answer(kErrUnknownCommand);
    std::string plain = command[0] == 'h' ? command.substr(1, 10) + "0" : command;
    if (alarm_ && !served_in_alarm(plain)) return error_answer(kErrAlarmActive);
    if (command[0] == 'h') return preload(plain);
    return run(plain, now);
}

std::optional<DriveAnswer> Drive::start_preloaded(double now) {
    advance(now);
    if (preloaded_.empty()) return std::nullopt;
    std::string command;
    command.swap(preloaded_);
    if (alarm_) return error_answer(kErrAlarmActive);
    return run(command, now);
}

DriveAnswer Drive::preload(const std::string& command) {
    if (!preloadable(command)) return error_answer(kErrNotPreloadable);
    if (int refusal = motion_refusal(command)) return error_answer(refusal);
    preloaded_ = command;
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
            return 0;
        default:  // Q3
            if (!wire::parse_hex(command, 2, 2, a) || !wire::parse_hex(command, 4, 2, b))
                return kErrUnknownCommand;
            if (!is_table(a, b)) return kErrNoSuchTable;
            if (a == 0) return 0;  // loading the parameter table moves nothing
            break;
    }
    return servo_on_ ? 0 : kErrServoOff;
}

DriveAnswer Drive::run(const std::string& command, double now) {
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
            if (int refusal = motion_refusal(command)) return error_answer(refusal);
            if (letter == 'o') {
                wire::parse_hex(command, 1, 2, a);
                home_mode_ = static_cast<int>(a);
                double speed = home_speed_ > 0 ? home_speed_ : move_speed_;
                begin_move(0, speed, Motion::homing, now);
                return status_answer();
            }
            wire::parse_hex(command, 1, 8, a);
            double value = as_signed(a);
            if (letter == 'j') {
                begin_jog(value, now);
            } else {
                double base = motion_ == Motion::jogging ? std::round(position_) : target_;
                begin_move(letter == 'a' ? value : base + value, move_speed_, Motion::positioning,
                           now);
            }
            return status_answer();
        }
        case 'd':
            stop();
            return status_answer();
        case 't': {
            auto started = start_preloaded(now);
            if (started && started->kind == DriveAnswer::Kind::error) return *started;
            return status_answer();
        }
        case 'n':
            preloaded_.clear();
            return status_answer();
        case 'b':
            if (!wire::parse_hex(command, 1, 8, a)) return error_answer(kErrUnknownCommand);
            preset_position(as_signed(a), now);
            return status_answer();
        case 'i':
            if (!wire::parse_hex(command, 1, 8, a)) return error_answer(kErrUnknownCommand);
            inpos_window_ = std::abs(as_signed(a));
            return status_answer();
        case 'l':
            if (!wire::parse_hex(command, 1, 2, a) || !wire::parse_hex(command, 3, 2, b))
                return error_answer(kErrUnknownCommand);
            torque_forward_ = static_cast<int>(a);
            torque_reverse_ = static_cast<int>(b);
            return status_answer();
        case 'v':
            if (!wire::parse_hex(command, 1, 1, a) || !wire::parse_hex(command, 2, 4, b) ||
                !wire::parse_hex(command, 6, 4, c))
                return error_answer(kErrUnknownCommand);
            if (a == 2) {
                set_speed(static_cast<int32_t>(b), static_cast<int32_t>(c));
                return status_answer();
            }
            if (a > 1) return error_answer(kErrBadArgument);
            if (!servo_on_) return error_answer(kErrServoOff);
            begin_jog(a == 1 ? static_cast<double>(b) : -static_cast<double>(b), now);
            return status_answer();
        case 'z':
            if (!wire::parse_hex(command, 1, 8, a) || !wire::parse_hex(command, 9, 1, b))
                return error_answer(kErrUnknownCommand);
            if (b > 1) return error_answer(kErrBadArgument);
            (b == 0 ? zone_forward_ : zone_reverse_) = as_signed(a);
            return status_answer();
        case 'g':
            if (!wire::parse_hex(command, 1, 1, a) || !wire::parse_hex(command, 2, 2, b))
                return error_answer(kErrUnknownCommand);
            svparm_first_ = static_cast<int>(a);
            svparm_second_ = static_cast<int>(b);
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
                params_ = params_saved_;
                points_ = points_saved_;
                pointer_ = 0;
                open_selector_ = -1;
                ++memory_resets_;
                return status_answer();
            }
            return error_answer(kErrBadArgument);
        case 's':
            if (!wire::parse_hex(command, 3, 2, a)) return error_answer(kErrUnknownCommand);
            pio_config_ = static_cast<int>(a);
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
            if (int error = fetch(operand, value)) return error_answer(error);
            return value_answer(value);
        }
        if (command[0] == 'T') {
            pointer_ = operand;
            return value_answer(pointer_);
        }
        int32_t address = pointer_;
        if (int error = store(address, operand)) return error_answer(error);
        ++pointer_;
        ++write_count_;
        ++written_since_open_;
        DriveAnswer answer = value_answer(pointer_);
        if (address == kAddrBaudCode) {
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
        open_selector_ = selector;
        open_number_ = number;
        if (selector == 1) point_window_ = number;
        written_since_open_ = 0;
        return open_code ? error_answer(open_code) : status_answer();
    }
    if (v5) {
        if (open_selector_ < 0) return error_answer(kErrNoTableOpen);
        open_selector_ = -1;
        return value_answer(written_since_open_);
    }
    if (v6) {
        if (selector == 0) {
            params_saved_ = params_;
        } else {
            for (int offset = 0; offset < kPointEntries; ++offset) {
                int key = number * kPointEntries + offset;
                auto it = points_.find(key);
                if (it != points_.end()) {
                    points_saved_[key] = it->second;
                } else {
                    points_saved_.erase(key);
                }
            }
        }
        ++saves_;
        return value_answer(0);
    }
    // Q3
    if (selector == 0) {
        params_ = params_saved_;
        ++loads_;
        return status_answer();
    }
    if (!servo_on_) return error_answer(kErrServoOff);
    double speed = move_speed_;
    auto it = points_.find(number * kPointEntries + 1);
    if (it != points_.end() && it->second > 0) speed = it->second;
    begin_move(point_word(number, 0), speed, Motion::positioning, now);
    return status_answer();
}

}  // namespace velk::sim
