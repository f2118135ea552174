// The ten data characters of an answer and what they mean.
//
// rsp[0] is not examined; rsp[1..8] are the status word v (eight hexadecimal digits, most
// significant first); rsp[2..9] are a value. The top bit of v is the drive's error flag, and
// its third byte is then the drive error code.
#pragma once

#include <cstdint>

#include "serial/hex_digits.h"

namespace velk {

enum class DecodeKind : uint8_t {
    status,          // the four status bytes go to the caller and the slot
    value,           // the value goes to the caller, unless the drive reported an error
    status_capture,  // the status goes to the slot only; the caller gets the error code
};

struct DecodedAnswer {
    uint8_t status[4];   // v, least significant byte first
    bool error_flag;     // bit 31 of v
    int32_t error_code;  // status[2] when error_flag, else 0
    bool has_value;      // value kind without error flag
    int32_t value;       // rsp[2..9] as a 32-bit two's-complement number
};

// Parses the answer characters for the given kind. False when a character that the kind reads
// is no hexadecimal digit (rsp[1..8], and rsp[9] for the value kind): such an answer is no
// answer.
bool decode_answer(const char* rsp, DecodeKind kind, DecodedAnswer* out);

}  // namespace velk
