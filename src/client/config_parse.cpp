// Exact readers for the few number shapes of the configuration file.
#include "client/config_parse.h"

#include "serial/hex_digits.h"

namespace velk {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// One axis number from field[0..len), len 1 or 2; -1 when it holds none.
int32_t axis_number(const char* field, int len) {
    int i = 0;
    if (field[i] == ' ' || field[i] == '\t') ++i;
    bool negative = false;
    if (i < len && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    if (i >= len || !is_digit(field[i])) return -1;
    int32_t n = 0;
    for (; i < len && is_digit(field[i]); ++i) n = n * 10 + (field[i] - '0');
    return negative ? -n : n;
}

}  // namespace

int32_t parse_baud_value(const char* text, int32_t fallback) {
    if (text == nullptr) return fallback;
    int high = hex_digit_value(text[0]);
    if (high < 0) return fallback;
    int low = hex_digit_value(text[1]);
    return low < 0 ? high : high * 16 + low;
}

int32_t parse_digit_value(const char* text, int32_t fallback) {
    if (text == nullptr || !is_digit(text[0])) return fallback;
    return text[0] - '0';
}

void parse_axis_value(const char* text, int32_t list[kAxisCount]) {
    for (int axis = 0; axis < kAxisCount; ++axis) list[axis] = -1;
    if (text == nullptr) return;
    for (const char* p = text; p[0] != '\0'; p += 2) {
        int len = p[1] == '\0' ? 1 : 2;
        int32_t axis = axis_number(p, len);
        // A number names its axis only where the list has an entry for it.
        if (valid_axis(axis)) list[axis] = 0;
        if (len == 1) break;
    }
}

}  // namespace velk
