// A ready link to simulated drives, for the tests of the servo operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/sim_link.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk::test {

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
