// A raw serial client for the simulator's tests: its own framing and checksum, so that the
// tests check the simulator against the protocol and not against itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velksim/bus.h"

namespace velk::simtest {

using Bytes = std::vector<uint8_t>;

Bytes request(int axis, const std::string& command);
Bytes enq_frame();
uint8_t checksum_of(const Bytes& frame);  // over bytes 1 to 12

// An answer frame taken apart; valid only when every rule of the protocol holds.
struct Answer {
    bool valid = false;
    int axis = -1;
    std::string data;         // the 10 data characters
    uint32_t status() const;  // from data[1..8]
    int32_t value() const;    // from data[2..9]
    bool error() const { return (status() & 0x80000000u) != 0; }
    int code() const { return error() ? static_cast<int>((status() >> 16) & 0xFF) : 0; }
};
Answer parse_answer(const Bytes& bytes);

class RawPort {
public:
    explicit RawPort(const std::string& path);
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const Bytes& bytes);
    // Up to count bytes, waiting at most timeout_ms in all.
    Bytes receive(size_t count, int timeout_ms);
    // Everything that arrives until the line has been quiet for quiet_ms.
    Bytes receive_until_quiet(int quiet_ms, int limit_ms = 2000);
    void drain();
    // One request and the 16 bytes that answer it (fewer when they do not come).
    Bytes exchange(int axis, const std::string& command, int timeout_ms = 1000);
    Answer ask(int axis, const std::string& command, int timeout_ms = 1000);

private:
    int fd_ = -1;
};

// A bus with the given drives and a port open on it.
class SimBus {
public:
    explicit SimBus(uint16_t mask = 0x0001);
    velk::sim::Bus bus;
    std::optional<RawPort> port;
    // The five initialisation frames for one axis and the three all-ENQ frames.
    void bring_up(int axis, int baud_code);
};

}  // namespace velk::simtest
