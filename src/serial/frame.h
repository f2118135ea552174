// The 16-byte frames of the wire protocol: building requests and the all-ENQ frame, and
// checking responses. Pure functions over caller-owned buffers, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::frame {

constexpr size_t kFrameSize = 16;
constexpr size_t kDataLength = 10;  // data characters of a response, bytes 3 to 12
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kResponseMark = 'U';

// (256 - sum of bytes 1 to 12) mod 256.
uint8_t checksum(const uint8_t* frame);

// STX, the axis digit, the first 11 characters of cmd, the checksum digits, ETX.
// False, and nothing written, for an axis that one hexadecimal digit cannot carry.
bool build_request(uint8_t* out, unsigned axis, const char* cmd);
// STX, fourteen ENQ, ETX.
void build_enq(uint8_t* out);

// Why a response was refused, in the order the tests are made.
enum class Check {
    ok,
    axis_not_hex,      // byte 2 is no hexadecimal digit
    no_stx,            // byte 0
    not_response,      // byte 1 is not 'U'
    no_etx,            // byte 15
    wrong_axis,        // byte 2 names another axis
    checksum_not_hex,  // bytes 13 and 14 are not two hexadecimal digits
    checksum_wrong,
};

// The tests a response passes before its data is taken: axis digit readable, STX, 'U', ETX,
// the axis asked.
Check check_framing(const uint8_t* frame, int axis);
// The checksum digits of bytes 13 and 14 against bytes 1 to 12. ETX is not looked at.
Check check_checksum(const uint8_t* frame);
// Both, framing first.
Check check_response(const uint8_t* frame, int axis);

const char* check_name(Check check);

}  // namespace velk::frame
