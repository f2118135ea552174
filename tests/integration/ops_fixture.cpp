#include "integration/ops_fixture.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace velk::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kBaud115200 = 20;
constexpr int32_t kRetries = 2;

std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace

std::string status_answer(uint32_t word) {
    return "0" + hex8(word) + "0";
}

std::string value_answer(int32_t value) {
    return "00" + hex8(static_cast<uint32_t>(value));
}

std::string error_answer(int code) {
    return status_answer(sim::kStatusError | static_cast<uint32_t>(code) << 16);
}

std::vector<int32_t> axis_list(std::initializer_list<int> axes) {
    std::vector<int32_t> list(16, -1);
    for (int axis : axes) list[static_cast<size_t>(axis)] = 0;
    return list;
}

void OpsLink::SetUp() {
    ASSERT_TRUE(bus.start(kPresentDrives));
    std::vector<int32_t> list(16, -1);
    for (int axis = 0; axis < 16; ++axis)
        if (kPresentDrives & 1u << axis) list[static_cast<size_t>(axis)] = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int32_t ready = 0;
    while (
        !(ready = init_velk_config(bus.path().c_str(), kBaud115200, kRetries, 0, 0, list.data())) &&
        Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ready, 1) << "link state " << get_velk_state() << ", port error " << get_sio_error();
    for (int axis = 0; axis < 16; ++axis)
        if (kPresentDrives & 1u << axis) bus.set_servo(axis, true);
    bus.clear_frames();
}

std::vector<std::string> OpsLink::sent() const {
    std::vector<std::string> out;
    for (const sim::ReceivedFrame& frame : bus.frames()) {
        if (!frame.enq) out.push_back(std::to_string(frame.axis) + " " + frame.command);
    }
    return out;
}

std::vector<std::string> OpsLink::sent_once() const {
    std::vector<std::string> out;
    for (const std::string& request : sent()) {
        if (out.empty() || out.back() != request) out.push_back(request);
    }
    return out;
}

void OpsLink::settle() const {
    const auto quiet = std::chrono::milliseconds(500);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    size_t seen = bus.frame_count();
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t now = bus.frame_count();
        if (now != seen) {
            seen = now;
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return;
        }
    }
}

}  // namespace velk::test
