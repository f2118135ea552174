/*
 * Exchanges 16-byte frames with a drive over a terminal device, without the library. request_frame
 * builds and checksums a request, RawLine moves the bytes, and answer_valid and answer_value
 * decode what comes back. open has to succeed before frames can move. An answer should pass
 * answer_valid before its value is used, because answer_value reads a bad digit as zero instead of
 * reporting it.
 */
#include "raw_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"

namespace velk::bench {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEnq = 0x05;
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Covers the axis digit and the eleven characters after it; STX, the checksum digits and ETX stay
// out.
uint8_t sum_of_body(const Frame& frame) {
    unsigned sum = 0;
    for (int i = 1; i <= 12; ++i) sum += frame[static_cast<size_t>(i)];
    return static_cast<uint8_t>(sum);
}

}  // namespace

Frame request_frame(int axis, const char* command11) {
    Frame f{};
    f[0] = kStx;
    f[1] = static_cast<uint8_t>(kHex[axis & 0xF]);
    std::memcpy(&f[2], command11, 11);
    // The two's complement, so that body and checksum add up to 0 modulo 256. For a read of
    // address 0x100 on axis 0 the body sums to 615, which is 103 modulo 256; 256 - 103 = 153 =
    // 0x99, sent as "99".
    const uint8_t checksum = static_cast<uint8_t>(256 - sum_of_body(f));
    f[13] = static_cast<uint8_t>(kHex[checksum >> 4]);
    f[14] = static_cast<uint8_t>(kHex[checksum & 0xF]);
    f[15] = kEtx;
    return f;
}

Frame read_request(int axis, int32_t address) {
    char command[12];
    std::snprintf(command, sizeof command, "R4%08X0", static_cast<uint32_t>(address));
    return request_frame(axis, command);
}

bool answer_valid(const Frame& answer, int axis) {
    if (answer[0] != kStx || answer[1] != 'U' || answer[15] != kEtx) return false;
    if (hex_value(answer[2]) != axis) return false;
    const int high = hex_value(answer[13]);
    const int low = hex_value(answer[14]);
    if (high < 0 || low < 0) return false;
    return static_cast<uint8_t>(sum_of_body(answer) + high * 16 + low) == 0;
}

int32_t answer_value(const Frame& answer) {
    uint32_t value = 0;
    for (int i = 5; i <= 12; ++i) {
        const int digit = hex_value(answer[static_cast<size_t>(i)]);
        value = value << 4 | static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    return static_cast<int32_t>(value);
}

bool RawLine::open(const std::string& path) {
    close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // A read returns as soon as one byte is there; read_frame does the gathering and the timing.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        ::close(fd);
        return false;
    }
    // Drops bytes already queued, which would otherwise be taken for the start of the first
    // answer.
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return true;
}

void RawLine::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated close do nothing, which open and the destructor rely on.
    fd_ = -1;
}

bool RawLine::write_frame(const Frame& frame) {
    size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool RawLine::read_frame(Frame& out, int timeout_ms) {
    // One deadline covers the whole frame, so bytes that trickle in do not extend the time-out.
    const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    size_t done = 0;
    while (done < out.size()) {
        const int64_t left = deadline - now_ns();
        if (left <= 0) return false;
        pollfd wait{fd_, POLLIN, 0};
        // Rounded up to whole milliseconds: 1,200,000 ns left gives 2. Rounded down, the last
        // fraction of a millisecond would become a zero time-out and the loop would spin.
        const int rc = poll(&wait, 1, static_cast<int>((left + 999999) / 1000000));
        if (rc < 0 && errno != EINTR) return false;
        if (rc <= 0) continue;
        const ssize_t n = ::read(fd_, out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool raw_bring_up(RawLine& line, int axis, int baud_code) {
    char baud_write[12];
    // The code goes out as eight hex digits: 20 gives "W4000000140".
    std::snprintf(baud_write, sizeof baud_write, "W4%08X0", static_cast<uint32_t>(baud_code));
    const char* sequence[] = {"ptrw0300000", "T4000000090", baud_write, "T40000000C0",
                              "W4000000030"};
    for (const char* command : sequence) {
        Frame answer{};
        if (!line.exchange(request_frame(axis, command), answer, 500)) return false;
        if (!answer_valid(answer, axis)) return false;
    }
    // These frames carry ENQ where the axis, command and checksum would be, and no answer is
    // awaited.
    Frame enq{};
    enq.fill(kEnq);
    enq[0] = kStx;
    enq[15] = kEtx;
    for (int i = 0; i < 3; ++i) {
        sleep_us(15000);
        if (!line.write_frame(enq)) return false;
    }
    sleep_us(20000);
    return true;
}

}  // namespace velk::bench
