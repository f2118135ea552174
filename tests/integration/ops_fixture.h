// A ready link to simulated drives, for the tests of the servo operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velkcom.h"
#include "velksim/bus.h"

namespace velk::test {

// Answer characters as a drive sends them.
std::string status_answer(uint32_t word);  // "0" + eight digits + "0"
std::string value_answer(int32_t value);   // "00" + eight digits
std::string error_answer(int code);        // the error flag with the code, all else clear

// An axis list naming the given axes.
std::vector<int32_t> axis_list(std::initializer_list<int> axes);

// Drives 0 to 6 are on the bus, listed in the link's axis table, with their servo on.
constexpr uint16_t kPresentDrives = 0x007F;

class OpsLink : public testing::Test {
  protected:
    void SetUp() override;

    // The requests since the link came up, each as "axis command", e.g. "4 t0000000000".
    std::vector<std::string> sent() const;
    // The same with repeats of one request (the retries to a silent drive) counted once.
    std::vector<std::string> sent_once() const;
    // Waits until the line has been quiet for a while, so that a transaction that outlasted
    // its caller has ended before the log is judged.
    void settle() const;

    sim::Bus bus;
};

}  // namespace velk::test
