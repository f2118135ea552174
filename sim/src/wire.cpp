/*
 * Builds the 16-byte frames of the bus and reads their hex fields. The data helpers produce ten
 * characters, answer_frame puts them behind the header, and seal writes the checksum of bytes 1 to
 * 12 as two hex digits. Nothing here keeps state between calls.
 */
#include "wire.h"

namespace velk::sim::wire {

uint8_t checksum(const uint8_t* frame) {
    unsigned sum = 0;
    for (size_t i = 1; i <= 12; ++i) sum += frame[i];
    // The last mask turns 256 into 0 when the low byte of the sum is zero. 'U' and eleven '0' add
    // up to 613, low byte 0x65, which gives 0x9B.
    return static_cast<uint8_t>((256 - (sum & 0xFF)) & 0xFF);
}

int hex_digit_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

char hex_digit(unsigned value, bool upper) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    return (upper ? kUpper : kLower)[value & 0xF];
}

bool parse_hex(const std::string& text, size_t pos, size_t width, uint32_t& out) {
    if (pos + width > text.size()) return false;
    uint32_t value = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        int digit = hex_digit_value(static_cast<uint8_t>(text[i]));
        if (digit < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    out = value;
    return true;
}

std::string to_hex(uint32_t value, int width) {
    // Filled from the right, so digits beyond width are dropped: 0x1234 in width 3 gives 234.
    std::string text(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i) {
        text[static_cast<size_t>(i)] = hex_digit(value & 0xF);
        value >>= 4;
    }
    return text;
}

bool is_enq_frame(const Frame& frame) {
    if (frame[0] != kStx || frame[15] != kEtx) return false;
    for (size_t i = 1; i <= 14; ++i)
        if (frame[i] != kEnq) return false;
    return true;
}

void seal(Frame& frame) {
    uint8_t sum = checksum(frame.data());
    frame[13] = static_cast<uint8_t>(hex_digit(sum >> 4));
    frame[14] = static_cast<uint8_t>(hex_digit(sum));
}

Frame answer_frame(int axis, const std::string& data10) {
    Frame frame{};
    frame[0] = kStx;
    frame[1] = 'U';
    frame[2] = static_cast<uint8_t>(hex_digit(static_cast<unsigned>(axis)));
    // Short data is padded with '0' on the right, and characters past the tenth are dropped.
    for (size_t i = 0; i < 10; ++i)
        frame[3 + i] = static_cast<uint8_t>(i < data10.size() ? data10[i] : '0');
    seal(frame);
    frame[15] = kEtx;
    return frame;
}

std::string status_data(uint32_t status_word) {
    return "0" + to_hex(status_word, 8) + "0";
}

std::string value_data(int32_t value) {
    // The cast keeps the two's complement bits, so -1 becomes 00FFFFFFFF.
    return "00" + to_hex(static_cast<uint32_t>(value), 8);
}

}  // namespace velk::sim::wire
