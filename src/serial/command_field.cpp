// Laying out the 11 command characters.
#include "serial/command_field.h"

namespace velk {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Characters a field takes in the command. A value outside the enum gets 0, and build_command then
// adds nothing for it.
int field_width(FieldKind kind) {
    switch (kind) {
        case FieldKind::letter:
        case FieldKind::preload:
        case FieldKind::hex1:
            return 1;
        case FieldKind::code:
        case FieldKind::hex2:
            return 2;
        case FieldKind::hex4:
            return 4;
        case FieldKind::hex8:
            return 8;
    }
    return 0;
}

}  // namespace

// Digits are made from the low end and stored from the back of the buffer, so text starts at the
// leading digit. For 300 (hexadecimal 12C) a width of 4 gives one pad and "012C", a width of 2
// gives "12". Exactly width characters are written, with no terminating zero.
void put_hex_field(char* out, uint32_t value, int width) {
    if (out == nullptr || width <= 0) return;
    char digits[8];
    int count = 0;
    // Runs at least once, so that 0 still yields one digit; 32 bits give at most 8, the size of
    // the buffer.
    do {
        digits[7 - count] = kHexDigits[value & 0xFu];
        value >>= 4;
        ++count;
    } while (value != 0);
    const char* text = digits + 8 - count;
    // Narrower than the number: keep its leading digits, as the drives expect.
    int pad = width > count ? width - count : 0;
    for (int i = 0; i < width; ++i) out[i] = i < pad ? '0' : text[i - pad];
}

void build_command(char out[kCommandLength], const CommandPart* parts, size_t count) {
    if (out == nullptr) return;
    for (int i = 0; i < kCommandLength; ++i) out[i] = '0';
    if (parts == nullptr) return;
    int pos = 0;
    for (size_t p = 0; p < count && pos < kCommandLength; ++p) {
        const CommandPart& part = parts[p];
        int width = field_width(part.kind);
        char field[8];
        switch (part.kind) {
            case FieldKind::letter:
                field[0] = static_cast<char>(part.value);
                break;
            case FieldKind::code:
                // Never read past a code's end: what a short or missing code leaves is filler.
                field[0] = '0';
                field[1] = '0';
                if (part.code != nullptr && part.code[0] != '\0') {
                    field[0] = part.code[0];
                    if (part.code[1] != '\0') field[1] = part.code[1];
                }
                break;
            case FieldKind::preload:
                field[0] = 'h';
                break;
            default:
                put_hex_field(field, part.value, width);
                break;
        }
        // Cuts a field at the end of the command: a hex8 field that starts at position 8 puts out
        // its first three digits only.
        for (int i = 0; i < width && pos < kCommandLength; ++i) out[pos++] = field[i];
    }
}

}  // namespace velk
