// Decoding the answer characters. Every character read must be a hexadecimal digit: a frame
// that passed its checksum but carries anything else is refused rather than half-read.
#include "client/answer_decode.h"

namespace velk {

namespace {

// Eight digits from text; stops at the first bad one, so it never reads past a terminator.
bool parse_word(const char* text, uint32_t* word) {
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        int d = hex_digit_value(text[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *word = v;
    return true;
}

}  // namespace

bool decode_answer(const char* rsp, DecodeKind kind, DecodedAnswer* out) {
    // rsp[0] carries nothing, but a terminator there means the fields after it are not there.
    if (rsp == nullptr || out == nullptr || rsp[0] == '\0') return false;
    uint32_t v = 0;
    if (!parse_word(rsp + 1, &v)) return false;
    uint32_t value = 0;
    // The value kind reads rsp[9] too, whether or not the error flag leaves the value unused.
    if (kind == DecodeKind::value && !parse_word(rsp + 2, &value)) return false;

    DecodedAnswer d{};
    for (int i = 0; i < 4; ++i) d.status[i] = static_cast<uint8_t>(v >> (8 * i));
    d.error_flag = (v & 0x80000000u) != 0;
    d.error_code = d.error_flag ? static_cast<int32_t>((v >> 16) & 0xFFu) : 0;
    d.has_value = kind == DecodeKind::value && !d.error_flag;
    d.value = d.has_value ? static_cast<int32_t>(value) : 0;
    *out = d;
    return true;
}

}  // namespace velk
