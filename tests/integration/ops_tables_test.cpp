// Drive memory, parameter and point tables: the exact request sequences, how the address
// pointer is followed, and which drive errors end a transfer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>

#include "integration/ops_fixture.h"

namespace velk::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

constexpr int32_t kAxis = 1;
// Fills the value half of a block and the output words, so that a value that was stored can be
// told from one that was never written.
constexpr int32_t kUntouched = -7;
// Appears on the wire as "W400000BAD0", which the responder below looks for. An ordinary test
// value equal to it would be refused too.
constexpr int32_t kRefused = 0xBAD;  // a value the drive refuses to write, in the tests below

using Block = std::array<int32_t, 64>;

// Entries 0.. take the addresses given, the rest are skipped; values are `values` or untouched.
Block table_block(std::vector<int32_t> addresses, std::vector<int32_t> values = {}) {
    // The first 32 elements are addresses and the last 32 their values, so the value of entry i
    // sits at 32 + i, and -1 marks a skipped entry. With {10, -1, 21} the values of 10 and 21
    // belong in elements 32 and 34. More than 32 addresses would run into the value half.
    Block block;
    block.fill(-1);
    for (int i = 32; i < 64; ++i) block[i] = kUntouched;
    for (size_t i = 0; i < addresses.size(); ++i) block[i] = addresses[i];
    for (size_t i = 0; i < values.size(); ++i) block[32 + i] = values[i];
    return block;
}

// Gives the form in which sent() lists a request, such as "1 T4000000000".
std::string on_axis(const char* command) {
    return std::to_string(kAxis) + " " + command;
}

std::vector<std::string> on_axis(std::initializer_list<const char*> commands) {
    std::vector<std::string> out;
    for (const char* c : commands) out.push_back(on_axis(c));
    return out;
}

// Nine characters hold the eight digits and the terminator. The cast gives a negative value its
// two's complement digits, so -2 becomes FFFFFFFE.
std::string hex8(int32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<uint32_t>(value));
    return text;
}

class Tables : public OpsLink {
protected:
    // The drive refuses (read-only error) every "W4" that carries kRefused.
    void refuse_writes_of_the_marked_value() {
        // The whole request is compared: "W4", eight digits and the closing 0. It carries no
        // address, so the value is refused wherever the drive's pointer stands.
        const std::string marked = "W4" + hex8(kRefused) + "0";
        bus.set_responder(kAxis,
                          [marked](const std::string& command) -> std::optional<std::string> {
                              if (command == marked) return error_answer(sim::kErrReadOnly);
                              return std::string();
                          });
    }
};

// ---- reading ---------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    int32_t point;  // -1: the parameter table
    std::vector<int32_t> addresses;
    std::vector<std::string> frames;
    int32_t result;
    size_t filled;  // entries whose value must have been read; the others stay untouched
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// An address goes out as eight hex digits and a closing 0: 10 is 0000000A and 21 is 00000015. The
// -1 between them sends nothing and does not end the loop. Point entries are offset by 1024, hex
// 400, so offset 3 becomes 00000403, while the point number goes only into the opening, "Q10105".
const ReadCase kReads[] = {
    {"ParamEntriesInOrder",
     -1,
     {10, -1, 21},
     on_axis({"Q1000000000", "R40000000A0", "R4000000150"}),
     1,
     3},
    {"PointOffsetsFrom1024",
     5,
     {0, 3},
     on_axis({"Q1010500000", "R4000004000", "R4000004030"}),
     1,
     2},
    {"NoEntriesOnlyOpens", -1, {}, on_axis({"Q1000000000"}), 1, 0},
    // A refused read ends the loop; what was read before it stays.
    {"FailedReadEndsAndKeepsEarlierValues",
     -1,
     {10, 0x7FFF0000, 11},
     on_axis({"Q1000000000", "R40000000A0", "R47FFF00000"}),
     0,
     1},
};

class TableRead : public Tables, public testing::WithParamInterface<ReadCase> {};

TEST_P(TableRead, SendsOpeningAndOneReadPerEntryAndStoresTheWords) {
    const ReadCase& c = GetParam();
    // The two words differ, so a value taken from the wrong offset or stored at the wrong entry is
    // noticed.
    bus.set_point_word(kAxis, 5, 0, 0x5000);
    bus.set_point_word(kAxis, 5, 3, 0x5003);
    Block block = table_block(c.addresses);
    int32_t result =
        c.point < 0 ? read_param(kAxis, block.data()) : read_point(kAxis, c.point, block.data());
    EXPECT_EQ(result, c.result);
    EXPECT_THAT(sent(), ElementsAreArray(c.frames));
    size_t seen = 0;
    for (size_t i = 0; i < 32; ++i) {
        // A read may change only the value half; the addresses must come back as they went in.
        EXPECT_EQ(block[i], i < c.addresses.size() ? c.addresses[i] : -1) << "address " << i;
        int32_t expected = kUntouched;
        // The order of the conditions matters: seen advances only for an entry with an address, so
        // a -1 uses up no place. With {10, 0x7FFF0000, 11} and filled 1, entry 0 is compared with
        // the drive's memory, and entries 1 and 2 have to stay untouched.
        if (i < c.addresses.size() && c.addresses[i] != -1 && seen++ < c.filled) {
            expected = c.point < 0 ? bus.memory_word(kAxis, c.addresses[i])
                                   : bus.point_word(kAxis, c.point, c.addresses[i]);
        }
        EXPECT_EQ(block[32 + i], expected) << "value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, TableRead, testing::ValuesIn(kReads),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- writing ---------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    int32_t point;  // -1: the parameter table
    std::vector<int32_t> addresses;
    std::vector<int32_t> values;
    std::vector<std::string> frames;
    int32_t result;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

// After an accepted opening comes a "T4" to the start of the table, 0 for parameters and 1024 for
// a point, even when no entry follows. Further "T4"s appear where the next address is not the one
// the pointer has reached. "V5" closes a transfer that succeeded; a failed one ends at the refused
// "W4" and is not closed.
const WriteCase kWrites[] = {
    // The drive's pointer advances by one per write: a run of addresses costs one "T4".
    {"ConsecutiveAddressesNeedOneT4",
     -1,
     {10, 11, 12},
     {0x111, 0x222, 0x333},
     on_axis({"Q1000000000", "T4000000000", "T40000000A0", "W4000001110", "W4000002220",
              "W4000003330", "V5000000000"}),
     1},
    {"AddressBehindThePointerNeedsItsOwnT4",
     -1,
     {12, 10},
     {0x112, 0x110},
     on_axis({"Q1000000000", "T4000000000", "T40000000C0", "W4000001120", "T40000000A0",
              "W4000001100", "V5000000000"}),
     1},
    {"NoEntriesStillOpensPointsAndCloses",
     -1,
     {},
     {},
     on_axis({"Q1000000000", "T4000000000", "V5000000000"}),
     1},
    {"PointOffsetsFrom1024",
     5,
     {3},
     {0x4242},
     on_axis({"Q1010500000", "T4000004000", "T4000004030", "W4000042420", "V5010500000"}),
     1},
    // A refused "W4" whose pointer, set by its own "T4", is one past the previous one counts.
    {"RefusedWriteAfterT4ToPointerPlusOneCounts",
     -1,
     {1, 5},
     {kRefused, 0x555},
     on_axis({"Q1000000000", "T4000000000", "T4000000010", "W400000BAD0", "T4000000050",
              "W4000005550", "V5000000000"}),
     1},
    // Without a "T4" of its own the pointer cannot be one past itself: the write fails.
    {"RefusedWriteWithoutItsOwnT4Fails",
     -1,
     {10, 11},
     {0x111, kRefused},
     on_axis({"Q1000000000", "T4000000000", "T40000000A0", "W4000001110", "W400000BAD0"}),
     0},
    {"RefusedWriteAfterT4ElsewhereFails",
     -1,
     {10},
     {kRefused},
     on_axis({"Q1000000000", "T4000000000", "T40000000A0", "W400000BAD0"}),
     0},
};

class TableWrite : public Tables, public testing::WithParamInterface<WriteCase> {};

TEST_P(TableWrite, SendsTheRequestSequenceAndTheWordsLandInTheDrive) {
    const WriteCase& c = GetParam();
    refuse_writes_of_the_marked_value();
    Block block = table_block(c.addresses, c.values);
    const Block before = block;
    int32_t result =
        c.point < 0 ? write_param(kAxis, block.data()) : write_point(kAxis, c.point, block.data());
    EXPECT_EQ(result, c.result);
    EXPECT_THAT(sent(), ElementsAreArray(c.frames));
    EXPECT_EQ(block, before) << "a write changed the caller's block";
    // Checked only after a success: a failed transfer stops part way, and the words after that
    // point were never sent.
    for (size_t i = 0; i < c.addresses.size() && c.result == 1; ++i) {
        // A refused write that counts as done lets the call succeed, but its word never reached
        // the drive.
        if (c.values[i] == kRefused) continue;
        int32_t landed = c.point < 0 ? bus.memory_word(kAxis, c.addresses[i])
                                     : bus.point_word(kAxis, c.point, c.addresses[i]);
        EXPECT_EQ(landed, c.values[i]) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, TableWrite, testing::ValuesIn(kWrites),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- opening ---------------------------------------------------------------------------------

struct OpeningCase {
    const char* name;
    bool write;
    int code;
    std::vector<std::string> frames;
    int32_t result;
};

void PrintTo(const OpeningCase& c, std::ostream* os) {
    *os << c.name;
}

// The neighbouring code 247 ends the call at the opening, before a pointer is set or a word is
// read or written. After 248 the sequence is the same as after a clean opening.
const OpeningCase kOpenings[] = {
    {"ReadGoesOnAfter248", false, 248, on_axis({"Q1000000000", "R40000000A0"}), 1},
    {"ReadEndsAfter247", false, 247, on_axis({"Q1000000000"}), 0},
    {"WriteGoesOnAfter248", true, 248,
     on_axis({"Q1000000000", "T4000000000", "T40000000A0", "W4000000010", "V5000000000"}), 1},
    {"WriteEndsAfter247", true, 247, on_axis({"Q1000000000"}), 0},
};

class TableOpening : public Tables, public testing::WithParamInterface<OpeningCase> {};

TEST_P(TableOpening, OnlyCode248IsToleratedOnTheOpening) {
    const OpeningCase& c = GetParam();
    bus.set_open_code(kAxis, c.code);
    Block block = table_block({10}, {1});
    int32_t result = c.write ? write_param(kAxis, block.data()) : read_param(kAxis, block.data());
    EXPECT_EQ(result, c.result);
    EXPECT_THAT(sent(), ElementsAreArray(c.frames));
}

INSTANTIATE_TEST_SUITE_P(Ops, TableOpening, testing::ValuesIn(kOpenings),
                         [](const testing::TestParamInfo<OpeningCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- single words ----------------------------------------------------------------------------

struct WordWriteCase {
    const char* name;
    std::optional<int32_t> pointer_answer;  // scripted "T4" answer; none: the drive's own
    bool refused;                           // the "W4" gets an error answer
    int32_t result;
};

void PrintTo(const WordWriteCase& c, std::ostream* os) {
    *os << c.name;
}

// The write goes to 0x40. A pointer answer of 0x41 is one past it, and the refused write counts as
// done; 0x40 is the address itself, and the refusal stands.
const WordWriteCase kWordWrites[] = {
    {"CleanWrite", std::nullopt, false, 1},
    {"RefusedAfterPointerOnePastTheAddressCounts", 0x41, true, 1},
    {"RefusedAfterPointerAtTheAddressFails", 0x40, true, 0},
};

class WordWrite : public Tables, public testing::WithParamInterface<WordWriteCase> {};

TEST_P(WordWrite, SetsThePointerWritesOnceAndJudgesARefusalByThePointer) {
    const WordWriteCase& c = GetParam();
    // Scripted answers are used up in order, first by the "T4" and then by the "W4". A case that
    // set refused without a pointer_answer would put the error on the "T4" instead.
    if (c.pointer_answer) bus.script_answer(kAxis, value_answer(*c.pointer_answer));
    if (c.refused) bus.script_answer(kAxis, error_answer(sim::kErrReadOnly));
    const int32_t value = -2;
    EXPECT_EQ(write_svmem(kAxis, 0x40, &value), c.result);
    // Two requests whatever the outcome: a refused "W4" is not sent again.
    EXPECT_THAT(sent(), ElementsAre(on_axis("T4000000400"), on_axis("W4FFFFFFFE0")));
    if (!c.refused) {
        EXPECT_EQ(bus.memory_word(kAxis, 0x40), value);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, WordWrite, testing::ValuesIn(kWordWrites),
                         [](const testing::TestParamInfo<WordWriteCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Tables, ReadSvmemStoresTheWordAndLeavesTheOutputOnARefusal) {
    bus.set_memory_word(kAxis, 0x30, -5);
    int32_t word = kUntouched;
    EXPECT_EQ(read_svmem(kAxis, 0x30, &word), 1);
    EXPECT_EQ(word, -5);
    // Without this the -5 of the first read would still be there, and the check would no longer
    // compare with the marker.
    word = kUntouched;
    EXPECT_EQ(read_svmem(kAxis, 0x7FFF0000, &word), 0);
    EXPECT_EQ(word, kUntouched);
    EXPECT_THAT(sent(), ElementsAre(on_axis("R4000000300"), on_axis("R47FFF00000")));
}

TEST_F(Tables, WriteCountIsReadFromAddress21AndCountsEveryWrite) {
    // Taken before the write, because the test relies on the increase and not on a count that
    // starts at 0.
    const int32_t before = get_write_count(kAxis);
    EXPECT_EQ(before, bus.drive(kAxis).write_count);
    const int32_t value = 7;
    ASSERT_EQ(write_svmem(kAxis, 0x40, &value), 1);
    EXPECT_EQ(get_write_count(kAxis), before + 1);
    // 21 is hex 15; the first request in the log is the first read of the count.
    EXPECT_EQ(sent().front(), on_axis("R4000000150"));
}

// ---- single commands -------------------------------------------------------------------------

struct CommandCase {
    const char* name;
    int32_t (*call)(int32_t axis);
    const char* command;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

// The point number takes the two hex digits after "01": 5 is 05 and 7 is 07. "hQ3" has one
// character more in front and therefore one zero less at the end.
const CommandCase kCommands[] = {
    {"load_param", load_param, "Q3000000000"},
    {"save_param", save_param, "V6000000000"},
    {"save_point", [](int32_t a) { return save_point(a, 5); }, "V6010500000"},
    {"move_point", [](int32_t a) { return move_point(a, 7); }, "Q3010700000"},
    {"hmove_point", [](int32_t a) { return hmove_point(a, 7); }, "hQ301070000"},
    // 300 is 12C: the two-digit field keeps its leading digits.
    {"move_point_beyond_255", [](int32_t a) { return move_point(a, 300); }, "Q3011200000"},
};

class TableCommand : public Tables, public testing::WithParamInterface<CommandCase> {};

TEST_P(TableCommand, SendsItsOneCommandAndFailsOnADriveError) {
    const CommandCase& c = GetParam();
    // The clean call goes first, since a scripted answer is taken by the next request.
    EXPECT_EQ(c.call(kAxis), 1);
    bus.script_answer(kAxis, error_answer(sim::kErrNoSuchTable));
    EXPECT_EQ(c.call(kAxis), 0);
    // Two calls, two requests: an error answer ends the call and is not retried.
    EXPECT_THAT(sent(), ElementsAre(on_axis(c.command), on_axis(c.command)));
}

INSTANTIATE_TEST_SUITE_P(Ops, TableCommand, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<CommandCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(TablesWithoutLink, EveryTransferFailsAndSendsNothing) {
    // Declared here and not taken from the fixture, so no bring_up has run. The arguments
    // themselves are valid, a listed axis and real buffers, so the failures come from the missing
    // link and not from the argument checks.
    sim::Bus bus;
    ASSERT_TRUE(bus.start(kPresentDrives));
    Block block = table_block({10}, {1});
    const Block before = block;
    int32_t word = kUntouched;
    // A failed read of the count reports 0, which by its value alone looks the same as a count of
    // 0.
    EXPECT_EQ(get_write_count(kAxis), 0);
    EXPECT_EQ(read_svmem(kAxis, 10, &word), 0);
    EXPECT_EQ(write_svmem(kAxis, 10, &word), 0);
    EXPECT_EQ(read_param(kAxis, block.data()), 0);
    EXPECT_EQ(write_point(kAxis, 5, block.data()), 0);
    EXPECT_EQ(word, kUntouched);
    EXPECT_EQ(block, before);
    EXPECT_EQ(bus.frame_count(), 0u);
}

}  // namespace
}  // namespace velk::test
