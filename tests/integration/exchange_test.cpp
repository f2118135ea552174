// The raw command forms and the exchange behind them, through the exported functions against
// the simulated drives: the characters on the wire, the decoding of answers, refusals, and
// answers that never go astray when a transaction outlasts its caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_link.h"
#include "velkcom.h"
#include "velksim/bus.h"

using namespace velk::test;
using velk::sim::Bus;
using velk::sim::Fault;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kDrives = 0x0F0F;  // axes 0-3 and 8-11

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_channel();
        ASSERT_TRUE(bus.start(kDrives));
        auto list = axis_list_of_mask(kDrives);
        ASSERT_EQ(bring_up(bus.path(), list, settings), 1);
        bus.clear_frames();
    }
    void TearDown() override { close_velk(); }

    // R4 of an address: the simulated word tells which request an answer belongs to.
    static int32_t read_word(int axis, int32_t address, int32_t* value) {
        int32_t error = -1;
        return memcmd_form0("R4", axis, address, value, &error) == 1 && error == 0;
    }

    LinkSettings settings;
    Bus bus;
};

struct FormCase {
    const char* what;
    std::function<int32_t(int axis, uint8_t* status, int32_t* value, int32_t* error)> call;
    const char* expected;
};

const FormCase form_cases[] = {
    {"dircmd_form0 a 500",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form0('a', ax, 500, s, e); },
     "a000001F400"},
    {"hdircmd_form0 a 500",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return hdircmd_form0('a', ax, 500, s, e); },
     "ha000001F40"},
    {"dircmd_form0 a -1",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form0('a', ax, -1, s, e); },
     "aFFFFFFFF00"},
    {"dircmd_form1 d",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form1('d', ax, s, e); },
     "d0000000000"},
    {"hdircmd_form1 d",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return hdircmd_form1('d', ax, s, e); },
     "d0000000000"},
    {"dircmd_form4 o 5",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form4('o', ax, 5, s, e); },
     "o0500000000"},
    {"hdircmd_form4 o 5",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return hdircmd_form4('o', ax, 5, s, e); },
     "ho050000000"},
    {"dircmd_form4 o 300",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form4('o', ax, 300, s, e); },
     "o1200000000"},
    {"dircmd_form4 o -1",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form4('o', ax, -1, s, e); },
     "oFF00000000"},
    {"dircmd_form6 s 90",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form6('s', ax, 90, s, e); },
     "s005A000000"},
    {"dircmd_form7 v 2 300 100",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) {
         return dircmd_form7('v', ax, 2, 300, 100, s, e);
     },
     "v2012C00640"},
    {"dircmd_form8 z 1000 1",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form8('z', ax, 1000, 1, s, e); },
     "z000003E810"},
    {"dircmd_form2 g 3 32",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form2('g', ax, 3, 32, s, e); },
     "g3200000000"},
    {"dircmd_form2 g 16 32",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form2('g', ax, 16, 32, s, e); },
     "g1200000000"},
    {"dircmd_form3 l 100 200",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form3('l', ax, 100, 200, s, e); },
     "l64C8000000"},
    {"dircmd_form5 q 1",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return dircmd_form5('q', ax, 1, s, e); },
     "q1000000000"},
    {"memcmd_form0 T4 12",
     [](int ax, uint8_t*, int32_t* v, int32_t* e) { return memcmd_form0("T4", ax, 12, v, e); },
     "T40000000C0"},
    {"memcmd_form0 W4 -2",
     [](int ax, uint8_t*, int32_t* v, int32_t* e) { return memcmd_form0("W4", ax, -2, v, e); },
     "W4FFFFFFFE0"},
    {"memcmd_form1 Q3 1 5",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return memcmd_form1("Q3", ax, 1, 5, s, e); },
     "Q3010500000"},
    {"hmemcmd_form1 Q3 1 5",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return hmemcmd_form1("Q3", ax, 1, 5, s, e); },
     "hQ301050000"},
    {"memcmd_form3 V6 1 7",
     [](int ax, uint8_t*, int32_t* v, int32_t* e) { return memcmd_form3("V6", ax, 1, 7, v, e); },
     "V6010700000"},
    {"memcmd_form2 Q1 3",
     [](int ax, uint8_t* s, int32_t*, int32_t* e) { return memcmd_form2("Q1", ax, 3, s, e); },
     "Q1030000000"},
    {"cmd_unform",
     [](int ax, uint8_t*, int32_t* v, int32_t* e) {
         return cmd_unform(ax, 0, "R4000000150trailing", v, e);
     },
     "R4000000150"},
};

}  // namespace

TEST_F(Exchange, EveryFormSendsItsCharactersToTheAxisGiven) {
    int axis = 0;
    for (const FormCase& c : form_cases) {
        axis = axis == 3 ? 8 : axis == 11 ? 0 : axis + 1;  // spread the cases over the drives
        bus.clear_frames();
        bus.script_answer(axis, status_answer(0));
        uint8_t status[4];
        int32_t value = 0, error = -1;
        EXPECT_EQ(c.call(axis, status, &value, &error), 1) << c.what;
        EXPECT_EQ(error, 0) << c.what;
        auto frames = bus.frames();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0].axis, axis) << c.what;
        EXPECT_EQ(frames[0].command, c.expected) << c.what;
        EXPECT_TRUE(frames[0].checksum_ok) << c.what;
    }
}

TEST_F(Exchange, MemoryFormThreeAsksTheServerForALongReceiveTimeout) {
    // A drive that answers after 500 ms is heard by the 1000 ms form, not by a 100 ms one,
    // though the caller itself has stopped waiting after 300 ms.
    bus.set_answer_delay(1, 500);
    int32_t value = 0, error = -1;
    EXPECT_EQ(memcmd_form3("V6", 1, 0, 0, &value, &error), 0);
    settle(bus, 700);
    EXPECT_EQ(bus.commands(1).size(), 1u) << "answered within its one attempt: no retry";

    bus.clear_frames();
    EXPECT_EQ(memcmd_form0("R4", 1, 0, &value, &error), 0);
    settle(bus, 700);
    EXPECT_EQ(bus.commands(1).size(), 3u) << "100 ms per attempt: every attempt timed out";
    bus.set_answer_delay(1, 0);
}

struct DecodeCase {
    const char* answer;
    int kind;  // 0 status (dircmd_form1), 1 value (memcmd_form0), 2 capture (cmd_unform 1)
    int32_t error;
    std::vector<uint8_t> status_out;  // for the status kind
    bool value_written;
    int32_t value;
    std::vector<uint8_t> slot;  // what get_status shows afterwards; empty: as it was
};

TEST_F(Exchange, AnswersDecodeIntoStatusBytesValuesAndErrorCodes) {
    const std::vector<uint8_t> untouched = {0xEE, 0xEE, 0xEE, 0xEE};
    const DecodeCase cases[] = {
        {"01A2B3C4D0", 0, 0, {0x4D, 0x3C, 0x2B, 0x1A}, false, 0, {0x4D, 0x3C, 0x2B, 0x1A}},
        {"080F300000", 0, 243, {0x00, 0x00, 0xF3, 0x80}, false, 0, {0x00, 0x00, 0xF3, 0x80}},
        {"000000002A", 1, 0, untouched, true, 42, {}},
        {"00FFFFFFFF", 1, 0, untouched, true, -1, {}},
        {"08012ABCD0", 1, 18, untouched, false, 0, {0xCD, 0xAB, 0x12, 0x80}},
        {"0000001230", 2, 0, untouched, false, 0, {0x23, 0x01, 0x00, 0x00}},
        {"08055AA550", 2, 0x55, untouched, false, 0, {0x55, 0xAA, 0x55, 0x80}},
    };
    for (const DecodeCase& c : cases) {
        ASSERT_EQ(reset_stwrf(2), 1);
        uint8_t before[4];
        ASSERT_EQ(get_status(2, before), 1);
        bus.script_answer(2, c.answer);
        uint8_t status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        int32_t value = 0x5A5A5A5A, error = -1;
        int32_t result = c.kind == 0   ? dircmd_form1('n', 2, status, &error)
                         : c.kind == 1 ? memcmd_form0("R4", 2, 0, &value, &error)
                                       : cmd_unform(2, 1, "n0000000000", &value, &error);
        EXPECT_EQ(result, 1) << c.answer;
        EXPECT_EQ(error, c.error) << c.answer;
        EXPECT_EQ(std::vector<uint8_t>(status, status + 4), c.status_out) << c.answer;
        EXPECT_EQ(value, c.value_written ? c.value : 0x5A5A5A5A) << c.answer;
        uint8_t slot[4];
        ASSERT_EQ(get_status(2, slot), 1);
        bool captured = !c.slot.empty();
        EXPECT_EQ(std::vector<uint8_t>(slot, slot + 4),
                  captured ? c.slot : std::vector<uint8_t>(before, before + 4))
            << c.answer;
        EXPECT_EQ(check_stwrf(2), captured ? 1 : 0) << c.answer;
    }
}

TEST_F(Exchange, AnAnswerThatIsNoAnswerWritesNothing) {
    // Hexadecimal digits where the decoding needs them, or nothing is decoded.
    for (const char* answer : {"0G00000000", "00000000 0", "0000000Z00", "000000000X"}) {
        bus.script_answer(1, answer);
        int32_t value = 77, error = 77;
        bool value_kind = answer[9] == 'X';
        int32_t result = value_kind
                             ? memcmd_form0("R4", 1, 0, &value, &error)
                             : dircmd_form1('n', 1, reinterpret_cast<uint8_t*>(&value), &error);
        EXPECT_EQ(result, 0) << answer;
        EXPECT_EQ(value, 77) << answer;
        EXPECT_EQ(error, 77) << answer;
    }
}

TEST_F(Exchange, RefusedInputSendsNothing) {
    uint8_t status[4];
    int32_t value = 0, error = 0;
    const std::pair<const char*, std::function<int32_t()>> cases[] = {
        {"axis -1", [&] { return dircmd_form1('n', -1, status, &error); }},
        {"axis 16", [&] { return dircmd_form0('a', 16, 1, status, &error); }},
        {"axis INT32_MIN", [&] { return memcmd_form0("R4", INT32_MIN, 1, &value, &error); }},
        {"axis INT32_MAX", [&] { return cmd_unform(INT32_MAX, 0, "n0000000000", &value, &error); }},
        {"no status buffer", [&] { return dircmd_form1('n', 0, nullptr, &error); }},
        {"no error output", [&] { return dircmd_form1('n', 0, status, nullptr); }},
        {"no value output", [&] { return memcmd_form0("R4", 0, 1, nullptr, &error); }},
        {"no code", [&] { return memcmd_form1(nullptr, 0, 0, 0, status, &error); }},
        {"a one-character code", [&] { return memcmd_form2("Q", 0, 0, status, &error); }},
        {"no text", [&] { return cmd_unform(0, 0, nullptr, &value, &error); }},
        {"a short text", [&] { return cmd_unform(0, 0, "n00", &value, &error); }},
        {"value mode without value",
         [&] { return cmd_unform(0, 0, "n0000000000", nullptr, &error); }},
    };
    for (const auto& [what, call] : cases) EXPECT_EQ(call(), 0) << what;
    EXPECT_EQ(cmd_unform(0, 1, "n0000000000", nullptr, &error), 1) << "mode 1 needs no value";
    EXPECT_EQ(bus.commands().size(), 1u);
}

TEST_F(Exchange, WithTheLinkNotReadyEveryFormFailsAtOnceAndNothingIsSent) {
    close_velk();
    reopen_velk();  // bound again only by an init call
    bus.clear_frames();
    uint8_t status[4];
    int32_t value = 0, error = 0;
    auto start = Clock::now();
    for (const FormCase& c : form_cases) EXPECT_EQ(c.call(1, status, &value, &error), 0) << c.what;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(bus.frame_count(), 0u);
}

TEST_F(Exchange, ATransactionThatFailsWithinTheWaitWritesNothing) {
    fresh_channel();
    auto list = axis_list_of_mask(kDrives);
    ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().retries(1)), 1);
    bus.clear_frames();
    bus.inject(3, Fault::silent, 2);
    uint8_t status[4] = {1, 2, 3, 4};
    int32_t error = 99;
    auto start = Clock::now();
    EXPECT_EQ(dircmd_form1('n', 3, status, &error), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300 + 200));
    EXPECT_EQ(std::vector<uint8_t>(status, status + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(error, 99);
    EXPECT_EQ(bus.commands(3).size(), 2u);
}

TEST_F(Exchange, ALateAnswerIsNeverTakenForTheNextCommand) {
    for (int round = 0; round < 5; ++round) {
        // Silent to the first two attempts, then an answer that comes after the caller's 300 ms.
        bus.inject(1, Fault::silent, 2);
        bus.set_answer_delay(1, 80);
        int32_t value = 0;
        EXPECT_EQ(read_word(1, 0x100 + round, &value), 0) << round;
        bus.set_answer_delay(1, 0);
        EXPECT_EQ(value, 0);
        for (int axis : {1, 2}) {
            int32_t address = 0x200 + round * 16 + axis;
            EXPECT_EQ(read_word(axis, address, &value), 1) << round << " axis " << axis;
            EXPECT_EQ(value, Bus::default_word(axis, address)) << round << " axis " << axis;
        }
    }
}

// A drive that answers after its whole transaction (three attempts, over 300 ms): the next
// request to that axis goes out only once the line was quiet for a while after the failure, and
// the answer that came meanwhile is dropped instead of being taken for the next command's.
TEST_F(Exchange, AnAnswerLaterThanTheWholeTransactionIsNotTakenByTheNextCall) {
    int mismatched = 0;
    int answered = 0;
    const int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        bus.inject(1, Fault::late, 1, 400);
        int32_t value = 0;
        EXPECT_EQ(read_word(1, 0x100 + round, &value), 0) << round;
        int32_t address = 0x200 + round;
        if (read_word(1, address, &value)) {
            ++answered;
            if (value != Bus::default_word(1, address)) ++mismatched;
        }
        // Let the drive finish before the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(mismatched, 0) << "of " << answered << " answers";
    EXPECT_GT(answered, kRounds / 2);
}

TEST_F(Exchange, ThreadsSendingAtOnceEachGetTheirOwnAnswers) {
    // Late answers at a rate on every drive: callers give up after 300 ms, and the transaction
    // takes its answer on a later attempt. (A drive later than the whole transaction would be
    // heard by the next one: the wire protocol carries nothing that tells answers apart.)
    bus.inject_rate(-1, Fault::late, 0.05, 350, 7);
    bus.inject_rate(-1, Fault::silent, 0.05, 0, 11);
    std::atomic<int> answered{0}, failed{0}, mismatched{0};
    std::vector<std::thread> threads;
    const int axes[] = {0, 1, 2, 3, 8, 9, 10, 11};
    for (int axis : axes) {
        threads.emplace_back([&, axis] {
            std::mt19937 random(static_cast<unsigned>(axis) * 977u);
            for (int i = 0; i < 40; ++i) {
                // Above the words the initialisation writes, so every word is its default.
                int32_t address = 0x100 + static_cast<int32_t>(random() % 0x2FF);
                int32_t value = 0;
                if (!read_word(axis, address, &value)) {
                    ++failed;
                } else if (value != Bus::default_word(axis, address)) {
                    ++mismatched;
                } else {
                    ++answered;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_GT(answered.load(), 160);
    EXPECT_EQ(answered + failed + mismatched, 320);
}

TEST_F(Exchange, ThreadsTakingTurnsOnAHealthyLineNeverFail) {
    // Every caller asks again the moment its call returns. The resource lock goes to the caller
    // that has waited longest, so on a healthy line nobody waits out the 300 ms for it; the
    // init functions and exchg_2axes take the same lock in between.
    constexpr int kCallers = 4;
    const auto until = Clock::now() + std::chrono::seconds(4);
    std::atomic<int> answered{0}, failed{0}, mismatched{0};
    std::vector<std::thread> threads;
    for (int caller = 0; caller < kCallers; ++caller) {
        threads.emplace_back([&, caller] {
            auto list = axis_list_of_mask(kDrives);
            for (int i = 0; Clock::now() < until; ++i) {
                if (caller == 0 && i % 50 == 49) {
                    // Axes 12 and 13 are not on the line: the swap changes nothing that matters.
                    if (exchg_2axes(12, 13) != 1) ++failed;
                    if (init_velk_config(bus.path().c_str(), settings.baud_code,
                                         settings.retry_count, 0, 0, list.data()) != 1) {
                        ++failed;
                    }
                }
                const int axis = caller;
                const int32_t address = 0x100 + (i & 0xFF);
                int32_t value = 0;
                if (!read_word(axis, address, &value)) {
                    ++failed;
                } else if (value != Bus::default_word(axis, address)) {
                    ++mismatched;
                } else {
                    ++answered;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_GT(answered.load(), kCallers);
}
