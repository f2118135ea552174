// Faults on demand: each one spoils exactly the part of the answer it names, for as many
// answers as asked, for the drive or the whole bus; scripted answers and responders.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <set>
#include <thread>

#include "sim_port.h"

namespace velk::simtest {
namespace {

using velk::sim::Fault;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts both cases, since the lower_case fault is still made of hex digits.
bool is_hex(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Sums the twelve bytes after the STX and adds the two checksum digits read as one hex number; a
// right frame gives 0 in the low byte. For the request "T4000000090" to axis 0 the sum is 0x271,
// so the digits are 8F, and 0x71 + 0x8F = 0x100. The frame needs at least 15 bytes, and std::stoul
// throws if the first digit is not hex.
bool checksum_right(const Bytes& f) {
    unsigned sum = 0;
    for (size_t i = 1; i <= 12; ++i) sum += f[i];
    unsigned cs =
        static_cast<unsigned>(std::stoul(std::string(f.begin() + 13, f.begin() + 15), nullptr, 16));
    return ((sum + cs) & 0xFF) == 0;
}

struct FaultCase {
    const char* name;
    Fault fault;
    // What this means depends on the fault: the bytes kept for short_frame, the error code for
    // error_flag, and the number of extra bytes for garbage, where the sign puts them before
    // (plus) or after (minus) the frame.
    int param;
    size_t length;  // bytes that arrive
    // May be null when the length says enough, so the test looks before calling it.
    std::function<void(const Bytes&)> check;
};

// The case's name, where a test name would otherwise show its raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class SimFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SimFault, SpoilsOneAnswerThenTheDriveAnswersNormally) {
    const FaultCase& c = GetParam();
    SimBus sim(0x0003);
    // The override applies to the answer after the fault too, so "000ABCDEF0" below shows a
    // completely restored answer.
    sim.bus.set_status(1, 0x00ABCDEFu);  // hex letters, for the case of the digits
    sim.bus.inject(1, c.fault, 1, c.param);

    Bytes bytes = sim.port->exchange(1, "n0000000000", 500);
    // Collects whatever follows until the line is quiet for 60 ms, so that surplus bytes count
    // towards the length as well: four bytes of garbage and a frame of 16 must give 20.
    Bytes more = sim.port->receive_until_quiet(60);
    bytes.insert(bytes.end(), more.begin(), more.end());
    ASSERT_EQ(bytes.size(), c.length) << c.name;
    if (c.check) c.check(bytes);

    // The fault was injected for one answer, so the very next request must get an undamaged one.
    Answer next = sim.port->ask(1, "n0000000000");
    EXPECT_TRUE(next.valid) << c.name;
    EXPECT_EQ(next.data, "000ABCDEF0") << c.name;
}

// Apart from the checksum faults themselves, the checks on full-length frames confirm a matching
// checksum, directly or through parse_answer. That way a receiver that turns one down does so for
// the named defect and not for a wrong sum.
const FaultCase kFaultCases[] = {
    {"silent", Fault::silent, 0, 0, nullptr},
    {"bad_checksum", Fault::bad_checksum, 0, 16,
     [](const Bytes& f) {
         EXPECT_FALSE(checksum_right(f));
         EXPECT_EQ(f[0], 0x02);
         EXPECT_EQ(f[15], 0x03);
     }},
    {"wrong_axis", Fault::wrong_axis, 0, 16,
     [](const Bytes& f) {
         // Axis 1 was asked, and the answer claims to come from 2.
         EXPECT_EQ(f[2], '2');
         EXPECT_TRUE(checksum_right(f));
     }},
    {"lower_case", Fault::lower_case, 0, 16,
     [](const Bytes& f) {
         // Parsing accepts lower-case digits, so the answer stays valid with the same status word;
         // the case of the text is the one difference.
         Answer a = parse_answer(f);
         EXPECT_TRUE(a.valid);
         EXPECT_EQ(a.data, "000abcdef0");
         EXPECT_EQ(a.status(), 0x00ABCDEFu);
     }},
    {"short_frame", Fault::short_frame, 10, 10, [](const Bytes& f) { EXPECT_EQ(f[0], 0x02); }},
    {"short_frame default", Fault::short_frame, 0, 10, nullptr},
    {"garbage before", Fault::garbage, 4, 20,
     [](const Bytes& f) {
         // The garbage contains no STX, so it cannot be taken for the start of a frame, and a full
         // valid frame follows right after it.
         for (size_t i = 0; i < 4; ++i) EXPECT_NE(f[i], 0x02);
         EXPECT_TRUE(parse_answer(Bytes(f.begin() + 4, f.end())).valid);
     }},
    {"garbage after", Fault::garbage, -3, 19,
     [](const Bytes& f) {
         EXPECT_TRUE(parse_answer(Bytes(f.begin(), f.begin() + 16)).valid);
         for (size_t i = 16; i < 19; ++i) EXPECT_NE(f[i], 0x02);
     }},
    {"error_flag", Fault::error_flag, 0x12, 16,
     [](const Bytes& f) {
         Answer a = parse_answer(f);
         EXPECT_TRUE(a.valid);
         EXPECT_TRUE(a.error());
         EXPECT_EQ(a.code(), 0x12);
         // The error flag is bit 31, the top bit of the first of the eight digits. That digit sits
         // at index 1, after the padding 0, and is therefore 8 or higher.
         EXPECT_GE(a.data[1], '8');
     }},
    {"no_stx", Fault::no_stx, 0, 16,
     [](const Bytes& f) {
         EXPECT_NE(f[0], 0x02);
         EXPECT_TRUE(checksum_right(f));
     }},
    {"bad_u", Fault::bad_u, 0, 16,
     [](const Bytes& f) {
         EXPECT_NE(f[1], 'U');
         EXPECT_TRUE(checksum_right(f));
     }},
    {"no_etx", Fault::no_etx, 0, 16,
     [](const Bytes& f) {
         EXPECT_NE(f[15], 0x03);
         EXPECT_TRUE(checksum_right(f));
     }},
    {"non_hex_axis", Fault::non_hex_axis, 0, 16,
     [](const Bytes& f) {
         EXPECT_FALSE(is_hex(f[2]));
         EXPECT_TRUE(checksum_right(f));
     }},
    {"non_hex_checksum", Fault::non_hex_checksum, 0, 16,
     [](const Bytes& f) {
         // checksum_right cannot be used here, because it has to read these two characters as a
         // number.
         EXPECT_FALSE(is_hex(f[13]));
         EXPECT_FALSE(is_hex(f[14]));
     }},
};

// A spoilt answer tells the library nothing of what the drive did: the drive has carried the
// request out all the same, as a real one whose answer is damaged on the way back has.
TEST_P(SimFault, TheDriveCarriesTheRequestOutBeforeItsAnswerIsSpoilt) {
    const FaultCase& c = GetParam();
    SimBus sim(0x0003);
    ASSERT_TRUE(sim.port->ask(1, "T4000003000").valid);
    sim.bus.inject(1, c.fault, 1, c.param);
    sim.port->exchange(1, "W40000ABCD0", 500);
    sim.port->receive_until_quiet(60);
    EXPECT_EQ(sim.bus.memory_word(1, 0x300), 0xABCD) << c.name;
    EXPECT_EQ(sim.bus.drive(1).pointer, 0x301) << c.name;
    EXPECT_EQ(sim.bus.drive(1).write_count, 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(EachFault, SimFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts letters, digits and underscores in a parameter's
                             // name, so "garbage before" has to become "garbage_before".
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

TEST(SimFaults, NamesRoundTrip) {
    for (Fault fault :
         {Fault::silent, Fault::late, Fault::bad_checksum, Fault::wrong_axis, Fault::lower_case,
          Fault::short_frame, Fault::garbage, Fault::error_flag, Fault::no_stx, Fault::bad_u,
          Fault::no_etx, Fault::non_hex_axis, Fault::non_hex_checksum})
        EXPECT_EQ(velk::sim::fault_from_name(velk::sim::fault_name(fault)), fault);
    // An unknown name gives an empty result, not some default fault.
    EXPECT_FALSE(velk::sim::fault_from_name("nonsense"));
}

TEST(SimFaults, LateAnswerComesAfterItsDelay) {
    SimBus sim;
    sim.bus.inject(0, Fault::late, 1, 200);
    auto sent = Clock::now();
    EXPECT_TRUE(sim.port->ask(0, "n0000000000", 3000).valid);
    // Asks for 195 ms where the delay is 200, which leaves a little room for timer rounding.
    EXPECT_GE(Clock::now() - sent, 195ms);
}

TEST(SimFaults, LateAnswerDoesNotHoldUpTheLine) {
    SimBus sim(0x0003);
    sim.bus.inject(0, Fault::late, 1, 300);
    // Uses send and not ask, because ask would wait for the answer and the second request could
    // not go out while the first is still due.
    ASSERT_TRUE(sim.port->send(request(0, "T4000000050")));
    // The other drive answers at once, while the first answer is still due.
    Answer quick = sim.port->ask(1, "T4000000060", 250);
    // The second drive was given 250 ms, less than the delay of 300, so a valid answer here cannot
    // have waited behind the late one.
    EXPECT_TRUE(quick.valid);
    EXPECT_EQ(quick.value(), 6);
    Answer late = parse_answer(sim.port->receive(16, 3000));
    EXPECT_TRUE(late.valid);
    EXPECT_EQ(late.axis, 0);
    EXPECT_EQ(late.value(), 5);

    // The answer log keeps them in the order they were made, with their due times.
    auto sent = sim.bus.answers();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, "T4000000050");
    EXPECT_EQ(sent[1].axis, 1);
    // The log is ordered by when answers were made, so the late one stands first although it falls
    // due after the other.
    EXPECT_GT(sent[0].due, sent[1].due);
    EXPECT_EQ(parse_answer(sent[0].bytes).value(), 5);
}

TEST(SimFaults, BusyDriveIgnoresRequestsUntilItsLateAnswerIsOut) {
    SimBus sim;
    sim.bus.inject(0, Fault::late, 1, 300);
    ASSERT_TRUE(sim.port->send(request(0, "T4000000050")));
    // Waits until the bus has taken in the first request. The second must find the drive already
    // busy, or the test would prove nothing.
    ASSERT_TRUE(sim.bus.wait_for_frames(1, 1000));
    ASSERT_TRUE(sim.port->send(request(0, "T4000000060")));  // a retry would land here
    ASSERT_TRUE(sim.bus.wait_for_frames(2, 1000));

    // The quiet time of 400 ms is longer than the delay of 300, so collecting does not end before
    // the late answer is out and a second answer would still be caught.
    Bytes all = sim.port->receive_until_quiet(400, 3000);
    ASSERT_EQ(all.size(), 16u);  // one answer, to the first request
    EXPECT_EQ(parse_answer(all).value(), 5);
    // The pointer shows more than the missing answer does: an ignored request leaves the model
    // untouched as well. It is still logged, with its busy mark, as the frames below show.
    EXPECT_EQ(sim.bus.drive(0).pointer, 5);  // the second was not carried out

    auto frames = sim.bus.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(frames[0].busy);
    EXPECT_TRUE(frames[1].busy);
    EXPECT_EQ(sim.port->ask(0, "T4000000070").value(), 7);
}

TEST(SimFaults, CountAndScope) {
    SimBus sim(0x0003);
    sim.bus.inject(0, Fault::silent, 2);
    EXPECT_TRUE(sim.port->ask(1, "n0000000000").valid);  // another drive: not counted
    EXPECT_FALSE(sim.port->ask(0, "n0000000000", 80).valid);
    EXPECT_FALSE(sim.port->ask(0, "n0000000000", 80).valid);
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);

    // Axis -1 stands for the whole bus, and the count is shared: one answer from each drive uses
    // up both, and the third is normal.
    sim.bus.inject(-1, Fault::error_flag, 2, 0x33);
    EXPECT_EQ(sim.port->ask(1, "n0000000000").code(), 0x33);
    EXPECT_EQ(sim.port->ask(0, "n0000000000").code(), 0x33);
    EXPECT_FALSE(sim.port->ask(0, "n0000000000").error());

    // Requests to a drive that is not there do not use a fault up.
    sim.bus.inject(-1, Fault::silent, 1);
    EXPECT_FALSE(sim.port->ask(7, "n0000000000", 50).valid);
    // The one silence is still there after the request to absent axis 7, so it falls on drive 0
    // here and is gone at the next request.
    EXPECT_FALSE(sim.port->ask(0, "n0000000000", 80).valid);
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

TEST(SimFaults, FaultsCombineOnOneAnswer) {
    SimBus sim;
    // lower_case is injected first and still changes the digits that error_flag writes, so code
    // 0xAB shows up as "ab". The order of injection does not decide the order in which defects are
    // applied.
    sim.bus.inject(0, Fault::lower_case, 1);
    sim.bus.inject(0, Fault::error_flag, 1, 0xAB);
    Answer answer = sim.port->ask(0, "n0000000000");
    EXPECT_TRUE(answer.valid);
    EXPECT_EQ(answer.code(), 0xAB);
    EXPECT_NE(answer.data.find("ab"), std::string::npos);
}

// Defects in different parts of one frame all show, each where its fault puts it; a fault
// drawn twice for one answer spoils it once.
TEST(SimFaults, DefectsOfSeveralFaultsMeetInOneFrame) {
    SimBus sim(0x0003);
    sim.bus.set_status(0, 0x00ABCDEFu);
    // bad_checksum is in the list twice on purpose. Each entry has a count of one, and one answer
    // uses up all six, which the normal answer at the end of the test confirms.
    for (Fault fault : {Fault::bad_u, Fault::wrong_axis, Fault::lower_case, Fault::no_etx,
                        Fault::bad_checksum, Fault::bad_checksum})
        sim.bus.inject(0, fault, 1);

    Bytes f = sim.port->exchange(0, "n0000000000", 500);
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[0], 0x02);
    EXPECT_EQ(f[1], 'V');
    EXPECT_EQ(f[2], '1');
    EXPECT_EQ(std::string(f.begin() + 3, f.begin() + 13), "000abcdef0");
    EXPECT_TRUE(is_hex(f[13]) && is_hex(f[14]));
    EXPECT_FALSE(std::isupper(f[13]) || std::isupper(f[14]));
    unsigned sum = 0;
    for (size_t i = 1; i <= 12; ++i) sum += f[i];
    unsigned cs =
        static_cast<unsigned>(std::stoul(std::string(f.begin() + 13, f.begin() + 15), nullptr, 16));
    // A right frame gives 0 here. The remainder of 1 means that the checksum was worked out over
    // the already altered U, axis and digits and then put wrong once; spoiling it twice would show
    // as another remainder.
    EXPECT_EQ((sum + cs) & 0xFF, 1u);  // off by one, over the bytes as they went out
    EXPECT_EQ(f[15], 'X');
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

// The table that parsing and the command's help are made from names each fault once, in the
// order of the enum, and says what each does.
TEST(SimFaults, TableNamesAndDescribesEachFaultOnce) {
    const auto& list = velk::sim::fault_list();
    ASSERT_FALSE(list.empty());
    std::set<std::string> names;
    for (size_t i = 0; i < list.size(); ++i) {
        const velk::sim::FaultInfo& info = list[i];
        SCOPED_TRACE(info.name);
        // Entry i must describe the fault whose enum value is i. A fault added to the enum has to
        // go into the table at the same place.
        EXPECT_EQ(static_cast<size_t>(info.fault), i);
        // insert reports false for a name already in the set, so this finds duplicates.
        EXPECT_TRUE(names.insert(info.name).second);
        EXPECT_STRNE(info.does, "");
        EXPECT_STREQ(velk::sim::fault_name(info.fault), info.name);
        EXPECT_EQ(velk::sim::fault_from_name(info.name), info.fault);
    }
}

// Turns 60 requests into a string with 1 for an answer and 0 for silence. The rate is injected
// afresh with its seed on each call, so the draws start over, and faults are cleared before and
// after so that one run cannot affect the next.
std::string silence_pattern(velk::sim::Bus& bus, RawPort& port, uint32_t seed) {
    bus.clear_faults();
    bus.inject_rate(0, Fault::silent, 0.5, 0, seed);
    std::string pattern;
    for (int i = 0; i < 60; ++i) pattern += port.ask(0, "n0000000000", 60).valid ? '1' : '0';
    bus.clear_faults();
    return pattern;
}

TEST(SimFaults, RateIsSeededAndRepeatable) {
    SimBus sim;
    std::string first = silence_pattern(sim.bus, *sim.port, 7);
    std::string again = silence_pattern(sim.bus, *sim.port, 7);
    EXPECT_EQ(first, again);
    auto answered = std::count(first.begin(), first.end(), '1');
    // At a rate of one half about 30 of the 60 are answered. The limits are wide, as they are
    // there to catch a rate that is ignored or stuck and not to test the random numbers.
    EXPECT_GT(answered, 10);
    EXPECT_LT(answered, 50);

    // The two ends of the scale need no luck: 0.0 lets the answer through and 1.0 suppresses it.
    sim.bus.inject_rate(0, Fault::silent, 0.0);
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
    sim.bus.inject_rate(0, Fault::silent, 1.0);
    EXPECT_FALSE(sim.port->ask(0, "n0000000000", 60).valid);
    sim.bus.clear_faults();
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

TEST(SimScripts, ScriptedDataReplaceTheDriveForCountAnswers) {
    SimBus sim(0x0003);
    // A script supplies the ten data characters and the bus still frames them. The two requests to
    // drive 0 use its own script, so the bus-wide one is left for drive 1.
    sim.bus.script_answer(0, "08012ABCD0", 2);
    sim.bus.script_answer(-1, "000000002A", 1);
    for (int i = 0; i < 2; ++i) {
        Answer answer = sim.port->ask(0, "T4000000010");
        EXPECT_TRUE(answer.valid);
        EXPECT_EQ(answer.data, "08012ABCD0");
    }
    EXPECT_EQ(sim.bus.drive(0).pointer, 0);  // the model did not see the requests
    EXPECT_EQ(sim.port->ask(1, "n0000000000").data, "000000002A");
    // With both scripts used up the model answers again, and this time the pointer does move, to
    // 0x10.
    EXPECT_EQ(sim.port->ask(0, "T4000000100").value(), 16);
    // Data that do not fill the ten characters are refused at once by an exception, before any
    // request is made.
    EXPECT_THROW(sim.bus.script_answer(0, "short"), std::invalid_argument);
}

TEST(SimScripts, RawBytesGoOutAsTheyAre) {
    SimBus sim;
    // Five bytes are no complete frame. They must arrive without added checksum or padding, and
    // the log must hold the same bytes.
    Bytes raw = {0x02, 'U', '0', 'x', 0x03};
    sim.bus.script_raw(0, raw);
    EXPECT_EQ(sim.port->exchange(0, "n0000000000", 150), raw);
    EXPECT_EQ(sim.bus.answers().back().bytes, raw);
    EXPECT_TRUE(sim.port->ask(0, "n0000000000").valid);
}

TEST(SimScripts, ResponderAnswersKeepsSilentOrHandsOver) {
    SimBus sim(0x0003);
    // The counter is atomic so that the responder may run on another thread than the test.
    std::atomic<int> asked{0};
    // The return value has three meanings: text becomes the data of the answer, nullopt keeps the
    // drive silent, and an empty string passes the request on to the model.
    sim.bus.set_responder(0, [&](const std::string& command) -> std::optional<std::string> {
        ++asked;
        // Characters 8 and 9 of "T4000000AB0" are "AB". With seven zeros in front and a 1 behind
        // they make the ten characters "0000000AB1", which the model would not answer, so the
        // source of the answer is clear.
        if (command[0] == 'T') return std::string("0000000") + command.substr(8, 2) + "1";
        if (command[0] == 'd') return std::nullopt;
        // Calling back into the bus from here must not deadlock.
        sim.bus.drive(1);
        return std::string();
    });
    EXPECT_EQ(sim.port->ask(0, "T4000000AB0").data, "0000000AB1");
    EXPECT_FALSE(sim.port->ask(0, "d0000000000", 80).valid);
    EXPECT_EQ(sim.port->ask(0, "R4000000150").value(), 0);  // the model's write count
    // All three requests passed through the responder, the silent one and the one handed over
    // included.
    EXPECT_EQ(asked.load(), 3);

    sim.bus.set_responder(0, nullptr);
    EXPECT_EQ(sim.port->ask(0, "T4000000AB0").value(), 0xAB);
}

TEST(SimScripts, StatusOverrideWithErrorFlagMakesEveryAnswerThatWord) {
    SimBus sim;
    // The override has the error flag in bit 31, and such a word replaces the value answer of "R4"
    // too, not just the status answers.
    sim.bus.set_status(0, 0x80F80000u);
    for (const char* command : {"n0000000000", "R4000000150", "q1000000000"}) {
        Answer answer = sim.port->ask(0, command);
        EXPECT_TRUE(answer.valid);
        EXPECT_EQ(answer.data, "080F800000") << command;
    }
    sim.bus.clear_status(0);
    EXPECT_FALSE(sim.port->ask(0, "n0000000000").error());
}

TEST(SimScripts, ClearFaultsDropsFaultsAndScripts) {
    SimBus sim;
    sim.bus.inject(0, Fault::silent, 5);
    // Both the fault and the script would last for five answers, so one normal answer straight
    // after clearing shows that neither is left.
    sim.bus.script_answer(0, "0000000001", 5);
    sim.bus.clear_faults();
    Answer answer = sim.port->ask(0, "T4000000030");
    EXPECT_TRUE(answer.valid);
    EXPECT_EQ(answer.value(), 3);
}

}  // namespace
}  // namespace velk::simtest
