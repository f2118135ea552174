/*
 * Builds 16-byte request frames, takes answers of the same length apart, and moves both through a
 * file descriptor under time limits. A command goes through request() and send(), receive()
 * collects the reply and parse_answer() judges it; ask() makes the whole round in one call. SimBus
 * puts such a port on a simulated bus, and its bring_up() needs a bus that has started, since the
 * port exists only then.
 */
#include "sim_port.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velk::simtest {

namespace {

using Clock = std::chrono::steady_clock;

int hex(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

uint32_t hex_field(const std::string& text, size_t pos, size_t width) {
    return static_cast<uint32_t>(std::strtoul(text.substr(pos, width).c_str(), nullptr, 16));
}

// Clamped at 0 because poll() takes a negative time-out as no limit, so a deadline already past
// would wait for ever.
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

uint8_t checksum_of(const Bytes& frame) {
    unsigned sum = 0;
    for (size_t i = 1; i <= 12 && i < frame.size(); ++i) sum += frame[i];
    // Negating the sum brings the total to 0 modulo 256: axis 0 with "T4000000090" sums to 0x271,
    // so the checksum is 0x100 - 0x71 = 0x8F.
    return static_cast<uint8_t>(-sum);
}

Bytes request(int axis, const std::string& command) {
    char text[32];
    std::snprintf(text, sizeof text, "\x02%X%.11s", axis, command.c_str());
    // Takes STX, the axis digit and 11 command characters, so a command has to be 11 characters
    // long and the axis a single hex digit.
    Bytes frame(text, text + 13);
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", checksum_of(frame));
    frame.push_back(static_cast<uint8_t>(digits[0]));
    frame.push_back(static_cast<uint8_t>(digits[1]));
    frame.push_back(0x03);
    return frame;
}

Bytes enq_frame() {
    Bytes frame(16, 0x05);
    frame.front() = 0x02;
    frame.back() = 0x03;
    return frame;
}

uint32_t Answer::status() const {
    return data.size() == 10 ? hex_field(data, 1, 8) : 0;
}

int32_t Answer::value() const {
    // Eight digits fill all 32 bits, so "FFFFFFFF" comes out as -1.
    return data.size() == 10 ? static_cast<int32_t>(hex_field(data, 2, 8)) : 0;
}

Answer parse_answer(const Bytes& bytes) {
    Answer answer;
    if (bytes.size() != 16) return answer;
    answer.axis = hex(bytes[2]);
    answer.data.assign(bytes.begin() + 3, bytes.begin() + 13);
    int high = hex(bytes[13]);
    int low = hex(bytes[14]);
    unsigned sum = 0;
    for (size_t i = 1; i <= 12; ++i) sum += bytes[i];
    // Only the verdict depends on these rules: axis and data stay filled in when a 16-byte frame
    // is refused.
    answer.valid = bytes[0] == 0x02 && bytes[1] == 'U' && bytes[15] == 0x03 && answer.axis >= 0 &&
                   high >= 0 && low >= 0 &&
                   ((sum + static_cast<unsigned>(high * 16 + low)) & 0xFF) == 0;
    for (char c : answer.data)
        if (hex(static_cast<uint8_t>(c)) < 0) answer.valid = false;
    return answer;
}

RawPort::RawPort(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

RawPort::~RawPort() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawPort::send(const Bytes& bytes) {
    return fd_ >= 0 &&
           ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

Bytes RawPort::receive(size_t count, int timeout_ms) {
    Bytes got;
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < count) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(end)) <= 0) break;
        uint8_t buffer[64];
        // Asks for no more than is still missing, so bytes of a following answer stay queued for
        // the next call.
        size_t want = std::min(sizeof buffer, count - got.size());
        ssize_t n = ::read(fd_, buffer, want);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

Bytes RawPort::receive_until_quiet(int quiet_ms, int limit_ms) {
    Bytes got;
    auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        // The quiet time starts anew after each chunk, while the limit bounds the whole call.
        if (poll(&p, 1, std::min(quiet_ms, remaining_ms(end))) <= 0) break;
        uint8_t buffer[64];
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

void RawPort::drain() {
    receive_until_quiet(20, 500);
}

Bytes RawPort::exchange(int axis, const std::string& command, int timeout_ms) {
    if (!send(request(axis, command))) return {};
    return receive(16, timeout_ms);
}

Answer RawPort::ask(int axis, const std::string& command, int timeout_ms) {
    return parse_answer(exchange(axis, command, timeout_ms));
}

SimBus::SimBus(uint16_t mask) {
    if (bus.start(mask)) port.emplace(bus.path());
}

void SimBus::bring_up(int axis, int baud_code) {
    char write_code[16];
    std::snprintf(write_code, sizeof write_code, "W4%.8X0", baud_code);
    for (const std::string& command :
         {std::string("ptrw0300000"), std::string("T4000000090"), std::string(write_code),
          std::string("T40000000C0"), std::string("W4000000030")})
        port->exchange(axis, command);
    // These frames are sent without reading for an answer.
    for (int i = 0; i < 3; ++i) {
        port->send(enq_frame());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace velk::simtest
