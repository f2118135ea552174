// The configuration parsers on arbitrary text: axis entries are only -1 or 0, and the number
// readers give a value of their own range or the fallback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/config_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A terminated copy of exactly the input, so that a read past its end is caught.
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (size) std::memcpy(text, data, size);
    text[size] = 0;

    int32_t list[velk::kAxisCount];
    velk::parse_axis_value(text, list);
    size_t len = std::strlen(text);
    for (int axis = 0; axis < velk::kAxisCount; ++axis) {
        if (list[axis] != -1 && list[axis] != 0) std::abort();
        // An axis is named only by a field that holds its digits.
        if (list[axis] == 0) {
            char ones = static_cast<char>('0' + axis % 10);
            if (std::memchr(text, ones, len) == nullptr) std::abort();
        }
    }
    if (len == 0) {
        for (int axis = 0; axis < velk::kAxisCount; ++axis) {
            if (list[axis] != -1) std::abort();
        }
    }

    int32_t baud = velk::parse_baud_value(text, -1000);
    if (baud != -1000 && (baud < 0 || baud > 0xFF)) std::abort();
    int32_t digit = velk::parse_digit_value(text, -1000);
    if (digit != -1000 && (digit < 0 || digit > 9)) std::abort();
    if ((digit == -1000) != !(text[0] >= '0' && text[0] <= '9')) std::abort();

    std::free(text);
    return 0;
}
