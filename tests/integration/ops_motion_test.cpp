// The operations of one command each (the operations' rows of the wire cases): the frame each one
// puts on the wire, what it makes of its answer, and how a drive error turns into 0 while its
// status stays readable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/ops_fixture.h"
#include "support/wire_cases.h"

namespace velk::test {
namespace {

using testing::ElementsAre;

std::vector<const WireCase*> operation_cases() {
    std::vector<const WireCase*> operations;
    for (size_t i = 0; i < kWireCaseCount; ++i) {
        if (!wire_case_is_form(&kWireCases[i])) operations.push_back(&kWireCases[i]);
    }
    return operations;
}

// The request as sent() lists it: "axis command".
std::string request_of(const WireCase& c) {
    return std::to_string(wire_case_axis(&c)) + " " + wire_command(c);
}

int32_t call(const WireCase& c, int32_t* value) {
    uint8_t status[4] = {};
    int32_t error = 0;
    return c.call(status, value, &error);
}

class Operation : public OpsLink, public testing::WithParamInterface<const WireCase*> {};

TEST_P(Operation, SendsItsFrameAndReturnsWhatItsAnswerSays) {
    const WireCase& c = *GetParam();
    const int axis = wire_case_axis(&c);
    ASSERT_EQ(reset_stwrf(axis), 1);
    bus.script_answer(axis, wire_answer_data(c));
    int32_t value = 0x5A5A5A5A;
    EXPECT_EQ(call(c, &value), c.result);
    EXPECT_EQ(value, c.has_value ? c.value : 0x5A5A5A5A);
    if (c.has_slot) {
        uint8_t status[4] = {};
        ASSERT_EQ(get_status(axis, status), 1);
        EXPECT_THAT(status, ElementsAre(c.slot[0], c.slot[1], c.slot[2], c.slot[3]));
    }
    EXPECT_EQ(check_stwrf(axis), c.has_slot ? 1 : 0);
    const std::vector<sim::ReceivedFrame> frames = bus.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::string(frames[0].bytes.begin(), frames[0].bytes.end()), wire_request_frame(c));
}

TEST_P(Operation, DriveErrorFailsTheCallButLeavesItsCodeInTheStatus) {
    const WireCase& c = *GetParam();
    const int axis = wire_case_axis(&c);
    bus.script_answer(axis, error_answer(0x5A));
    int32_t value = 0x5A5A5A5A;
    EXPECT_EQ(call(c, &value), 0);
    EXPECT_EQ(value, 0x5A5A5A5A);
    uint8_t status[4] = {};
    ASSERT_EQ(get_status(axis, status), 1);
    EXPECT_EQ(status[2], 0x5A);
    EXPECT_EQ(status[3], 0x80);
    EXPECT_EQ(check_stwrf(axis), 1);
    EXPECT_THAT(sent(), ElementsAre(request_of(c)));
}

INSTANTIATE_TEST_SUITE_P(Ops, Operation, testing::ValuesIn(operation_cases()),
                         [](const testing::TestParamInfo<const WireCase*>& info) {
                             return std::string(info.param->name);
                         });

// Without a ready link no command may reach the line, and none may report success.
TEST(OperationWithoutLink, EveryCommandFailsAndSendsNothing) {
    sim::Bus bus;
    ASSERT_TRUE(bus.start(kPresentDrives));
    for (const WireCase* c : operation_cases()) {
        int32_t value = 0;
        EXPECT_EQ(call(*c, &value), 0) << c->name;
    }
    EXPECT_EQ(bus.frame_count(), 0u);
}

}  // namespace
}  // namespace velk::test
