// Response checking and request building on arbitrary bytes, against a plain model of the rules:
// STX, 'U', ETX and the axis asked, the axis digit and both checksum digits hexadecimal in
// either case, and bytes 1 to 12 plus the checksum adding up to zero. A request built for any
// axis the bus has is a well-formed frame that carries its command unchanged; one for any other
// axis is refused and nothing is written.
//
// Input: byte 0 picks the axis asked (-1 to 16), byte 1 the case of the digits of the response
// the model builds, then 16 bytes of a frame and 11 of a command (missing bytes are zero).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "serial/frame.h"

namespace {

using velk::frame::Check;

int model_hex(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

unsigned model_sum(const uint8_t* frame) {
    unsigned sum = 0;
    for (int i = 1; i <= 12; ++i) sum += frame[i];
    return sum & 0xFF;
}

Check model_framing(const uint8_t* f, int axis) {
    if (model_hex(f[2]) < 0) return Check::axis_not_hex;
    if (f[0] != 0x02) return Check::no_stx;
    if (f[1] != 'U') return Check::not_response;
    if (f[15] != 0x03) return Check::no_etx;
    if (model_hex(f[2]) != axis) return Check::wrong_axis;
    return Check::ok;
}

Check model_checksum(const uint8_t* f) {
    int high = model_hex(f[13]);
    int low = model_hex(f[14]);
    if (high < 0 || low < 0) return Check::checksum_not_hex;
    return ((model_sum(f) + static_cast<unsigned>(high * 16 + low)) & 0xFF) == 0
               ? Check::ok
               : Check::checksum_wrong;
}

char digit(unsigned value, bool lower) {
    return (lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0xF];
}

// Exactly 16 bytes on the heap, so that a read past the frame is caught.
uint8_t* frame_copy(const uint8_t* bytes) {
    uint8_t* f = static_cast<uint8_t*>(std::malloc(velk::frame::kFrameSize));
    std::memcpy(f, bytes, velk::frame::kFrameSize);
    return f;
}

void check_arbitrary_frame(const uint8_t* bytes, int axis) {
    uint8_t* f = frame_copy(bytes);
    const Check framing = model_framing(f, axis);
    const Check sum = model_checksum(f);
    if (velk::frame::check_framing(f, axis) != framing) std::abort();
    if (velk::frame::check_checksum(f) != sum) std::abort();
    if (velk::frame::check_response(f, axis) != (framing != Check::ok ? framing : sum))
        std::abort();
    if (velk::frame::checksum(f) != ((256 - model_sum(f)) & 0xFF)) std::abort();
    if (std::memcmp(f, bytes, velk::frame::kFrameSize) != 0) std::abort();  // read only
    std::free(f);
}

// A response the model builds from the input's data characters: accepted for its own axis and
// for no other.
void check_model_response(const uint8_t* data10, int axis, uint8_t flags) {
    if (axis < 0 || axis > 15) return;
    uint8_t bytes[16];
    bytes[0] = 0x02;
    bytes[1] = 'U';
    bytes[2] = static_cast<uint8_t>(digit(static_cast<unsigned>(axis), flags & 1));
    std::memcpy(bytes + 3, data10, 10);
    unsigned sum = (256 - model_sum(bytes)) & 0xFF;
    bytes[13] = static_cast<uint8_t>(digit(sum >> 4, flags & 2));
    bytes[14] = static_cast<uint8_t>(digit(sum, flags & 4));
    bytes[15] = 0x03;
    uint8_t* f = frame_copy(bytes);
    if (velk::frame::check_response(f, axis) != Check::ok) std::abort();
    if (velk::frame::check_response(f, (axis + 1) % 16) != Check::wrong_axis) std::abort();
    std::free(f);
}

void check_request(const uint8_t* cmd_bytes, int axis) {
    char* cmd = static_cast<char*>(std::malloc(11));  // exactly the 11 characters sent
    std::memcpy(cmd, cmd_bytes, 11);
    uint8_t out[17];
    std::memset(out, 0xEE, sizeof out);
    const unsigned wanted = static_cast<unsigned>(axis);
    const bool built = velk::frame::build_request(out, wanted, cmd);
    if (built != (axis >= 0 && axis <= 15)) std::abort();
    if (!built) {
        for (uint8_t b : out)
            if (b != 0xEE) std::abort();
    } else {
        if (out[0] != 0x02 || out[15] != 0x03 || out[16] != 0xEE) std::abort();
        if (out[1] != static_cast<uint8_t>(digit(wanted, false))) std::abort();
        if (std::memcmp(out + 2, cmd, 11) != 0) std::abort();
        if (model_hex(out[13]) < 0 || model_hex(out[14]) < 0) std::abort();
        if (out[13] >= 'a' || out[14] >= 'a') std::abort();  // upper case on the way out
        if (model_checksum(out) != Check::ok) std::abort();
    }
    if (velk::frame::build_request(out, 0, nullptr)) std::abort();
    std::free(cmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t input[2 + 16 + 11] = {};
    std::memcpy(input, data, size < sizeof input ? size : sizeof input);
    const int axis = static_cast<int>(input[0] % 18) - 1;
    const uint8_t flags = input[1];
    const uint8_t* frame = input + 2;
    const uint8_t* cmd = input + 18;

    check_arbitrary_frame(frame, axis);
    check_model_response(frame + 3, axis, flags);
    check_request(cmd, axis);

    uint8_t enq[16];
    velk::frame::build_enq(enq);
    if (enq[0] != 0x02 || enq[15] != 0x03) std::abort();
    for (int i = 1; i < 15; ++i)
        if (enq[i] != 0x05) std::abort();
    // The all-ENQ frame is no response: its axis byte is no digit.
    if (velk::frame::check_response(enq, axis) != Check::axis_not_hex) std::abort();

    for (int c = static_cast<int>(Check::ok); c <= static_cast<int>(Check::checksum_wrong); ++c) {
        if (velk::frame::check_name(static_cast<Check>(c)) == nullptr) std::abort();
    }
    return 0;
}
