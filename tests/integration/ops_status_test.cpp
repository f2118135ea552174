// Status queries: what check_status leaves in the slot, how the bit tests read it, and the
// status-written flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/ops_fixture.h"

namespace velk::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

constexpr int32_t kAxis = 2;

struct Bits {
    int32_t run, son, org, pfin, alrm;
};

Bits bits_of(int32_t axis) {
    return {check_run(axis), check_son(axis), check_org(axis), check_pfin(axis), check_alrm(axis)};
}

MATCHER_P(BitsAre, expected, "") {
    *result_listener << "run " << arg.run << " son " << arg.son << " org " << arg.org << " pfin "
                     << arg.pfin << " alrm " << arg.alrm;
    return arg.run == expected.run && arg.son == expected.son && arg.org == expected.org &&
           arg.pfin == expected.pfin && arg.alrm == expected.alrm;
}

struct WordCase {
    const char* name;
    const char* answer;
    int32_t checked;
    uint8_t bytes[4];
    Bits bits;
};

void PrintTo(const WordCase& c, std::ostream* os) {
    *os << c.name;
}

const WordCase kWords[] = {
    // 00000034: origin and pfin set, no alarm.
    {"OriginAndPfin", "0000000340", 1, {0x34, 0x00, 0x00, 0x00}, {0, 0, 1, 1, 1}},
    // 06......80: run and servo on, alarm.
    {"RunServoOnAlarm", "0060000800", 1, {0x80, 0x00, 0x00, 0x06}, {1, 1, 0, 0, 0}},
    // 80F80000: the drive's error flag with code F8.
    {"DriveError", "080F800000", 0, {0x00, 0x00, 0xF8, 0x80}, {0, 0, 0, 0, 1}},
};

class StatusWord : public OpsLink, public testing::WithParamInterface<WordCase> {};

TEST_P(StatusWord, CheckStatusStoresTheWordAndTheBitTestsReadTheirOwnBits) {
    const WordCase& c = GetParam();
    bus.script_answer(kAxis, c.answer);
    EXPECT_EQ(check_status(kAxis), c.checked);
    EXPECT_THAT(sent(), ElementsAre("2 n0000000000"));
    uint8_t status[4] = {};
    ASSERT_EQ(get_status(kAxis, status), 1);
    EXPECT_THAT(status, ElementsAreArray(c.bytes));
    EXPECT_THAT(bits_of(kAxis), BitsAre(c.bits));
    EXPECT_EQ(check_stwrf(kAxis), 1);
}

INSTANTIATE_TEST_SUITE_P(Ops, StatusWord, testing::ValuesIn(kWords),
                         [](const testing::TestParamInfo<WordCase>& info) {
                             return std::string(info.param.name);
                         });

class StatusSlot : public OpsLink {};

// Initialising the link is no status-bearing answer: the slot still holds zeros.
TEST_F(StatusSlot, StatusBeforeAnyAnswerIsZeroWithNoAlarmAndNoFlag) {
    uint8_t status[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(get_status(kAxis, status), 1);
    EXPECT_THAT(status, ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(bits_of(kAxis), BitsAre(Bits{0, 0, 0, 0, 1}));
    EXPECT_EQ(check_stwrf(kAxis), 0);
    EXPECT_EQ(bus.frame_count(), 0u);
}

// Without a ready link nothing may be read from the slot nor sent, and the bit tests fall back
// to their documented 1.
TEST(StatusWithoutLink, ReadersFailOrAnswerOneAndNothingIsSent) {
    sim::Bus bus;
    ASSERT_TRUE(bus.start(kPresentDrives));
    uint8_t status[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(get_status(kAxis, status), 0);
    EXPECT_THAT(status, ElementsAre(0xAA, 0xBB, 0xCC, 0xDD));
    EXPECT_THAT(bits_of(kAxis), BitsAre(Bits{1, 1, 1, 1, 1}));
    EXPECT_EQ(check_stwrf(kAxis), 0);
    EXPECT_EQ(reset_stwrf(kAxis), 0);
    EXPECT_EQ(check_status(kAxis), 0);
    EXPECT_EQ(bus.frame_count(), 0u);
}

struct ArrivalCase {
    const char* name;
    int32_t (*action)();
    int32_t flag_after;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) {
    *os << c.name;
}

const ArrivalCase kArrivals[] = {
    // A value answer carries no status: the flag must stay clear.
    {"CleanMemoryRead",
     [] {
         int32_t word = 0;
         return read_svmem(kAxis, 10, &word);
     },
     0},
    // An error answer to a value command does carry the status.
    {"FailedMemoryRead",
     [] {
         int32_t word = 0;
         return read_svmem(kAxis, 0x7FFF0000, &word);
     },
     1},
    {"StatusQuery", [] { return check_status(kAxis); }, 1},
};

class StatusWritten : public OpsLink, public testing::WithParamInterface<ArrivalCase> {};

TEST_P(StatusWritten, ResetFlagIsSetAgainOnlyByAnAnswerThatCarriesStatus) {
    ASSERT_EQ(check_status(kAxis), 1);
    ASSERT_EQ(check_stwrf(kAxis), 1);
    EXPECT_EQ(reset_stwrf(kAxis), 1);
    EXPECT_EQ(check_stwrf(kAxis), 0);
    GetParam().action();
    EXPECT_EQ(check_stwrf(kAxis), GetParam().flag_after);
}

INSTANTIATE_TEST_SUITE_P(Ops, StatusWritten, testing::ValuesIn(kArrivals),
                         [](const testing::TestParamInfo<ArrivalCase>& info) {
                             return std::string(info.param.name);
                         });

// After close_velk the slot still answers, but nothing that needs the lock may succeed.
TEST_F(StatusSlot, AfterCloseTheReadersAnswerFromTheSlotWhileLockedCallsFail) {
    bus.script_answer(kAxis, "0000000340");
    ASSERT_EQ(check_status(kAxis), 1);
    close_velk();
    bus.clear_frames();
    uint8_t status[4] = {};
    EXPECT_EQ(get_status(kAxis, status), 1);
    EXPECT_THAT(status, ElementsAre(0x34, 0, 0, 0));
    EXPECT_THAT(bits_of(kAxis), BitsAre(Bits{0, 0, 1, 1, 1}));
    EXPECT_EQ(check_stwrf(kAxis), 1);
    EXPECT_EQ(check_status(kAxis), 0);
    EXPECT_EQ(reset_stwrf(kAxis), 0);
    EXPECT_EQ(check_stwrf(kAxis), 1);
    EXPECT_EQ(bus.frame_count(), 0u);
}

}  // namespace
}  // namespace velk::test
