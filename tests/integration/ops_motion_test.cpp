// Motion and control commands: the characters each one puts on the wire, and how a drive error
// turns into 0 while its status stays readable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/ops_fixture.h"

namespace velk::test {
namespace {

using testing::ElementsAre;

// One call and the exact characters expected after the axis. Each command has eleven:
// "aFFFFFFFF00" is the letter, -1 as eight hex digits and two zeros. An "h" in front takes up one
// place, so "haFFFFFFFF0" ends with a single zero.
struct MotionCase {
    const char* name;
    int32_t (*call)(int32_t axis);
    // The cases use different axes, so a call that ignored its argument would show in the axis
    // digit of the request.
    int32_t axis;
    const char* command;
};

// GoogleTest finds this by argument-dependent lookup and prints the name where a failure would
// otherwise show the raw bytes of the struct.
void PrintTo(const MotionCase& c, std::ostream* os) {
    *os << c.name;
}

// Letters shared by two functions are told apart by their fixed values; the "h" twins of "d"
// and "n" send no "h".
const MotionCase kMotion[] = {
    {"move_abs", [](int32_t a) { return move_abs(a, -1); }, 3, "aFFFFFFFF00"},
    {"hmove_abs", [](int32_t a) { return hmove_abs(a, -1); }, 3, "haFFFFFFFF0"},
    {"move_inc", [](int32_t a) { return move_inc(a, 1000); }, 0, "m000003E800"},
    {"hmove_inc", [](int32_t a) { return hmove_inc(a, 1000); }, 0, "hm000003E80"},
    {"move_jog", [](int32_t a) { return move_jog(a, -2); }, 1, "jFFFFFFFE00"},
    {"hmove_jog", [](int32_t a) { return hmove_jog(a, -2); }, 1, "hjFFFFFFFE0"},
    {"move_org", [](int32_t a) { return move_org(a, 5); }, 2, "o0500000000"},
    {"hmove_org", [](int32_t a) { return hmove_org(a, 5); }, 2, "ho050000000"},
    {"follow_position", follow_position, 4, "d0000000000"},
    {"hfollow_position", hfollow_position, 4, "d0000000000"},
    {"start_preload_command", start_preload_command, 5, "t0000000000"},
    {"clear_preload_command", clear_preload_command, 5, "n0000000000"},
    {"write_position", [](int32_t a) { return write_position(a, 1000); }, 6, "b000003E800"},
    {"write_inpos", [](int32_t a) { return write_inpos(a, 10); }, 6, "i0000000A00"},
    {"write_trqlim", [](int32_t a) { return write_trqlim(a, 100, 200); }, 3, "l64C8000000"},
    {"write_velocity", [](int32_t a) { return write_velocity(a, 300, 100); }, 3, "v2012C00640"},
    {"move_rotate_forward", [](int32_t a) { return move_rotate(a, 5, 100, 200); }, 3,
     "v1006400C80"},
    {"move_rotate_backward", [](int32_t a) { return move_rotate(a, 0, 100, 200); }, 3,
     "v0006400C80"},
    {"write_fzone", [](int32_t a) { return write_fzone(a, 1000); }, 3, "z000003E800"},
    {"write_rzone", [](int32_t a) { return write_rzone(a, 1000); }, 3, "z000003E810"},
    {"select_svparm", [](int32_t a) { return select_svparm(a, 3, 32); }, 3, "g3200000000"},
    {"set_son", set_son, 3, "q1000000000"},
    {"set_soff", set_soff, 3, "q0000000000"},
    {"reset_alarm", reset_alarm, 3, "r0300000000"},
    {"reset_memory", reset_memory, 3, "r0200000000"},
    {"config_pio", [](int32_t a) { return config_pio(a, 90); }, 3, "s005A000000"},
};

class Motion : public OpsLink, public testing::WithParamInterface<MotionCase> {};

TEST_P(Motion, SendsItsOneCommandToItsAxisAndSucceedsOnACleanAnswer) {
    const MotionCase& c = GetParam();
    EXPECT_EQ(c.call(c.axis), 1);
    // ElementsAre also fixes the count: a second request, even a repeat of the first, fails the
    // test.
    EXPECT_THAT(sent(), ElementsAre(std::to_string(c.axis) + " " + c.command));
}

TEST_P(Motion, DriveErrorFailsTheCallButLeavesItsCodeInTheStatus) {
    const MotionCase& c = GetParam();
    bus.script_answer(c.axis, error_answer(0x5A));
    EXPECT_EQ(c.call(c.axis), 0);
    uint8_t status[4] = {};
    ASSERT_EQ(get_status(c.axis, status), 1);
    // The status bytes lie low byte first: the code is in byte 2 and the error flag, 0x80, in byte
    // 3.
    EXPECT_EQ(status[2], 0x5A);
    EXPECT_EQ(status[3], 0x80);
    EXPECT_EQ(check_stwrf(c.axis), 1);
    // get_status and check_stwrf read what the answer left in the slot and send nothing, and a
    // drive error is not retried, so the log still holds one request.
    EXPECT_THAT(sent(), ElementsAre(std::to_string(c.axis) + " " + c.command));
}

INSTANTIATE_TEST_SUITE_P(Ops, Motion, testing::ValuesIn(kMotion),
                         [](const testing::TestParamInfo<MotionCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // no two names may be equal.
                             return std::string(info.param.name);
                         });

// Without a ready link no command may reach the line, and none may report success.
TEST(MotionWithoutLink, EveryCommandFailsAndSendsNothing) {
    // A plain TEST without the fixture, so bring_up never runs. The bus is started all the same,
    // to count a frame that did get out.
    sim::Bus bus;
    ASSERT_TRUE(bus.start(kPresentDrives));
    for (const MotionCase& c : kMotion) EXPECT_EQ(c.call(c.axis), 0) << c.name;
    EXPECT_EQ(bus.frame_count(), 0u);
}

}  // namespace
}  // namespace velk::test
