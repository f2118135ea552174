// Bad input to every servo operation: an axis outside 0..15 or a missing buffer is refused
// with the function's failure value before anything is read, written or sent.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "integration/ops_fixture.h"

namespace velk::test {
namespace {

constexpr int32_t kWroteOutput = 99;  // what a case reports when its output changed
constexpr uint8_t kFill = 0xA5;

// Runs call with an output of N values whose bytes are all kFill; kWroteOutput if any changed.
template <typename T, size_t N, typename Call>
int32_t untouched(Call call) {
    T out[N];
    std::memset(out, kFill, sizeof out);
    int32_t result = call(out);
    const auto* raw = reinterpret_cast<const uint8_t*>(out);
    for (size_t i = 0; i < sizeof out; ++i)
        if (raw[i] != kFill) return kWroteOutput;
    return result;
}

struct AxisCase {
    const char* name;
    int32_t (*call)(int32_t axis);
    int32_t refused;  // the function's failure value
};

// A table block with one entry, at address (or offset) 10.
const int32_t kBlock[64] = {10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
const int32_t kList[16] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
const int32_t kValues[16] = {};
uint8_t bytes[128];

// The bit tests have no failure value of their own: a refused axis reads as a failed
// get_status, 1.
const AxisCase kAxisCases[] = {
    {"move_abs", [](int32_t a) { return move_abs(a, 1); }, 0},
    {"hmove_abs", [](int32_t a) { return hmove_abs(a, 1); }, 0},
    {"move_inc", [](int32_t a) { return move_inc(a, 1); }, 0},
    {"hmove_inc", [](int32_t a) { return hmove_inc(a, 1); }, 0},
    {"move_jog", [](int32_t a) { return move_jog(a, 1); }, 0},
    {"hmove_jog", [](int32_t a) { return hmove_jog(a, 1); }, 0},
    {"move_org", [](int32_t a) { return move_org(a, 1); }, 0},
    {"hmove_org", [](int32_t a) { return hmove_org(a, 1); }, 0},
    {"follow_position", follow_position, 0},
    {"hfollow_position", hfollow_position, 0},
    {"start_preload_command", start_preload_command, 0},
    {"clear_preload_command", clear_preload_command, 0},
    {"write_position", [](int32_t a) { return write_position(a, 1); }, 0},
    {"write_inpos", [](int32_t a) { return write_inpos(a, 1); }, 0},
    {"write_trqlim", [](int32_t a) { return write_trqlim(a, 1, 2); }, 0},
    {"write_velocity", [](int32_t a) { return write_velocity(a, 1, 2); }, 0},
    {"move_rotate", [](int32_t a) { return move_rotate(a, 1, 2, 3); }, 0},
    {"write_fzone", [](int32_t a) { return write_fzone(a, 1); }, 0},
    {"write_rzone", [](int32_t a) { return write_rzone(a, 1); }, 0},
    {"select_svparm", [](int32_t a) { return select_svparm(a, 1, 2); }, 0},
    {"set_son", set_son, 0},
    {"set_soff", set_soff, 0},
    {"reset_alarm", reset_alarm, 0},
    {"reset_memory", reset_memory, 0},
    {"config_pio", [](int32_t a) { return config_pio(a, 1); }, 0},
    {"check_status", check_status, 0},
    {"get_status",
     [](int32_t a) {
         return untouched<uint8_t, 4>([a](uint8_t* out) { return get_status(a, out); });
     },
     0},
    {"check_run", check_run, 1},
    {"check_son", check_son, 1},
    {"check_org", check_org, 1},
    {"check_pfin", check_pfin, 1},
    {"check_alrm", check_alrm, 1},
    {"reset_stwrf", reset_stwrf, 0},
    {"check_stwrf", check_stwrf, 0},
    {"read_svmem",
     [](int32_t a) {
         return untouched<int32_t, 1>([a](int32_t* out) { return read_svmem(a, 10, out); });
     },
     0},
    {"write_svmem", [](int32_t a) { return write_svmem(a, 10, &kValues[0]); }, 0},
    {"get_write_count", get_write_count, 0},
    {"read_param",
     [](int32_t a) {
         return untouched<int32_t, 64>([a](int32_t* out) { return read_param(a, out); });
     },
     0},
    {"read_point",
     [](int32_t a) {
         return untouched<int32_t, 64>([a](int32_t* out) { return read_point(a, 5, out); });
     },
     0},
    {"write_param", [](int32_t a) { return write_param(a, kBlock); }, 0},
    {"write_point", [](int32_t a) { return write_point(a, 5, kBlock); }, 0},
    {"load_param", load_param, 0},
    {"save_param", save_param, 0},
    {"save_point", [](int32_t a) { return save_point(a, 5); }, 0},
    {"move_point", [](int32_t a) { return move_point(a, 5); }, 0},
    {"hmove_point", [](int32_t a) { return hmove_point(a, 5); }, 0},
};

struct NullCase {
    const char* name;
    int32_t (*call)();
};

// Each would reach the line with a valid pointer in its place (axis 0 is listed).
const NullCase kNullCases[] = {
    {"get_status", [] { return get_status(0, nullptr); }},
    {"read_svmem", [] { return read_svmem(0, 10, nullptr); }},
    {"write_svmem", [] { return write_svmem(0, 10, nullptr); }},
    {"read_param", [] { return read_param(0, nullptr); }},
    {"read_point", [] { return read_point(0, 5, nullptr); }},
    {"write_param", [] { return write_param(0, nullptr); }},
    {"write_point", [] { return write_point(0, 5, nullptr); }},
    {"MultiAx_AbsMove list", [] { return MultiAx_AbsMove(nullptr, kValues); }},
    {"MultiAx_AbsMove positions", [] { return MultiAx_AbsMove(kList, nullptr); }},
    {"MultiAx_IncMove list", [] { return MultiAx_IncMove(nullptr, kValues); }},
    {"MultiAx_IncMove increments", [] { return MultiAx_IncMove(kList, nullptr); }},
    {"MultiAx_Homing list", [] { return MultiAx_Homing(nullptr, 0); }},
    {"MultiAx_Stop list", [] { return MultiAx_Stop(nullptr); }},
    {"MultiAx_SetSpeed list", [] { return MultiAx_SetSpeed(nullptr, bytes); }},
    {"MultiAx_SetSpeed block", [] { return MultiAx_SetSpeed(kList, nullptr); }},
    {"MultiAx_Monitor list", [] { return MultiAx_Monitor(nullptr, bytes); }},
    {"MultiAx_Monitor block", [] { return MultiAx_Monitor(kList, nullptr); }},
};

class BadInput : public OpsLink {};

// An axis outside 0..15 would index past the slot table or put a wrong digit on the wire.
TEST_F(BadInput, AxisOutsideTheBusIsRefusedAndNothingIsSentOrWritten) {
    for (int32_t axis : {-1, 16, INT32_MIN, INT32_MAX}) {
        for (const AxisCase& c : kAxisCases) {
            EXPECT_EQ(c.call(axis), c.refused) << c.name << " with axis " << axis;
        }
    }
    EXPECT_EQ(bus.frame_count(), 0u);
    EXPECT_EQ(check_status(0), 1) << "the link itself must still work";
}

TEST_F(BadInput, MissingBufferIsRefusedAndNothingIsSent) {
    for (const NullCase& c : kNullCases) EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(bus.frame_count(), 0u);
    EXPECT_EQ(check_status(0), 1) << "the link itself must still work";
}

}  // namespace
}  // namespace velk::test
