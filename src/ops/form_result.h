// How the servo operations judge the command forms they are built on.
#pragma once

#include <cstdint>

namespace velk {

// A form returns 1 whenever the drive answered; an operation succeeds only when the drive
// also reported no error. The flag counts as well as the code: a drive that flags an error
// with code 0 has not done what it was asked.
inline bool form_ok(int32_t form_result, int32_t error, bool flagged = false) {
    return form_result == 1 && error == 0 && !flagged;
}

constexpr uint8_t kErrorFlagBit = 0x80;  // in status byte 3

// Runs a status-kind form (letter or code first, axis second, its own arguments, then the
// status buffer and the error code) and judges it. The status bytes stay in the axis's slot,
// so the caller's copy is dropped.
template <typename Form, typename Key, typename... Args>
bool status_command(Form form, Key key, int32_t axis, Args... args) {
    uint8_t status[4];
    int32_t error = 0;
    int32_t answered = form(key, axis, args..., status, &error);
    return form_ok(answered, error, answered == 1 && (status[3] & kErrorFlagBit) != 0);
}

}  // namespace velk
