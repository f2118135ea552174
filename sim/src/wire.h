// The wire protocol as a drive sees it: checksums, hex fields, request decoding and answer
// frames. Written apart from the library's codec on purpose, so that the two check each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::sim::wire {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEnq = 0x05;
constexpr size_t kFrameSize = 16;

using Frame = std::array<uint8_t, kFrameSize>;

// (256 - sum of bytes 1 to 12) mod 256.
uint8_t checksum(const uint8_t* frame);

int hex_digit_value(uint8_t c);  // -1 for anything but 0-9, a-f, A-F
char hex_digit(unsigned value, bool upper = true);

// width hex digits of text from pos; false if any is not a hex digit or text is too short.
bool parse_hex(const std::string& text, size_t pos, size_t width, uint32_t& out);
std::string to_hex(uint32_t value, int width);

bool is_enq_frame(const Frame& frame);

// STX "U" axis digit, the 10 data characters, checksum, ETX.
Frame answer_frame(int axis, const std::string& data10);
// Sets the checksum digits to match bytes 1 to 12 as they are.
void seal(Frame& frame);

std::string status_data(uint32_t status_word);
std::string value_data(int32_t value);

}  // namespace velk::sim::wire
