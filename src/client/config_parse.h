// The values of "ZINTSIO.INI" and the axis list they describe.
#pragma once

#include <cstdint>

#include "serial/wire_limits.h"

namespace velk {

// Buffer sizes of the keys, terminator included: values are cut to one less.
constexpr int kPortValueSize = 64;
constexpr int kBrslValueSize = 4;
constexpr int kDigitValueSize = 2;
constexpr int kAxisValueSize = 64;

constexpr int32_t kDefaultBaudCode = 0x14;  // "14": code 20, 115200 baud
constexpr int32_t kDefaultRetryCount = 2;

struct LinkConfig {
    char port[kPortValueSize];
    int32_t baud_code;
    int32_t retry_count;
    int32_t reset_on_error;
    int32_t auto_baud;
    int32_t axis_list[kAxisCount];
    int32_t rs485;  // "RS485": -1 when absent (the device is left as it is), else 0 or 1
};

// "BRSL": the first one or two characters, as far as they are hexadecimal digits (either
// case), read as one number: "14" is 20, "5" is 5, "5x" is 5, "123" is 0x12. No blank, sign or
// "0x" is skipped, so text that does not begin with a hexadecimal digit gives `fallback`.
int32_t parse_baud_value(const char* text, int32_t fallback);
// "NRT", "RESET", "AUTOMATIC": the value of the first character when it is a decimal digit,
// else `fallback` (no blank or sign is skipped).
int32_t parse_digit_value(const char* text, int32_t fallback);
// "AXIS": every entry -1, then each two-character decimal number from positions 0, 2, 4, ...
// (the last one a single character when the length is odd) marks its axis with 0. A number
// outside 0 to 15, or characters that hold no number, name no axis.
//
// Within its own one or two characters a number is read like "%2d", never looking past them:
// an optional leading blank, an optional sign, then the digits up to the first other
// character. " 5", "5 ", "5x", "+5" and "05" are 5; "-0" is 0; "-1", "16" and "99" are out of
// range; "x5", "  ", "- " and "ab" hold no number. A null text names no axis.
void parse_axis_value(const char* text, int32_t list[kAxisCount]);
}  // namespace velk
