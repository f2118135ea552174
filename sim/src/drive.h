// The model of one simulated drive: status bits, motion toward a target over model time,
// memory with its address pointer, parameter table and points, preload, alarm. Pure logic
// with time passed in, so that it can be driven by a real clock or a manual one alike.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "velksim/bus.h"

namespace velk::sim {

struct DriveAnswer {
    enum class Kind { status, value, error };
    Kind kind = Kind::status;
    int32_t value = 0;
    int code = 0;
    bool baud_code_written = false;  // a W4 landed at the baud code's address
    int32_t baud_code = 0;
};

class Drive {
public:
    explicit Drive(int axis);

    void power_up();

    // One request's 11 command characters, at model time now (seconds).
    DriveAnswer execute(const std::string& command, double now);
    // The bus-wide start: runs the stored command, if any. nullopt when none was stored.
    std::optional<DriveAnswer> start_preloaded(double now);
    void advance(double now);

    // The 10 data characters of an answer, with the status word as it is now.
    std::string answer_data(const DriveAnswer& answer) const;
    uint32_t status_word() const;
    DriveState state() const;

    // Direct access for tests; read_word answers 0 where "R4" would be refused.
    int32_t read_word(int32_t address) const;
    void write_word(int32_t address, int32_t value);
    int32_t point_word(int point, int offset) const;
    void set_point_word(int point, int offset, int32_t value);
    void set_servo(bool on, double now);
    void raise_alarm(int code, double now);
    void clear_alarm();
    void preset_position(int32_t position, double now);
    void set_speed(int32_t move_speed, int32_t home_speed);

    bool present = false;
    std::optional<uint32_t> status_override;
    int open_code = 0;

private:
    DriveAnswer run(const std::string& command, double now);
    DriveAnswer run_memory(const std::string& command, double now);
    DriveAnswer preload(const std::string& command);
    int motion_refusal(const std::string& command) const;  // 0 when it could run now
    int fetch(int32_t address, int32_t& value) const;      // 0 or an error code
    int store(int32_t address, int32_t value);

    void begin_move(double target, double speed, Motion kind, double now);
    void begin_jog(double velocity, double now);
    void stop();
    void finish_move();
    bool in_position() const;

    int axis_;

    // motion; position as a double so that slow speeds still make progress on short ticks
    double position_ = 0;
    double target_ = 0;
    double travel_speed_ = 0;
    double velocity_ = 0;
    double last_time_ = 0;
    bool clock_started_ = false;

    // Every field of a copy but the worked-out ones, which state() fills in.
    DriveState kept_{};

    // memory: only what was written; everything else reads as its default
    std::map<int32_t, int32_t> params_;
    std::map<int32_t, int32_t> params_saved_;
    std::map<int32_t, int32_t> points_;  // key: point * kPointEntries + offset
    std::map<int32_t, int32_t> points_saved_;
    int32_t written_since_open_ = 0;
};

}  // namespace velk::sim
