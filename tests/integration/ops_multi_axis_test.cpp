// Several axes with one call: preload and start, speeds from the speed block, and the monitor
// block with its exact layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "integration/ops_fixture.h"

namespace velk::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Marks bytes that nobody has written. The expected blocks are built from the same fill, so one
// stray byte outside an axis's own places makes the comparison fail.
constexpr uint8_t kUnwritten = 0xEE;
using ByteBlock = std::array<uint8_t, 128>;

ByteBlock filled_block() {
    ByteBlock block;
    block.fill(kUnwritten);
    return block;
}

// ---- preload and start -----------------------------------------------------------------------

struct StartCase {
    const char* name;
    // Changes the bus before the call, such as silencing a drive; null when the drives simply
    // answer.
    void (*setup)(sim::Bus& bus);
    int32_t (*call)();
    std::vector<std::string> frames;
    int32_t result;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

const StartCase kStarts[] = {
    {"AbsMovePreloadsEachAndStartsTheHighest",
     nullptr,
     [] {
         // Positions are taken by axis number, not by place in the list: axis 4 gets positions[4].
         // The fill 0x7777 would appear in a frame if another element were read.
         std::vector<int32_t> positions(16, 0x7777);
         positions[1] = 1000;
         positions[4] = -1;
         return MultiAx_AbsMove(axis_list({1, 4}).data(), positions.data());
     },
     {"1 ha000003E80", "4 haFFFFFFFF0", "4 t0000000000"},
     1},
    {"IncMovePreloadsEachAndStartsTheHighest",
     nullptr,
     [] {
         std::vector<int32_t> increments(16, 0x7777);
         increments[0] = 16;
         increments[3] = -16;
         return MultiAx_IncMove(axis_list({0, 3}).data(), increments.data());
     },
     {"0 hm000000100", "3 hmFFFFFFF00", "3 t0000000000"},
     1},
    {"HomingSendsTheOneValueToEveryAxis",
     nullptr,
     [] {
         return MultiAx_Homing(axis_list({5, 6}).data(), 3);
     },
     {"5 ho030000000", "6 ho030000000", "6 t0000000000"},
     1},
    // The "d" goes out plain: each drive stops at once.
    {"StopSendsPlainFollowPositionThenStart",
     nullptr,
     [] {
         return MultiAx_Stop(axis_list({0, 2}).data());
     },
     {"0 d0000000000", "2 d0000000000", "2 t0000000000"},
     1},
    // No start for a partial preload: a silent drive ends the call before later axes.
    {"SilentDriveEndsTheCallWithoutStart",
     [](sim::Bus& bus) { bus.set_present(1, false); },
     [] {
         // Axis 2 is listed after the silent one and must get no request; 100 is hex 64 in the two
         // frames that do go out.
         std::vector<int32_t> increments(16, 100);
         return MultiAx_IncMove(axis_list({0, 1, 2}).data(), increments.data());
     },
     {"0 hm000000640", "1 hm000000640"},
     0},
    {"RefusedStartFailsAfterEveryPreload",
     [](sim::Bus& bus) {
         // Axis 4 is asked twice, and scripted answers are used up in order: the clean status goes
         // to its "ho", the error to the "t". Swapped, the preload itself would fail and no start
         // would be sent.
         bus.script_answer(4, status_answer(0));
         bus.script_answer(4, error_answer(sim::kErrServoOff));
     },
     [] {
         return MultiAx_Homing(axis_list({1, 4}).data(), 0);
     },
     {"1 ho000000000", "4 ho000000000", "4 t0000000000"},
     0},
};

class MultiStart : public OpsLink, public testing::WithParamInterface<StartCase> {};

TEST_P(MultiStart, PreloadsListedAxesInOrderThenStartsOnlyWhenAllSucceeded) {
    const StartCase& c = GetParam();
    if (c.setup) c.setup(bus);
    EXPECT_EQ(c.call(), c.result);
    // Matters for the silent drive, whose retries may outlast the call.
    settle();
    EXPECT_THAT(sent_once(), ElementsAreArray(c.frames));
}

INSTANTIATE_TEST_SUITE_P(Ops, MultiStart, testing::ValuesIn(kStarts),
                         [](const testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.name);
                         });

class MultiMove : public OpsLink {};

// Checks the effect in the drives, where the cases above check the frames. Drive 2 is present but
// not listed, so its target has to stay 0.
TEST_F(MultiMove, AbsMoveReachesEveryListedDriveThroughTheOneStart) {
    std::vector<int32_t> positions(16, 0);
    positions[1] = 1000;
    positions[4] = -1;
    ASSERT_EQ(MultiAx_AbsMove(axis_list({1, 4}).data(), positions.data()), 1);
    EXPECT_EQ(bus.drive(1).target, 1000);
    EXPECT_EQ(bus.drive(4).target, -1);
    EXPECT_EQ(bus.drive(2).target, 0);
}

// ---- empty lists -----------------------------------------------------------------------------

struct EmptyCase {
    const char* name;
    int32_t (*call)(const int32_t* list, uint8_t* block);
    // The four calls that end in a start report 0 when there is nothing to start; SetSpeed and
    // Monitor have no work left to do and report 1.
    int32_t result;
};

void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.name;
}

const int32_t kValues[16] = {};

const EmptyCase kEmpties[] = {
    {"AbsMove", [](const int32_t* l, uint8_t*) { return MultiAx_AbsMove(l, kValues); }, 0},
    {"IncMove", [](const int32_t* l, uint8_t*) { return MultiAx_IncMove(l, kValues); }, 0},
    {"Homing", [](const int32_t* l, uint8_t*) { return MultiAx_Homing(l, 0); }, 0},
    {"Stop", [](const int32_t* l, uint8_t*) { return MultiAx_Stop(l); }, 0},
    {"SetSpeed", [](const int32_t* l, uint8_t* b) { return MultiAx_SetSpeed(l, b); }, 1},
    {"Monitor", [](const int32_t* l, uint8_t* b) { return MultiAx_Monitor(l, b); }, 1},
};

class MultiEmpty : public OpsLink, public testing::WithParamInterface<EmptyCase> {};

// A start with nobody listed would have no axis to go to.
TEST_P(MultiEmpty, ListNamingNoAxisSendsNothing) {
    ByteBlock block = filled_block();
    EXPECT_EQ(GetParam().call(axis_list({}).data(), block.data()), GetParam().result);
    EXPECT_EQ(block, filled_block());
    EXPECT_EQ(bus.frame_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ops, MultiEmpty, testing::ValuesIn(kEmpties),
                         [](const testing::TestParamInfo<EmptyCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- speeds ----------------------------------------------------------------------------------

struct SpeedCase {
    const char* name;
    std::vector<int> axes;
    int16_t first;  // the same for every listed axis
    int16_t second;
    void (*setup)(sim::Bus& bus);
    std::vector<std::string> frames;
    int32_t result;
};

void PrintTo(const SpeedCase& c, std::ostream* os) {
    *os << c.name;
}

const SpeedCase kSpeeds[] = {
    {"OnlyTheListedAxis", {2}, 300, 100, nullptr, {"2 v2012C00640"}, 1},
    // -2 widened with its sign is FFFFFFFE, of which the field keeps FFFF.
    {"NegativeValueIsWidenedWithItsSign", {3}, -2, 32767, nullptr, {"3 v2FFFF7FFF0"}, 1},
    {"RefusedAxisEndsTheCall",
     {1, 2},
     1,
     2,
     [](sim::Bus& bus) { bus.script_answer(1, error_answer(sim::kErrBadArgument)); },
     {"1 v2000100020"},
     0},
};

class MultiSpeed : public OpsLink, public testing::WithParamInterface<SpeedCase> {};

TEST_P(MultiSpeed, WritesEachListedAxisSpeedsFromItsOwnBytes) {
    const SpeedCase& c = GetParam();
    if (c.setup) c.setup(bus);
    ByteBlock block;
    // Runs from 0x5A to 0xD9 without wrapping, so all 128 bytes differ and a speed read from a
    // wrong offset puts other digits in the frame.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x5A + i);
    for (int axis : c.axes) {
        // Two bytes per axis, low byte first, with the first speeds from 64 on and the second from
        // 96 on. For axis 2, 300 (hex 012C) puts 2C at 68 and 01 at 69, and 100 (hex 0064) puts 64
        // at 100 and 00 at 101, which gives "v2012C00640".
        block[64 + 2 * axis] = static_cast<uint8_t>(c.first);
        block[65 + 2 * axis] = static_cast<uint8_t>(static_cast<uint16_t>(c.first) >> 8);
        block[96 + 2 * axis] = static_cast<uint8_t>(c.second);
        block[97 + 2 * axis] = static_cast<uint8_t>(static_cast<uint16_t>(c.second) >> 8);
    }
    std::vector<int32_t> list(16, -1);
    // An axis is listed by its own number at its own index; the -1 elsewhere leaves the others
    // out.
    for (int axis : c.axes) list[static_cast<size_t>(axis)] = axis;
    EXPECT_EQ(MultiAx_SetSpeed(list.data(), block.data()), c.result);
    EXPECT_THAT(sent(), ElementsAreArray(c.frames));
}

INSTANTIATE_TEST_SUITE_P(Ops, MultiSpeed, testing::ValuesIn(kSpeeds),
                         [](const testing::TestParamInfo<SpeedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- monitor ---------------------------------------------------------------------------------

class Monitor : public OpsLink {};

TEST_F(Monitor, BlockHoldsTheWordAndTheStatusBytesAtTheirPlaces) {
    // Scripted answers are used up in order, the first by the status query and the second by the
    // memory read, so this also depends on Monitor asking in that order.
    bus.script_answer(3, status_answer(0x06000034));
    bus.script_answer(3, value_answer(0x12345678));
    ByteBlock block = filled_block();
    EXPECT_EQ(MultiAx_Monitor(axis_list({3}).data(), block.data()), 1);
    EXPECT_THAT(sent(), ElementsAre("3 n0000000000", "3 R4000074000"));
    ByteBlock expected = filled_block();
    // The word goes to 4 * axis, low byte first: axis 3 owns bytes 12 to 15.
    expected[12] = 0x78;
    expected[13] = 0x56;
    expected[14] = 0x34;
    expected[15] = 0x12;
    // The status word 06000034 is spread over four rows of sixteen bytes, one byte per axis,
    // highest byte first: 64 + 3, 80 + 3, 96 + 3 and 112 + 3.
    expected[67] = 0x06;
    expected[83] = 0x00;
    expected[99] = 0x00;
    expected[115] = 0x34;
    EXPECT_THAT(block, ElementsAreArray(expected));
}

struct MonitorFailure {
    const char* name;
    bool word_only;  // only the memory read goes unanswered; the status query is answered
};

void PrintTo(const MonitorFailure& c, std::ostream* os) {
    *os << c.name;
}

class MonitorFails : public OpsLink, public testing::WithParamInterface<MonitorFailure> {};

TEST_P(MonitorFails, FailingAxisAndLaterAxesKeepTheirBytes) {
    if (GetParam().word_only) {
        // Returning nullopt leaves the "R4" without an answer, so the call fails after the status
        // has arrived but before the word has.
        bus.set_responder(3, [](const std::string& command) -> std::optional<std::string> {
            if (command.compare(0, 2, "R4") == 0) return std::nullopt;
            return std::string();
        });
    } else {
        bus.set_present(3, false);
    }
    ByteBlock block = filled_block();
    // Axis 1 comes before the failing axis 3 and axis 5 after it, so one call shows both what is
    // kept and what is never asked for.
    EXPECT_EQ(MultiAx_Monitor(axis_list({1, 3, 5}).data(), block.data()), 0);
    settle();

    uint8_t status[4];
    // get_status reads the slot without using the line, so it gives the bytes that Monitor's own
    // query left there.
    ASSERT_EQ(get_status(1, status), 1);
    int32_t word = bus.memory_word(1, sim::kAddrPosition);
    ByteBlock expected = filled_block();
    for (int i = 0; i < 4; ++i) expected[4 + i] = static_cast<uint8_t>(word >> (8 * i));
    expected[64 + 1] = status[3];
    expected[80 + 1] = status[2];
    expected[96 + 1] = status[1];
    expected[112 + 1] = status[0];
    // The status of axis 3 came in before its word was asked for and is already in the block,
    // while bytes 12 to 15 keep the fill. With a silent drive the status places of axis 3 keep it
    // too.
    if (GetParam().word_only) {
        ASSERT_EQ(get_status(3, status), 1);
        expected[64 + 3] = status[3];
        expected[80 + 3] = status[2];
        expected[96 + 3] = status[1];
        expected[112 + 3] = status[0];
    }
    EXPECT_THAT(block, ElementsAreArray(expected));
    // Not even the status query may go to the axis after the failing one.
    EXPECT_THAT(bus.commands(5), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Ops, MonitorFails,
                         testing::Values(MonitorFailure{"SilentDrive", false},
                                         MonitorFailure{"UnansweredWordRead", true}),
                         [](const testing::TestParamInfo<MonitorFailure>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velk::test
