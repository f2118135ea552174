// Links to simulated drives for the tests that go through the exported functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "velksim/bus.h"

namespace velk::test {

// Answer characters as a drive sends them.
std::string status_answer(uint32_t word);  // "0" + eight digits + "0"
std::string value_answer(int32_t value);   // "00" + eight digits
std::string error_answer(int code);        // the error flag with the code, all else clear

// An axis list naming the given axes (0), every other entry -1.
std::vector<int32_t> axis_list(std::initializer_list<int> axes);
std::vector<int32_t> axis_list_of_mask(uint16_t mask);

struct LinkSettings {
    int32_t baud_code = 20;
    int32_t retry_count = 2;
    int32_t reset_on_error = 0;
    int32_t auto_baud = 0;

    LinkSettings& baud(int32_t code) {
        baud_code = code;
        return *this;
    }
    LinkSettings& retries(int32_t count) {
        retry_count = count;
        return *this;
    }
    LinkSettings& reset(int32_t on) {
        reset_on_error = on;
        return *this;
    }
    LinkSettings& automatic(int32_t on) {
        auto_baud = on;
        return *this;
    }
};

// Calls init_velk_config until it returns 1 or the time is up; the list receives what the
// library hands back. Returns the last result.
int32_t bring_up(const std::string& port, std::vector<int32_t>& list,
                 const LinkSettings& settings = {}, int timeout_ms = 8000);
// Polls get_velk_state until it reads `state`.
bool wait_for_state(int32_t state, int timeout_ms = 5000);

// The requests the bus received, each as "axis command", e.g. "4 t0000000000".
std::vector<std::string> requests(const sim::Bus& bus);
// Waits until the line has been quiet for quiet_ms, so that a transaction that outlasted its
// caller has ended before the log is judged.
void settle(const sim::Bus& bus, int quiet_ms = 500);

// Gives the library a fresh channel: close_velk, then reopen_velk.
void fresh_channel();

// The status query to axis through its form; the form's result.
int32_t query_status(int axis);

}  // namespace velk::test
