// Answer decoding on arbitrary characters: it never reads past the terminator, and a decoded
// answer agrees with itself (error code from the status bytes, value only without the flag).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/answer_decode.h"

using velk::decode_answer;
using velk::DecodedAnswer;
using velk::DecodeKind;

// Byte 0 picks the decode kind and the rest becomes the answer text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    DecodeKind kind = static_cast<DecodeKind>(data[0] % 3);
    ++data;
    --size;
    char* rsp = static_cast<char*>(std::malloc(size + 1));
    if (size) std::memcpy(rsp, data, size);
    rsp[size] = 0;

    DecodedAnswer d;
    // A refused answer must leave d as it was, and the fill gives the comparison below a known
    // pattern to hold it against.
    std::memset(&d, 0xA5, sizeof d);
    DecodedAnswer before = d;
    bool ok = decode_answer(rsp, kind, &d);
    if (!ok) {
        if (std::memcmp(&d, &before, sizeof d) != 0) std::abort();
    } else {
        // Character 0 is not checked. Characters 1 to 8 are the status and a value takes 2 to 9,
        // hence 10 characters instead of 9.
        size_t need = kind == DecodeKind::value ? 10 : 9;
        if (std::strlen(rsp) < need) std::abort();
        for (size_t i = 1; i < need; ++i) {
            if (velk::hex_digit_value(rsp[i]) < 0) std::abort();
        }
        uint32_t v = 0;
        for (int i = 1; i <= 8; ++i)
            v = v << 4 | static_cast<uint32_t>(velk::hex_digit_value(rsp[i]));
        // status[0] is the least significant byte: digits 80120000 give status[3] 0x80 and
        // status[2] 0x12, so the flag is set and the code is 0x12.
        for (int i = 0; i < 4; ++i) {
            if (d.status[i] != static_cast<uint8_t>(v >> (8 * i))) std::abort();
        }
        if (d.error_flag != ((d.status[3] & 0x80) != 0)) std::abort();
        if (d.error_code != (d.error_flag ? d.status[2] : 0)) std::abort();
        if (d.has_value != (kind == DecodeKind::value && !d.error_flag)) std::abort();
        if (d.has_value) {
            // The value shares seven digits with the status: 000000010 reads as status 1 and value
            // 0x10.
            uint32_t value = 0;
            for (int i = 2; i <= 9; ++i) {
                value = value << 4 | static_cast<uint32_t>(velk::hex_digit_value(rsp[i]));
            }
            if (static_cast<uint32_t>(d.value) != value) std::abort();
        }
    }
    std::free(rsp);
    return 0;
}
