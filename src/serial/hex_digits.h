// Reading hexadecimal digits, the one way the wire and the configuration file both need.
#pragma once

namespace velk {

// Value of one hexadecimal digit, either case; -1 for any other character. Deliberately
// stricter than a scanf conversion: no blanks skipped, no sign, no prefix.
constexpr int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace velk
