// One operation over every axis of an axis list, built only on the per-axis operations. Each
// per-axis call is an exchange of its own; the first one that fails ends the call, and what
// earlier axes received stays with them.
#include "channel/channel_record.h"
#include "velkcom.h"

namespace {

using velk::kAxisCount;

constexpr int32_t kSkip = -1;
constexpr int32_t kMonitorAddress = 0x7400;
constexpr int kFirstSpeedAt = 64;
constexpr int kSecondSpeedAt = 96;
constexpr int kStatus3At = 64;
constexpr int kStatus2At = 80;
constexpr int kStatus1At = 96;
constexpr int kStatus0At = 112;

int32_t signed16_at(const uint8_t* bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
}

void put32_at(uint8_t* bytes, int32_t word) {
    uint32_t u = static_cast<uint32_t>(word);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Preloads a command in every listed drive, then starts them all with one "t" to the highest
// listed axis. A list that names no axis leaves nobody to start: nothing is sent, false.
template <typename Preload>
bool preload_and_start(const int32_t* axis_list, Preload preload) {
    if (!axis_list) return false;
    int32_t last = kSkip;
    for (int32_t axis = 0; axis < kAxisCount; ++axis) {
        if (axis_list[axis] == kSkip) continue;
        if (preload(axis) != 1) return false;
        last = axis;
    }
    return last != kSkip && start_preload_command(last) == 1;
}

}  // namespace

extern "C" {

VELKCOM_API int32_t VELKCOM_CALL MultiAx_AbsMove(const int32_t* axis_list,
                                                 const int32_t* positions) {
    if (!positions) return 0;
    return preload_and_start(
        axis_list, [positions](int32_t axis) { return hmove_abs(axis, positions[axis]); });
}

VELKCOM_API int32_t VELKCOM_CALL MultiAx_IncMove(const int32_t* axis_list,
                                                 const int32_t* increments) {
    if (!increments) return 0;
    return preload_and_start(
        axis_list, [increments](int32_t axis) { return hmove_inc(axis, increments[axis]); });
}

VELKCOM_API int32_t VELKCOM_CALL MultiAx_Homing(const int32_t* axis_list, int32_t value) {
    return preload_and_start(axis_list, [value](int32_t axis) { return hmove_org(axis, value); });
}

// hfollow_position sends a plain "d": every listed drive stops at once, before the start.
VELKCOM_API int32_t VELKCOM_CALL MultiAx_Stop(const int32_t* axis_list) {
    return preload_and_start(axis_list, [](int32_t axis) { return hfollow_position(axis); });
}

VELKCOM_API int32_t VELKCOM_CALL MultiAx_SetSpeed(const int32_t* axis_list,
                                                  const uint8_t* speed_block) {
    if (!axis_list || !speed_block) return 0;
    for (int32_t axis = 0; axis < kAxisCount; ++axis) {
        if (axis_list[axis] == kSkip) continue;
        int32_t first = signed16_at(speed_block + kFirstSpeedAt + 2 * axis);
        int32_t second = signed16_at(speed_block + kSecondSpeedAt + 2 * axis);
        if (write_velocity(axis, first, second) != 1) return 0;
    }
    return 1;
}

VELKCOM_API int32_t VELKCOM_CALL MultiAx_Monitor(const int32_t* axis_list, uint8_t* monitor_block) {
    if (!axis_list || !monitor_block) return 0;
    for (int32_t axis = 0; axis < kAxisCount; ++axis) {
        if (axis_list[axis] == kSkip) continue;
        uint8_t status[4];
        // The bytes come from the slot, where check_status has just left them.
        if (check_status(axis) != 1 || get_status(axis, status) != 1) return 0;
        monitor_block[kStatus3At + axis] = status[3];
        monitor_block[kStatus2At + axis] = status[2];
        monitor_block[kStatus1At + axis] = status[1];
        monitor_block[kStatus0At + axis] = status[0];
        int32_t word = 0;
        if (read_svmem(axis, kMonitorAddress, &word) != 1) return 0;
        put32_at(monitor_block + 4 * axis, word);
    }
    return 1;
}

}  // extern "C"
