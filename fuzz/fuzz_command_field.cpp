// Command fields from arbitrary parts, checked against a plain model: each part's text laid
// end to end, "0" after it, all cut to 11 characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serial/command_field.h"

using velk::CommandPart;
using velk::FieldKind;
using velk::kCommandLength;

namespace {

// The model's text of one part; returns its length.
int model_part(const CommandPart& part, char* text) {
    switch (part.kind) {
        case FieldKind::letter:
            text[0] = static_cast<char>(part.value);
            return 1;
        case FieldKind::preload:
            text[0] = 'h';
            return 1;
        case FieldKind::code: {
            // A missing character stays '0': the code "A" gives A0, and an empty code gives 00
            // whatever follows its terminator.
            text[0] = text[1] = '0';
            if (part.code[0] != 0) {
                text[0] = part.code[0];
                if (part.code[1] != 0) text[1] = part.code[1];
            }
            return 2;
        }
        // The precision is a minimum, so a wide value prints in full and the copy keeps its
        // leading digits: 0x12C at width 2 gives 12, while 5 at width 4 gives 0005.
        default: {
            int width = part.kind == FieldKind::hex1   ? 1
                        : part.kind == FieldKind::hex2 ? 2
                        : part.kind == FieldKind::hex4 ? 4
                                                       : 8;
            char full[16];
            std::snprintf(full, sizeof full, "%.*X", width, part.value);
            std::memcpy(text, full, width);
            return width;
        }
    }
}

}  // namespace

// Each seven-byte record becomes one part, and build_command and the model are given the same
// parts. A short tail makes no part, nor do records past the eighth.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kPartBytes = 7;  // kind, four value bytes, two code characters
    size_t count = size / kPartBytes;
    if (count > 8) count = 8;
    CommandPart parts[8];
    char codes[8][3];
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = data + i * kPartBytes;
        uint32_t value = static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 |
                         static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 24;
        codes[i][0] = static_cast<char>(p[5]);
        codes[i][1] = static_cast<char>(p[6]);
        codes[i][2] = 0;
        parts[i] = {static_cast<FieldKind>(p[0] % 7), value, codes[i]};
    }

    char* out = static_cast<char*>(std::malloc(kCommandLength));
    velk::build_command(out, parts, count);

    // A part may start at the last command position and add up to eight characters, so the model
    // needs room past the command. Comparing just kCommandLength characters makes the cut, and the
    // '0' fill supplies whatever the parts leave open.
    char model[kCommandLength + 16];
    std::memset(model, '0', sizeof model);
    int pos = 0;
    for (size_t i = 0; i < count && pos < kCommandLength; ++i)
        pos += model_part(parts[i], model + pos);
    if (std::memcmp(out, model, kCommandLength) != 0) std::abort();

    if (count > 0) {
        // Widths run from 1 to 9, so the widest exceeds the eight digits a 32-bit value can fill.
        // The check covers the character set, not the number written.
        int width = static_cast<int>(data[0] % 9) + 1;
        char* field = static_cast<char*>(std::malloc(width));
        velk::put_hex_field(field, parts[0].value, width);
        for (int i = 0; i < width; ++i) {
            bool hex = (field[i] >= '0' && field[i] <= '9') || (field[i] >= 'A' && field[i] <= 'F');
            if (!hex) std::abort();
        }
        std::free(field);
    }
    std::free(out);
    return 0;
}
