// One axis's status as velkctl shows it: the status word and its bits, the drive's error and
// the position, asked from the drive in two exchanges.
#pragma once

#include <cstdint>

#include "json.h"

namespace velkctl {

constexpr int32_t kMonitorAddress = 0x7400;  // the drive word that holds the position
constexpr uint32_t kRun = 1u << 26;
constexpr uint32_t kServo = 1u << 25;
constexpr uint32_t kAlarm = 1u << 7;
constexpr uint32_t kOrigin = 1u << 5;
constexpr uint32_t kInPosition = 1u << 4;

struct AxisStatus {
    int axis = 0;
    enum class Answer { clean, refused, none } answer = Answer::none;
    int code = 0;
    uint32_t word = 0;
    bool have_position = false;
    int32_t position = 0;
};

// Asks the drive for its status and, when it answered cleanly, its position.
AxisStatus query(int axis);

// The axis as one object of velkctl --json status.
void status_json(Json& j, const AxisStatus& s);

}  // namespace velkctl
