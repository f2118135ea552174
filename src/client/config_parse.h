// The values of "ZINTSIO.INI" and the axis list they describe.
#pragma once

#include <cstdint>

#include "channel/channel_record.h"

namespace velk {

// Buffer sizes of the keys, terminator included: values are cut to one less.
constexpr int kPortValueSize = 64;
constexpr int kBrslValueSize = 4;
constexpr int kDigitValueSize = 2;
constexpr int kAxisValueSize = 64;

constexpr int32_t kDefaultBaudCode = 0x14;  // "14": code 20, 115200 baud
constexpr int32_t kDefaultRetryCount = 2;

struct link_config {
    char port[kPortValueSize];
    int32_t baud_code;
    int32_t retry_count;
    int32_t reset_on_error;
    int32_t auto_baud;
    int32_t axis_list[kAxisCount];
};

// "BRSL": at most two leading hexadecimal digits; text without one gives `fallback`.
int32_t parse_baud_value(const char* text, int32_t fallback);
// "NRT", "RESET", "AUTOMATIC": one leading decimal digit; text without one gives `fallback`.
int32_t parse_digit_value(const char* text, int32_t fallback);
// "AXIS": every entry -1, then each two-character decimal number from positions 0, 2, 4, ...
// (the last one a single character when the length is odd) marks its axis with 0. A number
// outside 0 to 15, or characters that hold no number, name no axis.
void parse_axis_value(const char* text, int32_t list[kAxisCount]);

}  // namespace velk
