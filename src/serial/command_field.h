// The 11 command characters of a request, laid out from fields: a letter, a two-character
// code, the preload mark "h", and upper-case hexadecimal numbers of 1, 2, 4 or 8 digits, with
// "0" in every position the fields leave free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/wire_limits.h"

namespace velk {

enum class FieldKind : uint8_t { letter, code, preload, hex1, hex2, hex4, hex8 };

struct CommandPart {
    FieldKind kind;
    uint32_t value;    // the letter, or the number (its 32 bits, taken as unsigned)
    const char* code;  // the code's first two characters, for FieldKind::code
};

// Lays the parts out in order from position 0 and fills the rest with '0'. A number whose
// hexadecimal text is longer than its field keeps its leading digits (300 in two digits is
// "12"). Parts that would run past position 10 are cut there.
void build_command(char out[kCommandLength], const CommandPart* parts, size_t count);

// The hexadecimal text of value in `width` characters, by the same rule.
void put_hex_field(char* out, uint32_t value, int width);

constexpr CommandPart letter_part(char letter) {
    return {FieldKind::letter, static_cast<uint8_t>(letter), nullptr};
}
constexpr CommandPart code_part(const char* code) {
    return {FieldKind::code, 0, code};
}
constexpr CommandPart preload_part() {
    return {FieldKind::preload, 0, nullptr};
}
constexpr CommandPart hex_part(int width, int32_t value) {
    FieldKind kind = width == 1   ? FieldKind::hex1
                     : width == 2 ? FieldKind::hex2
                     : width == 4 ? FieldKind::hex4
                                  : FieldKind::hex8;
    return {kind, static_cast<uint32_t>(value), nullptr};
}

}  // namespace velk
