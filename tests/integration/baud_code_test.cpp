// Every baud code brings the link up at its own rate, seen from the line: the simulated drives
// ignore any request that comes while the port is not set to the rate they were told. 14400
// is checked here, on a pty, because the virtual machine's serial devices round it to 19200.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_link.h"
#include "velkcom.h"
#include "velksim/bus.h"

using namespace velk::test;
using velk::sim::Bus;

namespace {

struct Code {
    int32_t code;
    int rate;
};

class BaudCode : public ::testing::TestWithParam<Code> {
protected:
    void SetUp() override { fresh_channel(); }
    void TearDown() override { close_velk(); }
};

TEST_P(BaudCode, BringsTheLinkUpAtItsRateAndCarriesCommands) {
    const Code c = GetParam();
    Bus bus;
    ASSERT_TRUE(bus.start(0b0011));
    bus.set_check_line_speed(true);
    std::vector<int32_t> list = axis_list({0, 1});
    ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().baud(c.code)), 1)
        << "state " << get_velk_state() << ", port error " << get_sio_error();
    EXPECT_EQ(get_current_baud(), c.code);
    EXPECT_EQ(bus.line_speed(), c.rate);
    for (int axis = 0; axis < 2; ++axis) EXPECT_EQ(check_status(axis), 1) << axis;
    int32_t word = 0;
    EXPECT_EQ(read_svmem(1, 0x100, &word), 1);
    EXPECT_EQ(word, Bus::default_word(1, 0x100));
    close_velk();
    bus.stop();
}

INSTANTIATE_TEST_SUITE_P(EveryCode, BaudCode,
                         ::testing::Values(Code{4, 9600}, Code{5, 19200}, Code{6, 38400},
                                           Code{17, 14400}, Code{19, 57600}, Code{20, 115200}),
                         [](const ::testing::TestParamInfo<Code>& info) {
                             return "code" + std::to_string(info.param.code);
                         });

}  // namespace
