// What sending a drive command a second time makes the drive do. A drive that carried out a
// request and whose answer was lost or spoilt on the way back carries out a resend too, so a
// command may go out again as it stands only when doing it twice leaves the drive as doing it
// once does.
#pragma once

#include <cstdint>

#include "serial/wire_limits.h"

namespace velk {

enum class CommandClass : uint8_t {
    idempotent,  // twice is once: reads, status, absolute targets, a pointer set, speeds, stops
    cumulative,  // twice is more: it adds up, or writes at a pointer that it advances
};

// The class of the 11 command characters of a request, by their command letter or code (after
// the preload mark "h"). A command the library does not know is cumulative: nothing says what
// it does, so it is never resent blindly.
CommandClass command_class(const char cmd[kCommandLength]);

// Where a "W4" can be put back before it is resent: a "T4" to the address its word is meant
// for. Only a caller that knows that address can give it; without it a cumulative command goes
// out once.
struct Repoint {
    bool known;
    int32_t address;
};
constexpr Repoint kNoRepoint = {false, 0};

// True when the ten data characters of an answer carry the drive's error flag (the top bit of
// the status word), or cannot show that they do not: data[1] is then no hexadecimal digit.
bool answer_flags_error(const char* data);

}  // namespace velk
