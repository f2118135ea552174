/*
 * Builds and judges 16-byte frames in the caller's buffer. A request has its axis digit in byte 1,
 * a response in byte 2 after the mark, but in both the body is bytes 1 to 12, so one sum serves
 * both directions. The framing and checksum tests can also be called apart, which lets a receiver
 * act between them.
 */
#include "serial/frame.h"

#include "serial/hex_digits.h"

namespace velk::frame {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Twelve bytes add up to 3060 at most; the cast keeps the sum mod 256.
uint8_t sum_of_body(const uint8_t* frame) {
    unsigned sum = 0;
    for (size_t i = 1; i <= 12; ++i) sum += frame[i];
    return static_cast<uint8_t>(sum);
}

}  // namespace

// A body sum of F0 gives 10 (hexadecimal). A sum of 0 gives 256, which the cast turns into 0.
uint8_t checksum(const uint8_t* frame) {
    return static_cast<uint8_t>(256u - sum_of_body(frame));
}

// Needs 16 bytes at out and 11 readable characters at cmd: the copy does not stop at a zero.
bool build_request(uint8_t* out, unsigned axis, const char* cmd) {
    if (axis > 15 || cmd == nullptr) return false;
    out[0] = kStx;
    out[1] = static_cast<uint8_t>(kUpperHex[axis]);
    for (size_t i = 0; i < 11; ++i) out[2 + i] = static_cast<uint8_t>(cmd[i]);
    // Bytes 1 to 12 have to be in place before this.
    const uint8_t sum = checksum(out);
    out[13] = static_cast<uint8_t>(kUpperHex[sum >> 4]);
    out[14] = static_cast<uint8_t>(kUpperHex[sum & 0x0F]);
    out[15] = kEtx;
    return true;
}

void build_enq(uint8_t* out) {
    out[0] = kStx;
    for (size_t i = 1; i < kFrameSize - 1; ++i) out[i] = kEnq;
    out[kFrameSize - 1] = kEtx;
}

Check check_framing(const uint8_t* frame, int axis) {
    // Read first, so an unreadable axis digit is reported even when STX is missing too. Either
    // case passes: 'a' and 'A' are both axis 10.
    const int digit = hex_digit_value(frame[2]);
    if (digit < 0) return Check::axis_not_hex;
    if (frame[0] != kStx) return Check::no_stx;
    if (frame[1] != kResponseMark) return Check::not_response;
    if (frame[15] != kEtx) return Check::no_etx;
    if (digit != axis) return Check::wrong_axis;
    return Check::ok;
}

Check check_checksum(const uint8_t* frame) {
    const int high = hex_digit_value(frame[13]);
    const int low = hex_digit_value(frame[14]);
    if (high < 0 || low < 0) return Check::checksum_not_hex;
    const unsigned value = static_cast<unsigned>(high * 16 + low);
    // A body sum of F0 with the digits "10" makes hexadecimal 100, whose low byte is 0.
    if (((value + sum_of_body(frame)) & 0xFFu) != 0) return Check::checksum_wrong;
    return Check::ok;
}

Check check_response(const uint8_t* frame, int axis) {
    const Check framing = check_framing(frame, axis);
    if (framing != Check::ok) return framing;
    return check_checksum(frame);
}

const char* check_name(Check check) {
    switch (check) {
        case Check::ok:
            return "ok";
        case Check::axis_not_hex:
            return "axis_not_hex";
        case Check::no_stx:
            return "no_stx";
        case Check::not_response:
            return "not_response";
        case Check::no_etx:
            return "no_etx";
        case Check::wrong_axis:
            return "wrong_axis";
        case Check::checksum_not_hex:
            return "checksum_not_hex";
        case Check::checksum_wrong:
            return "checksum_wrong";
    }
    return "unknown";
}

}  // namespace velk::frame
