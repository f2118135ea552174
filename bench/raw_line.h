// The baseline: a minimal client of the wire protocol of the benchmark's own, straight on a pty
// with the simulator. It writes a request frame and reads the 16-byte answer, nothing more: no
// purge, no line-error bookkeeping, no hand-over between threads. What the library spends beyond
// this is its own cost.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velk::bench {

using Frame = std::array<uint8_t, 16>;

// STX, the axis digit, the 11 command characters, the checksum digits, ETX.
Frame request_frame(int axis, const char* command11);
// The frame read_svmem sends: "R4", the address as eight digits, "0".
Frame read_request(int axis, int32_t address);
// STX, 'U', the axis asked, ETX and a checksum that adds up.
bool answer_valid(const Frame& answer, int axis);
// The value of a value answer: data characters 2 to 9.
int32_t answer_value(const Frame& answer);

class RawLine {
public:
    RawLine() = default;
    ~RawLine() { close(); }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    // O_RDWR | O_NOCTTY, blocking, raw termios.
    bool open(const std::string& path);
    void close();
    bool write_frame(const Frame& frame);
    // True once 16 bytes have arrived within the time-out.
    bool read_frame(Frame& out, int timeout_ms);
    bool exchange(const Frame& request, Frame& answer, int timeout_ms) {
        return write_frame(request) && read_frame(answer, timeout_ms);
    }

private:
    int fd_ = -1;
};

// The initialisation sequence sent by hand, so that a simulated bus switches to the rate of
// `baud_code` as it does for the library: five exchanges with the axis, then three all-ENQ
// frames 15 ms apart.
bool raw_bring_up(RawLine& line, int axis, int baud_code);

}  // namespace velk::bench
