// Motion and control commands: one command form each, with a fixed letter and, for some, a
// fixed value that tells functions sharing a letter apart.
#include "ops/form_result.h"
#include "velkcom.h"

using velk::status_command;

extern "C" {

// Returns 1 only if the drive answered with error code 0 and a clear error flag. The result
// concerns the command alone: nothing here waits for the movement to end.
VELKCOM_API int32_t VELKCOM_CALL move_abs(int32_t axis, int32_t position) {
    return status_command(dircmd_form0, 'a', axis, position);
}

VELKCOM_API int32_t VELKCOM_CALL hmove_abs(int32_t axis, int32_t position) {
    return status_command(hdircmd_form0, 'a', axis, position);
}

// Laid out exactly like move_abs; the letter alone makes the operand an increment instead of a
// position.
VELKCOM_API int32_t VELKCOM_CALL move_inc(int32_t axis, int32_t increment) {
    return status_command(dircmd_form0, 'm', axis, increment);
}

VELKCOM_API int32_t VELKCOM_CALL hmove_inc(int32_t axis, int32_t increment) {
    return status_command(hdircmd_form0, 'm', axis, increment);
}

VELKCOM_API int32_t VELKCOM_CALL move_jog(int32_t axis, int32_t value) {
    return status_command(dircmd_form0, 'j', axis, value);
}

VELKCOM_API int32_t VELKCOM_CALL hmove_jog(int32_t axis, int32_t value) {
    return status_command(hdircmd_form0, 'j', axis, value);
}

// Uses dircmd_form4, so the value has two digits, not the eight of the other moves.
VELKCOM_API int32_t VELKCOM_CALL move_org(int32_t axis, int32_t value) {
    return status_command(dircmd_form4, 'o', axis, value);
}

VELKCOM_API int32_t VELKCOM_CALL hmove_org(int32_t axis, int32_t value) {
    return status_command(hdircmd_form4, 'o', axis, value);
}

VELKCOM_API int32_t VELKCOM_CALL follow_position(int32_t axis) {
    return status_command(dircmd_form1, 'd', axis);
}

// "d" takes effect at once even in a preload sequence, so its twin sends no "h".
VELKCOM_API int32_t VELKCOM_CALL hfollow_position(int32_t axis) {
    return status_command(hdircmd_form1, 'd', axis);
}

// Only the letter is sent, so the command itself carries no target or value.
VELKCOM_API int32_t VELKCOM_CALL start_preload_command(int32_t axis) {
    return status_command(dircmd_form1, 't', axis);
}

// The same characters as the status query: "n" also drops what the drive holds preloaded.
VELKCOM_API int32_t VELKCOM_CALL clear_preload_command(int32_t axis) {
    return status_command(hdircmd_form1, 'n', axis);
}

VELKCOM_API int32_t VELKCOM_CALL write_position(int32_t axis, int32_t value) {
    return status_command(dircmd_form0, 'b', axis, value);
}

VELKCOM_API int32_t VELKCOM_CALL write_inpos(int32_t axis, int32_t value) {
    return status_command(dircmd_form0, 'i', axis, value);
}

// Both values go out as fields of two digits, first before second.
VELKCOM_API int32_t VELKCOM_CALL write_trqlim(int32_t axis, int32_t first, int32_t second) {
    return status_command(dircmd_form3, 'l', axis, first, second);
}

// The leading digit 2 separates this from move_rotate, which sends the same letter and the same
// two four-digit fields.
VELKCOM_API int32_t VELKCOM_CALL write_velocity(int32_t axis, int32_t first, int32_t second) {
    return status_command(dircmd_form7, 'v', axis, 2, first, second);
}

// The flag is reduced to 1 or 0 before sending. Passed on as it is, a flag of 2 would produce the
// command of write_velocity.
VELKCOM_API int32_t VELKCOM_CALL move_rotate(int32_t axis, int32_t flag, int32_t first,
                                             int32_t second) {
    return status_command(dircmd_form7, 'v', axis, flag != 0 ? 1 : 0, first, second);
}

// The closing digit 0 selects this zone and 1 that of write_rzone; letter and value field are the
// same in both.
VELKCOM_API int32_t VELKCOM_CALL write_fzone(int32_t axis, int32_t value) {
    return status_command(dircmd_form8, 'z', axis, value, 0);
}

VELKCOM_API int32_t VELKCOM_CALL write_rzone(int32_t axis, int32_t value) {
    return status_command(dircmd_form8, 'z', axis, value, 1);
}

// First has a single digit and second has two, so the arguments are not interchangeable.
VELKCOM_API int32_t VELKCOM_CALL select_svparm(int32_t axis, int32_t first, int32_t second) {
    return status_command(dircmd_form2, 'g', axis, first, second);
}

// Shares its letter with set_soff; the one digit after it, 1 here and 0 there, is the whole
// difference.
VELKCOM_API int32_t VELKCOM_CALL set_son(int32_t axis) {
    return status_command(dircmd_form5, 'q', axis, 1);
}

VELKCOM_API int32_t VELKCOM_CALL set_soff(int32_t axis) {
    return status_command(dircmd_form5, 'q', axis, 0);
}

// The argument 3 must stay distinct from the 2 of reset_memory, as both send the letter 'r'
// through the same form.
VELKCOM_API int32_t VELKCOM_CALL reset_alarm(int32_t axis) {
    return status_command(dircmd_form4, 'r', axis, 3);
}

VELKCOM_API int32_t VELKCOM_CALL reset_memory(int32_t axis) {
    return status_command(dircmd_form4, 'r', axis, 2);
}

// dircmd_form6 puts a zero field ahead of the value; dircmd_form4 would place the value directly
// after the letter.
VELKCOM_API int32_t VELKCOM_CALL config_pio(int32_t axis, int32_t value) {
    return status_command(dircmd_form6, 's', axis, value);
}

}  // extern "C"
