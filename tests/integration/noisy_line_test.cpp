// Commands on a noisy line, through the exported functions against the simulated drives: the
// drives carry out each request and then their answers are spoilt, at a few percent, in each of
// the ways the line spoils them. Whatever was spoilt, a call's work is done at most once and
// nothing beyond it: no axis moves further than its calls asked, no memory word outside a call's
// addresses changes, and every call that returned 1 did exactly its work. The drives' own state
// in the simulator is the judge, around the call's addresses, after every call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_link.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk::test {
namespace {

using sim::Bus;
using sim::Fault;

constexpr uint16_t kDrives = 0b0110;
constexpr int kAxis = 1;   // every kind's axis
constexpr int kOther = 2;  // the second axis of the multi-axis kind
constexpr int32_t kStep = 10;
constexpr int32_t kWord = 0x300;  // the word of write_svmem and of the raw writes
const std::vector<int32_t> kTableEntries = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x1A};
constexpr int32_t kParamBase = 0x300;  // where write_param puts the entries
constexpr int kPoint = 5;
// Watched: the parameter words around the written ones, and the points around the one written.
constexpr int32_t kWatchFrom = 0x2F0;
constexpr int32_t kWatchTo = 0x330;
constexpr int kPointsFrom = kPoint - 1;
constexpr int kPointsTo = kPoint + 1;
constexpr int kPointWords = 0x40;

// What the drives hold that a call may change.
struct DriveMemory {
    std::map<int, int32_t> targets;                // per axis
    std::map<int32_t, int32_t> params;             // by address
    std::map<std::pair<int, int>, int32_t> point;  // by point and offset
    int32_t move_speed = 0;
};

DriveMemory read_drives(const Bus& bus) {
    DriveMemory m;
    for (int axis : {kAxis, kOther}) m.targets[axis] = bus.drive(axis).target;
    for (int32_t a = kWatchFrom; a < kWatchTo; ++a) m.params[a] = bus.memory_word(kAxis, a);
    for (int p = kPointsFrom; p <= kPointsTo; ++p) {
        for (int off = 0; off < kPointWords; ++off)
            m.point[{p, off}] = bus.point_word(kAxis, p, off);
    }
    m.move_speed = bus.drive(kAxis).move_speed;
    return m;
}

// A call's work: what the drives hold once it is done. Anything not named stays as it was.
struct Work {
    std::map<int, int32_t> targets;
    std::map<int32_t, int32_t> params;
    std::map<std::pair<int, int>, int32_t> point;
    std::optional<int32_t> move_speed;
    bool read_right = true;  // a read handed out what the drive holds
};

struct Outcome {
    bool ok;
    Work work;
};

struct Tally {
    int calls = 0;
    int ok = 0;
    int extra_moves = 0;  // steps moved beyond what the calls asked
    int stray_words = 0;  // words that changed outside a call's work, or took a value of none
    int wrong_work = 0;   // calls that returned 1 without having done exactly their work
};

// Compares the drives before and after one call with its work: done once if it succeeded,
// done once or not at all if it failed.
template <typename Key>
void judge_words(const std::map<Key, int32_t>& before, const std::map<Key, int32_t>& after,
                 const std::map<Key, int32_t>& work, bool ok, Tally& t, bool& complete) {
    for (const auto& [key, now] : after) {
        const int32_t was = before.at(key);
        auto wanted = work.find(key);
        if (wanted == work.end()) {
            if (now != was) ++t.stray_words;
        } else if (now != wanted->second) {
            if (now != was) ++t.stray_words;
            if (ok) complete = false;
        }
    }
}

void judge(const DriveMemory& before, const DriveMemory& after, const Outcome& out, Tally& t) {
    bool complete = out.work.read_right;
    for (const auto& [axis, now] : after.targets) {
        const int32_t was = before.targets.at(axis);
        auto wanted = out.work.targets.find(axis);
        const int32_t goal = wanted == out.work.targets.end() ? was : wanted->second;
        if (now == goal) continue;
        if (out.ok) complete = false;
        if (now == was) continue;  // a failed call that did nothing
        t.extra_moves += std::abs(now - goal) / kStep;
    }
    judge_words(before.params, after.params, out.work.params, out.ok, t, complete);
    judge_words(before.point, after.point, out.work.point, out.ok, t, complete);
    if (out.work.move_speed && after.move_speed != *out.work.move_speed) {
        if (after.move_speed != before.move_speed) ++t.stray_words;
        if (out.ok) complete = false;
    }
    if (out.ok && !complete) ++t.wrong_work;
}

// ---- the kinds of command --------------------------------------------------------------------

using Call = std::function<Outcome(int i, const DriveMemory& before, const Bus& bus)>;

struct Kind {
    const char* name;
    int calls;
    double rate;
    bool cumulative;  // else a control: resent freely, so nearly every call succeeds
    Call call;
};

Outcome incremental(int, const DriveMemory& before, const Bus&) {
    Outcome out{move_inc(kAxis, kStep) == 1, {}};
    out.work.targets[kAxis] = before.targets.at(kAxis) + kStep;
    return out;
}

Outcome preloaded_incremental(int, const DriveMemory& before, const Bus&) {
    Outcome out{hmove_inc(kAxis, kStep) == 1 && start_preload_command(kAxis) == 1, {}};
    out.work.targets[kAxis] = before.targets.at(kAxis) + kStep;
    return out;
}

Outcome multi_axis_incremental(int, const DriveMemory& before, const Bus&) {
    std::vector<int32_t> list = axis_list({kAxis, kOther});
    std::vector<int32_t> steps(16, 0);
    steps[kAxis] = kStep;
    steps[kOther] = 2 * kStep;
    Outcome out{MultiAx_IncMove(list.data(), steps.data()) == 1, {}};
    out.work.targets[kAxis] = before.targets.at(kAxis) + kStep;
    out.work.targets[kOther] = before.targets.at(kOther) + 2 * kStep;
    return out;
}

Outcome memory_word(int i, const DriveMemory&, const Bus&) {
    const int32_t value = 0x1000 + i;
    Outcome out{write_svmem(kAxis, kWord, &value) == 1, {}};
    out.work.params[kWord] = value;
    return out;
}

std::vector<int32_t> table_block(int i, int32_t first_value) {
    std::vector<int32_t> block(64, -1);
    for (size_t e = 0; e < kTableEntries.size(); ++e) {
        block[e] = kTableEntries[e];
        block[32 + e] = first_value + i * 16 + static_cast<int32_t>(e);
    }
    return block;
}

Outcome parameter_table(int i, const DriveMemory&, const Bus&) {
    std::vector<int32_t> block = table_block(i, 0x2000);
    // Entries are offsets from the parameter table's start here, which is address 0: put them
    // among the watched words.
    for (size_t e = 0; e < kTableEntries.size(); ++e) block[e] = kParamBase + kTableEntries[e];
    Outcome out{write_param(kAxis, block.data()) == 1, {}};
    for (size_t e = 0; e < kTableEntries.size(); ++e) out.work.params[block[e]] = block[32 + e];
    return out;
}

Outcome point_table(int i, const DriveMemory&, const Bus&) {
    std::vector<int32_t> block = table_block(i, 0x3000);
    Outcome out{write_point(kAxis, kPoint, block.data()) == 1, {}};
    for (size_t e = 0; e < kTableEntries.size(); ++e) {
        out.work.point[{kPoint, kTableEntries[e]}] = block[32 + e];
    }
    return out;
}

Outcome raw_write(int i, const DriveMemory&, const Bus&) {
    const int32_t value = 0x4000 + i;
    int32_t pointer = 0;
    int32_t error = -1;
    bool ok = memcmd_form0("T4", kAxis, kWord, &pointer, &error) == 1 && error == 0;
    ok = ok && memcmd_form0("W4", kAxis, value, &pointer, &error) == 1 && error == 0;
    Outcome out{ok, {}};
    out.work.params[kWord] = value;
    return out;
}

Outcome absolute(int i, const DriveMemory&, const Bus&) {
    const int32_t position = (i % 2 ? 500 : -500) + i * kStep;
    Outcome out{move_abs(kAxis, position) == 1, {}};
    out.work.targets[kAxis] = position;
    return out;
}

Outcome memory_read(int i, const DriveMemory&, const Bus& bus) {
    const int32_t address = kWatchFrom + i % (kWatchTo - kWatchFrom);
    int32_t word = 0;
    Outcome out{read_svmem(kAxis, address, &word) == 1, {}};
    out.work.read_right = !out.ok || word == bus.memory_word(kAxis, address);
    return out;
}

Outcome speeds(int i, const DriveMemory&, const Bus&) {
    const int32_t speed = 1000 + i;
    Outcome out{write_velocity(kAxis, speed, 500) == 1, {}};
    out.work.move_speed = speed;
    return out;
}

const Kind kKinds[] = {
    {"move_inc", 100, 0.05, true, incremental},
    {"hmove_inc_and_start", 60, 0.05, true, preloaded_incremental},
    {"MultiAx_IncMove", 50, 0.05, true, multi_axis_incremental},
    {"write_svmem", 80, 0.05, true, memory_word},
    {"write_param", 30, 0.03, true, parameter_table},
    {"write_point", 30, 0.03, true, point_table},
    {"raw_W4", 80, 0.05, true, raw_write},
    {"move_abs", 100, 0.05, false, absolute},
    {"read_svmem", 100, 0.05, false, memory_read},
    {"write_velocity", 100, 0.05, false, speeds},
};

struct LineFault {
    const char* name;
    Fault fault;
    int param;
};

const LineFault kFaults[] = {
    {"silent", Fault::silent, 0},
    {"bad_checksum", Fault::bad_checksum, 0},
    {"short_frame", Fault::short_frame, 10},
    {"wrong_axis", Fault::wrong_axis, 0},
    {"no_etx", Fault::no_etx, 0},
    {"garbage", Fault::garbage, 4},
};

struct Row {
    size_t kind;
    size_t fault;
};

std::vector<Row> all_rows() {
    std::vector<Row> rows;
    for (size_t k = 0; k < std::size(kKinds); ++k) {
        for (size_t f = 0; f < std::size(kFaults); ++f) rows.push_back({k, f});
    }
    return rows;
}

std::string row_name(const Row& row) {
    return std::string(kKinds[row.kind].name) + "_" + kFaults[row.fault].name;
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row_name(row);
}

class NoisyLine : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        fresh_channel();
        ASSERT_TRUE(bus.start(kDrives));
        std::vector<int32_t> list = axis_list_of_mask(kDrives);
        ASSERT_EQ(bring_up(bus.path(), list), 1);
        for (int axis : {kAxis, kOther}) bus.set_servo(axis, true);
    }
    void TearDown() override { close_velk(); }

    Bus bus;
};

TEST_P(NoisyLine, EachCallsWorkIsDoneAtMostOnceAndNothingBeyondIt) {
    const Kind& kind = kKinds[GetParam().kind];
    const LineFault& fault = kFaults[GetParam().fault];
    const uint32_t seed = static_cast<uint32_t>(GetParam().kind * 31 + GetParam().fault + 1);
    bus.inject_rate(kAxis, fault.fault, kind.rate, fault.param, seed);
    bus.inject_rate(kOther, fault.fault, kind.rate, fault.param, seed + 1000);
    bus.clear_frames();

    Tally t;
    DriveMemory before = read_drives(bus);
    for (int i = 0; i < kind.calls; ++i) {
        const Outcome out = kind.call(i, before, bus);
        ++t.calls;
        if (out.ok) ++t.ok;
        DriveMemory after = read_drives(bus);
        judge(before, after, out, t);
        before = std::move(after);
    }
    // Whatever the line still carries once the last call has returned belongs to no call.
    settle(bus, 300);
    judge(before, read_drives(bus), Outcome{false, {}}, t);
    std::printf(
        "%s: calls %d, returned 1 %d, extra moves %d, stray words %d, wrong work %d, "
        "frames %zu\n",
        row_name(GetParam()).c_str(), t.calls, t.ok, t.extra_moves, t.stray_words, t.wrong_work,
        bus.frame_count());
    EXPECT_EQ(t.extra_moves, 0);
    EXPECT_EQ(t.stray_words, 0);
    EXPECT_EQ(t.wrong_work, 0);
    if (kind.cumulative) {
        EXPECT_GE(t.ok, t.calls / 2) << "a noisy line still lets most calls through";
    } else {
        EXPECT_GE(t.ok, t.calls - t.calls / 20) << "a harmless command is resent";
    }
}

INSTANTIATE_TEST_SUITE_P(KindByFault, NoisyLine, testing::ValuesIn(all_rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return row_name(info.param);
                         });

}  // namespace
}  // namespace velk::test
