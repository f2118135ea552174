// A drive may flag an error with a code of 0. The raw forms pass that on as they received it
// (answered, code 0); the operations built on them must not take it for success.
#include <gtest/gtest.h>

#include "integration/ops_fixture.h"

namespace velk::test {
namespace {

constexpr const char* kFlagWithoutCode = "0800000000";

TEST_F(OpsLink, AnErrorFlagWithCodeZeroFailsTheOperations) {
    int32_t word = -7;
    bus.script_answer(1, kFlagWithoutCode);
    EXPECT_EQ(read_svmem(1, 10, &word), 0);
    EXPECT_EQ(word, -7) << "no value came, none may be reported";

    bus.script_answer(1, kFlagWithoutCode);
    EXPECT_EQ(move_abs(1, 100), 0);
    bus.script_answer(1, kFlagWithoutCode);
    EXPECT_EQ(check_status(1), 0);
    bus.script_answer(1, kFlagWithoutCode);
    EXPECT_EQ(save_param(1), 0);

    int32_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = -1;
    bus.script_answer(1, kFlagWithoutCode);
    EXPECT_EQ(read_param(1, block), 0) << "an opening flagged without the tolerated code fails";

    // The raw form itself reports what it got: an answer, code 0, no value written.
    int32_t value = 5, error = -1;
    bus.script_answer(1, kFlagWithoutCode);
    EXPECT_EQ(memcmd_form0("R4", 1, 10, &value, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(value, 5);
}

}  // namespace
}  // namespace velk::test
