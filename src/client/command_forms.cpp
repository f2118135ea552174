// The eighteen raw command forms. Each lays out its 11 characters from its arguments and runs
// one exchange with its receive time-out and decoding kind.
#include "client/command_forms.h"

#include <cstring>
#include <initializer_list>

#include "client/command_exchange.h"
#include "velkcom.h"

namespace velk {

namespace {

// A code or text shorter than the characters a form sends is refused: its terminator would
// otherwise go on the wire, or the form would read past its end.
bool has_chars(const char* text, size_t count) {
    // strnlen looks at no more than count characters, so a longer text passes: for count 2, "abc"
    // is accepted and "a" refused.
    return text && strnlen(text, count) == count;
}

// Shared tail of the forms that return status bytes. The status buffer must have room for four
// bytes, which deliver fills and also copies to the slot. No flag output is passed, so a caller
// that wants the drive's error flag has to look in the status bytes, as status_command does.
bool status_form(int32_t axis, std::initializer_list<CommandPart> parts, uint8_t* status,
                 int32_t* error) {
    return exchange_command(axis, parts.begin(), parts.size(), kReceiveTimeoutMs,
                            DecodeKind::status, {status, nullptr, error});
}

bool value_form(int32_t axis, std::initializer_list<CommandPart> parts, int32_t timeout_ms,
                int32_t* value, int32_t* error, bool* flagged = nullptr,
                Repoint repoint = kNoRepoint) {
    return exchange_command(axis, parts.begin(), parts.size(), timeout_ms, DecodeKind::value,
                            {nullptr, value, error, flagged}, repoint);
}

}  // namespace

bool memory_value_command(const char* code, int32_t axis, int32_t operand, int32_t* value,
                          int32_t* error, bool* flagged, Repoint repoint) {
    if (!has_chars(code, 2)) return false;
    return value_form(axis, {code_part(code), hex_part(8, operand)}, kReceiveTimeoutMs, value,
                      error, flagged, repoint);
}

// Differs from memory_value_command in its layout, two fields of two digits instead of one of
// eight, and in asking for the longer receive time-out.
bool table_value_command(const char* code, int32_t axis, int32_t selector, int32_t number,
                         int32_t* value, int32_t* error, bool* flagged) {
    if (!has_chars(code, 2)) return false;
    return value_form(axis, {code_part(code), hex_part(2, selector), hex_part(2, number)},
                      kLongReceiveTimeoutMs, value, error, flagged);
}

}  // namespace velk

using namespace velk;

extern "C" {

// Returns 1 when the drive answered, even if it reported an error, so callers must look at the
// error code before using the value.
VELKCOM_API int32_t VELKCOM_CALL memcmd_form0(const char* code, int32_t axis, int32_t operand,
                                              int32_t* value, int32_t* error) {
    return memory_value_command(code, axis, operand, value, error, nullptr);
}

// Code and two fields of two digits, the same layout as memcmd_form3, but the answer is decoded as
// status bytes rather than as a number.
VELKCOM_API int32_t VELKCOM_CALL memcmd_form1(const char* code, int32_t axis, int32_t selector,
                                              int32_t number, uint8_t* status, int32_t* error) {
    if (!has_chars(code, 2)) return 0;
    return status_form(axis, {code_part(code), hex_part(2, selector), hex_part(2, number)}, status,
                       error);
}

// The preload part must come first, ahead of the code; the rest is laid out as in memcmd_form1.
VELKCOM_API int32_t VELKCOM_CALL hmemcmd_form1(const char* code, int32_t axis, int32_t selector,
                                               int32_t number, uint8_t* status, int32_t* error) {
    if (!has_chars(code, 2)) return 0;
    return status_form(
        axis, {preload_part(), code_part(code), hex_part(2, selector), hex_part(2, number)}, status,
        error);
}

// Sends one field of two digits after the code and adds nothing for a second one.
VELKCOM_API int32_t VELKCOM_CALL memcmd_form2(const char* code, int32_t axis, int32_t selector,
                                              uint8_t* status, int32_t* error) {
    if (!has_chars(code, 2)) return 0;
    return status_form(axis, {code_part(code), hex_part(2, selector)}, status, error);
}

// Exported face of table_value_command without the flag output, so a flagged answer shows only
// through its error code.
VELKCOM_API int32_t VELKCOM_CALL memcmd_form3(const char* code, int32_t axis, int32_t selector,
                                              int32_t number, int32_t* value, int32_t* error) {
    return table_value_command(code, axis, selector, number, value, error, nullptr);
}

// A single letter is passed by value, so unlike the code forms there is no length to check. The
// operand fills eight digits. A null status or error makes the call return 0 before anything is
// sent.
VELKCOM_API int32_t VELKCOM_CALL dircmd_form0(char letter, int32_t axis, int32_t operand,
                                              uint8_t* status, int32_t* error) {
    return status_form(axis, {letter_part(letter), hex_part(8, operand)}, status, error);
}

// Same letter and operand as dircmd_form0, with the preload part in front of the letter.
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form0(char letter, int32_t axis, int32_t operand,
                                               uint8_t* status, int32_t* error) {
    return status_form(axis, {preload_part(), letter_part(letter), hex_part(8, operand)}, status,
                       error);
}

// The letter is the whole command here; no operand field follows it.
VELKCOM_API int32_t VELKCOM_CALL dircmd_form1(char letter, int32_t axis, uint8_t* status,
                                              int32_t* error) {
    return status_form(axis, {letter_part(letter)}, status, error);
}

// The preload twin of dircmd_form1 sends the same characters: drives take "d" and "n" at once.
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form1(char letter, int32_t axis, uint8_t* status,
                                               int32_t* error) {
    return status_form(axis, {letter_part(letter)}, status, error);
}

// The two fields differ in width: one digit for first, two for second. dircmd_form3 gives both two
// digits, so the forms cannot stand in for each other even with equal arguments.
VELKCOM_API int32_t VELKCOM_CALL dircmd_form2(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error) {
    return status_form(axis, {letter_part(letter), hex_part(1, first), hex_part(2, second)}, status,
                       error);
}

VELKCOM_API int32_t VELKCOM_CALL dircmd_form3(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error) {
    return status_form(axis, {letter_part(letter), hex_part(2, first), hex_part(2, second)}, status,
                       error);
}

// One field of two digits. dircmd_form5 takes the same arguments but sends a single digit, so the
// choice of form decides the width on the wire.
VELKCOM_API int32_t VELKCOM_CALL dircmd_form4(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error) {
    return status_form(axis, {letter_part(letter), hex_part(2, first)}, status, error);
}

// Keeps the two-digit field of dircmd_form4 behind the preload part.
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form4(char letter, int32_t axis, int32_t first,
                                               uint8_t* status, int32_t* error) {
    return status_form(axis, {preload_part(), letter_part(letter), hex_part(2, first)}, status,
                       error);
}

VELKCOM_API int32_t VELKCOM_CALL dircmd_form5(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error) {
    return status_form(axis, {letter_part(letter), hex_part(1, first)}, status, error);
}

// A fixed field of two digits holding 0 stands before the argument, which moves first to the
// position that second has in dircmd_form3.
VELKCOM_API int32_t VELKCOM_CALL dircmd_form6(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error) {
    return status_form(axis, {letter_part(letter), hex_part(2, 0), hex_part(2, first)}, status,
                       error);
}

// Fields of one, four and four digits. The single leading digit lets one letter serve several
// functions: the operations on 'v' pass 0, 1 or 2 there.
VELKCOM_API int32_t VELKCOM_CALL dircmd_form7(char letter, int32_t axis, int32_t first,
                                              int32_t second, int32_t third, uint8_t* status,
                                              int32_t* error) {
    return status_form(
        axis, {letter_part(letter), hex_part(1, first), hex_part(4, second), hex_part(4, third)},
        status, error);
}

// Here the single digit comes last, after the eight-digit value; the zone operations use it to
// tell their two commands apart.
VELKCOM_API int32_t VELKCOM_CALL dircmd_form8(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error) {
    return status_form(axis, {letter_part(letter), hex_part(8, first), hex_part(1, second)}, status,
                       error);
}

// Sends the caller's own characters instead of building fields. Text beyond kCommandLength is
// ignored, and shorter text is refused. The status bytes have no output here: they reach the
// axis's slot in mode 1, or when a value answer carries the error flag.
VELKCOM_API int32_t VELKCOM_CALL cmd_unform(int32_t axis, int32_t mode, const char* text,
                                            int32_t* value, int32_t* error) {
    if (!has_chars(text, kCommandLength)) return 0;
    CommandPart parts[kCommandLength];
    for (int i = 0; i < kCommandLength; ++i) parts[i] = letter_part(text[i]);
    // Mode 1 leaves value untouched, so it may be null there. Any other mode decodes a number, and
    // a null value then fails before sending.
    DecodeKind kind = mode == 1 ? DecodeKind::status_capture : DecodeKind::value;
    return exchange_command(axis, parts, kCommandLength, kReceiveTimeoutMs, kind,
                            {nullptr, value, error});
}

}  // extern "C"
