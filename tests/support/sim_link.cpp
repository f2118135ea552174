/*
 * Builds the answer texts a simulated drive sends and wraps the exported library calls that tests
 * repeat. Bringing a link up and waiting for a state both poll against a steady-clock deadline,
 * since the result arrives over time. On the bus side, settle is meant to run before requests, so
 * that the log has stopped growing when it is read.
 */
#include "support/sim_link.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "velkcom.h"

namespace velk::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string hex8(uint32_t value) {
    // Eight digits and the terminator.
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
    // The shift is done before the or, so code 243 puts its digits F3 into bits 16 to 23 of the
    // word.
    return status_answer(sim::kStatusError | static_cast<uint32_t>(code) << 16);
}

std::vector<int32_t> axis_list(std::initializer_list<int> axes) {
    // The list has sixteen entries, so the axes passed in must lie between 0 and 15.
    std::vector<int32_t> list(16, -1);
    for (int axis : axes) list[static_cast<size_t>(axis)] = 0;
    return list;
}

std::vector<int32_t> axis_list_of_mask(uint16_t mask) {
    std::vector<int32_t> list(16, -1);
    for (int axis = 0; axis < 16; ++axis) {
        // Shift comes before the bitwise and: mask 5 names axes 0 and 2.
        if (mask & 1u << axis) list[static_cast<size_t>(axis)] = 0;
    }
    return list;
}

int32_t bring_up(const std::string& port, std::vector<int32_t>& list, const LinkSettings& s,
                 int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int32_t ready = 0;
    // The library is called at least once, even with a time-out of 0, and only a result of 0 is
    // tried again. The same list goes into each call, with whatever the previous one wrote to it.
    while ((ready = init_velk_config(port.c_str(), s.baud_code, s.retry_count, s.reset_on_error,
                                     s.auto_baud, list.data())) == 0 &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready;
}

bool wait_for_state(int32_t state, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (get_velk_state() == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, so that a state reached during the final sleep still counts.
    return get_velk_state() == state;
}

std::vector<std::string> requests(const sim::Bus& bus) {
    std::vector<std::string> out;
    for (const sim::ReceivedFrame& frame : bus.frames()) {
        if (!frame.enq) out.push_back(std::to_string(frame.axis) + " " + frame.command);
    }
    return out;
}

void settle(const sim::Bus& bus, int quiet_ms) {
    auto quiet = std::chrono::milliseconds(quiet_ms);
    // A line that never falls quiet ends the wait after ten seconds, without any report to the
    // caller.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    size_t seen = bus.frame_count();
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        size_t now = bus.frame_count();
        // Each new frame restarts the quiet period, so quiet_ms is measured from the last change
        // seen, in steps of about 10 ms.
        if (now != seen) {
            seen = now;
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return;
        }
    }
}

void fresh_channel() {
    close_velk();
    reopen_velk();
}

int32_t query_status(int axis) {
    uint8_t status[4] = {0, 0, 0, 0};
    int32_t error = 0;
    return dircmd_form1('n', axis, status, &error);
}

}  // namespace velk::test
