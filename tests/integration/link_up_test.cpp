// The tools' link-up loop (velkctl and the demo bring the link up through it), against the
// simulated drives on a pty: each of the ways it can end, with the states it passed.
#include "link_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/sim_link.h"
#include "support/test_env.h"
#include "velkcom.h"
#include "velksim/bus.h"

using namespace velk::test;
using testing::HasSubstr;
using velk::sim::Bus;
using velk::tools::bring_link_up;
using velk::tools::LinkEnd;
using velk::tools::LinkOutcome;
using velk::tools::LinkRequest;

namespace {

class LinkUp : public ::testing::Test {
protected:
    void SetUp() override { fresh_channel(); }
    void TearDown() override {
        close_velk();
        // The channel is closed first, so the library lets go of the pty before the bus takes it
        // away.
        bus.stop();
    }

    // Marks the given axes with 0 and leaves the other entries at the request's default of -1, so
    // {0, 5} lists two drives and the remaining fourteen are not asked for.
    LinkRequest request_for(std::initializer_list<int> axes) {
        LinkRequest request;
        request.port = bus.path();
        for (int axis : axes) request.axis_list[static_cast<size_t>(axis)] = 0;
        return request;
    }

    // Brings the link up, keeping every state it was told of.
    LinkOutcome bring_up(LinkRequest& request, bool (*interrupted)() = nullptr) {
        auto hear = [this](int32_t state, double ms) {
            states.push_back(state);
            times.push_back(ms);
        };
        // A null pointer is not passed on; the call without a third argument leaves bring_link_up
        // to its own default.
        if (interrupted) return bring_link_up(request, hear, interrupted);
        return bring_link_up(request, hear);
    }

    Bus bus;
    std::vector<int32_t> states;
    std::vector<double> times;
};

TEST_F(LinkUp, EndsReadyWithTheStatesItPassedAndTheAxesServed) {
    ASSERT_TRUE(bus.start(0b0011));
    LinkRequest request = request_for({0, 1});
    LinkOutcome outcome = bring_up(request);
    ASSERT_EQ(outcome.end, LinkEnd::ready);
    EXPECT_EQ(get_velk_state(), LINK_READY);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), LINK_READY);
    // Only the initialising state is required on the way, since an earlier one may pass unseen,
    // depending on when the thread starts.
    EXPECT_THAT(states, testing::Contains(LINK_INITIALIZING));
    // Told only of changes, in time order.
    for (size_t k = 1; k < states.size(); ++k) {
        EXPECT_NE(states[k], states[k - 1]) << k;
        EXPECT_GE(times[k], times[k - 1]) << k;
    }
    EXPECT_GE(outcome.ms, times.back());
    for (int axis = 0; axis < 16; ++axis)
        EXPECT_EQ(request.axis_list[static_cast<size_t>(axis)], axis < 2 ? 0 : -1) << axis;
}

TEST_F(LinkUp, ASilentListedDriveEndsItFailedWithoutAPortError) {
    ASSERT_TRUE(bus.start(0b0001));
    // Axis 5 is listed but not on the bus. The port itself works, so the failure comes with error
    // 0, and that is what selects the reason about a silent drive.
    LinkRequest request = request_for({0, 5});
    LinkOutcome outcome = bring_up(request);
    EXPECT_EQ(outcome.end, LinkEnd::failed);
    EXPECT_EQ(outcome.sio_error, 0);
    EXPECT_EQ(states.back(), LINK_INIT_FAILED);
    EXPECT_EQ(velk::tools::init_failure_reason(outcome.sio_error), "a listed drive did not answer");
    // It gave up on the failure: no second attempt was started behind it.
    EXPECT_EQ(get_velk_state(), LINK_INIT_FAILED);
}

TEST_F(LinkUp, APortThatCannotBeOpenedEndsItFailedWithThePortErrorsReason) {
    TempDir dir;
    LinkRequest request;
    // The directory is newly made for this test, so the name in it cannot exist.
    request.port = dir.path() + "/no-such-port";
    request.axis_list[0] = 0;
    LinkOutcome outcome = bring_up(request);
    ASSERT_EQ(outcome.end, LinkEnd::failed);
    EXPECT_NE(outcome.sio_error, 0);
    EXPECT_EQ(outcome.sio_error, get_sio_error());
    std::string reason = velk::tools::init_failure_reason(outcome.sio_error);
    EXPECT_THAT(reason, HasSubstr("port error " + std::to_string(outcome.sio_error)));
    EXPECT_THAT(reason, HasSubstr(velk_sio_error_text(outcome.sio_error)));
}

TEST_F(LinkUp, GivesUpWhenTimeRunsOutOrWhenInterrupted) {
    // Probing sixteen axes, most of them silent, takes seconds at 9600 baud.
    ASSERT_TRUE(bus.start(0b0001));
    LinkRequest request;
    request.port = bus.path();
    // The request lists no axis, so the link-up scans, and 50 ms run out long before the scan is
    // through.
    request.timeout_ms = 50;
    LinkOutcome outcome = bring_up(request);
    EXPECT_EQ(outcome.end, LinkEnd::timed_out);
    EXPECT_GE(outcome.ms, 50);
    EXPECT_LT(outcome.ms, 5000);

    // The loop gave up, but the initialisation it started may still be running. A fresh channel
    // keeps the second run from meeting it.
    fresh_channel();
    request.timeout_ms = 10000;
    // The callback asks to stop from its first call. An end below 5000 ms cannot be the time-out,
    // which is now 10000 ms.
    outcome = bring_up(request, [] { return true; });
    EXPECT_EQ(outcome.end, LinkEnd::interrupted);
    EXPECT_LT(outcome.ms, 5000);
}

TEST_F(LinkUp, WithoutAPortItTakesTheConfigurationFile) {
    ASSERT_TRUE(bus.start(0b1000));
    TempDir dir;
    dir.write_file("ZINTSIO.INI", "[SYSTEM]\nPORT=" + bus.path() + "\nBRSL=14\nAXIS=03\n");
    setenv("VELKCOM_CONFIG_DIR", dir.path().c_str(), 1);
    LinkRequest request;  // no port: init_velk
    LinkOutcome outcome = bring_up(request);
    // The variable is removed before the assertion, which would leave the test early on a failure
    // and let the setting reach later tests.
    unsetenv("VELKCOM_CONFIG_DIR");
    ASSERT_EQ(outcome.end, LinkEnd::ready);
    int16_t axes[16];
    ASSERT_EQ(get_axes(axes), 1);
    // AXIS=03 lists only axis 3, the one drive that mask 0b1000 puts on the bus.
    for (int axis = 0; axis < 16; ++axis) EXPECT_EQ(axes[axis], axis == 3 ? 0 : -1) << axis;
}

}  // namespace
