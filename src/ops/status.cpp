// Status queries. Only check_status talks to the drive; the others read or clear what the last
// status-bearing answer left in the axis's slot.
//
// An axis outside 0..15 is refused before the slot table is touched. The bit tests have no
// failure value of their own, so for them it counts as a failed get_status: 1.
#include "channel/channel_lifecycle.h"
#include "channel/channel_record.h"
#include "ops/form_result.h"
#include "velkcom.h"

namespace {

using velk::axis_slot;

constexpr int kRunByte = 3;
constexpr uint8_t kRunMask = 0x04;
constexpr int kServoOnByte = 3;
constexpr uint8_t kServoOnMask = 0x02;
constexpr int kAlarmByte = 0;
constexpr uint8_t kAlarmMask = 0x80;
constexpr int kOriginByte = 0;
constexpr uint8_t kOriginMask = 0x20;
constexpr int kPfinByte = 0;
constexpr uint8_t kPfinMask = 0x10;

// The slot of a valid axis on a ready link, nullptr otherwise.
axis_slot* ready_slot(int32_t axis) {
    if (!velk::valid_axis(axis) || !velk::link_ready()) return nullptr;
    velk::channel_record* record = velk::bound_record();
    return record ? &record->slots[axis] : nullptr;
}

// True when the bit is set (clear, when inverted). A status that cannot be had reads as set for
// every test: for the alarm that means "no alarm", as documented.
bool bit_test(int32_t axis, int byte, uint8_t mask, bool inverted) {
    uint8_t status[4];
    if (get_status(axis, status) != 1) return true;
    bool set = (status[byte] & mask) != 0;
    return set != inverted;
}

}  // namespace

extern "C" {

VELKCOM_API int32_t VELKCOM_CALL check_status(int32_t axis) {
    return velk::status_command(dircmd_form1, 'n', axis);
}

// Lock-free: a command to the same axis decoding at this moment may show a mix of its bytes
// and the previous ones.
VELKCOM_API int32_t VELKCOM_CALL get_status(int32_t axis, uint8_t* status) {
    if (!status) return 0;
    axis_slot* slot = ready_slot(axis);
    if (!slot) return 0;
    for (int i = 0; i < 4; ++i) status[i] = velk::get(slot->status[i]);
    return 1;
}

VELKCOM_API int32_t VELKCOM_CALL check_run(int32_t axis) {
    return bit_test(axis, kRunByte, kRunMask, false);
}

VELKCOM_API int32_t VELKCOM_CALL check_son(int32_t axis) {
    return bit_test(axis, kServoOnByte, kServoOnMask, false);
}

VELKCOM_API int32_t VELKCOM_CALL check_org(int32_t axis) {
    return bit_test(axis, kOriginByte, kOriginMask, false);
}

VELKCOM_API int32_t VELKCOM_CALL check_pfin(int32_t axis) {
    return bit_test(axis, kPfinByte, kPfinMask, false);
}

VELKCOM_API int32_t VELKCOM_CALL check_alrm(int32_t axis) {
    return bit_test(axis, kAlarmByte, kAlarmMask, true);
}

// Under the lock, so that the clearing cannot fall between a command's decoding and its
// setting of the flag.
VELKCOM_API int32_t VELKCOM_CALL reset_stwrf(int32_t axis) {
    axis_slot* slot = ready_slot(axis);
    if (!slot || !velk::lock_record()) return 0;
    velk::put(slot->stwrf, 0);
    velk::unlock_record();
    return 1;
}

VELKCOM_API int32_t VELKCOM_CALL check_stwrf(int32_t axis) {
    axis_slot* slot = ready_slot(axis);
    return slot && velk::get(slot->stwrf) == 1 ? 1 : 0;
}

}  // extern "C"
