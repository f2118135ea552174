// The raw command forms and the exchange behind them, through the exported functions against
// the simulated drives: the frames on the wire and the decoding of answers (the forms' rows of
// the wire cases), refusals, and answers that never go astray when a transaction outlasts its
// caller.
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
#include "support/wire_cases.h"
#include "velkcom.h"
#include "velksim/bus.h"

using namespace velk::test;
using velk::sim::Bus;
using velk::sim::Fault;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kDrives = 0x0F0F;  // axes 0-3 and 8-11

// R4 of an address: the simulated word tells which request an answer belongs to.
bool read_word(int axis, int32_t address, int32_t* value) {
    int32_t error = -1;
    return memcmd_form0("R4", axis, address, value, &error) == 1 && error == 0;
}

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

    LinkSettings settings;
    Bus bus;
};

// The raw forms among the wire cases; the operations are ops_motion_test's.
std::vector<const WireCase*> form_cases() {
    std::vector<const WireCase*> forms;
    for (size_t i = 0; i < kWireCaseCount; ++i) {
        if (wire_case_is_form(&kWireCases[i])) forms.push_back(&kWireCases[i]);
    }
    return forms;
}

template <typename Bytes>
std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// How a run of reads came out: each answered with the word of its own address, answered with
// another's, or failed.
struct Tally {
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::atomic<int> mismatched{0};

    void read(int axis, int32_t address) {
        int32_t value = 0;
        if (!read_word(axis, address, &value)) {
            ++failed;
        } else if (value != Bus::default_word(axis, address)) {
            ++mismatched;
        } else {
            ++answered;
        }
    }
};

}  // namespace

// Each form's frame on the wire, byte for byte, and what it makes of its answer: the outputs it
// writes, the ones it leaves alone, and the status it leaves in the axis's slot.
TEST_F(Exchange, EveryFormSendsItsFrameAndDecodesItsAnswer) {
    for (const WireCase* c : form_cases()) {
        SCOPED_TRACE(c->name);
        const int axis = wire_case_axis(c);
        ASSERT_EQ(reset_stwrf(axis), 1);
        uint8_t before[4];
        ASSERT_EQ(get_status(axis, before), 1);
        bus.clear_frames();
        bus.script_answer(axis, wire_answer_data(*c));

        const std::vector<uint8_t> untouched = {0xEE, 0xEE, 0xEE, 0xEE};
        uint8_t status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        int32_t value = 0x5A5A5A5A, error = -1;
        EXPECT_EQ(c->call(status, &value, &error), c->result);
        EXPECT_EQ(error, c->error);
        const std::vector<uint8_t> slot(c->slot, c->slot + 4);
        EXPECT_EQ(std::vector<uint8_t>(status, status + 4),
                  c->kind == kWireStatusForm ? slot : untouched);
        EXPECT_EQ(value, c->has_value ? c->value : 0x5A5A5A5A);
        uint8_t kept[4];
        ASSERT_EQ(get_status(axis, kept), 1);
        EXPECT_EQ(std::vector<uint8_t>(kept, kept + 4),
                  c->has_slot ? slot : std::vector<uint8_t>(before, before + 4));
        EXPECT_EQ(check_stwrf(axis), c->has_slot ? 1 : 0);

        const auto frames = bus.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(text_of(frames[0].bytes), wire_request_frame(*c));
        const auto answers = bus.answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(text_of(answers[0].bytes), wire_response_frame(*c));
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
    for (const WireCase* c : form_cases()) EXPECT_EQ(c->call(status, &value, &error), 0) << c->name;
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
    Tally tally;
    std::vector<std::thread> threads;
    const int axes[] = {0, 1, 2, 3, 8, 9, 10, 11};
    for (int axis : axes) {
        threads.emplace_back([&, axis] {
            std::mt19937 random(static_cast<unsigned>(axis) * 977u);
            // Above the words the initialisation writes, so every word is its default.
            for (int i = 0; i < 40; ++i)
                tally.read(axis, 0x100 + static_cast<int32_t>(random() % 0x2FF));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(tally.mismatched.load(), 0);
    EXPECT_GT(tally.answered.load(), 160);
    EXPECT_EQ(tally.answered + tally.failed + tally.mismatched, 320);
}

TEST_F(Exchange, ThreadsTakingTurnsOnAHealthyLineNeverFail) {
    // Every caller asks again the moment its call returns. The resource lock goes to the caller
    // that has waited longest, so on a healthy line nobody waits out the 300 ms for it; the
    // init functions and exchg_2axes take the same lock in between.
    constexpr int kCallers = 4;
    const auto until = Clock::now() + std::chrono::seconds(4);
    Tally tally;
    std::vector<std::thread> threads;
    for (int caller = 0; caller < kCallers; ++caller) {
        threads.emplace_back([&, caller] {
            auto list = axis_list_of_mask(kDrives);
            for (int i = 0; Clock::now() < until; ++i) {
                if (caller == 0 && i % 50 == 49) {
                    // Axes 12 and 13 are not on the line: the swap changes nothing that matters.
                    if (exchg_2axes(12, 13) != 1) ++tally.failed;
                    if (init_velk_config(bus.path().c_str(), settings.baud_code,
                                         settings.retry_count, 0, 0, list.data()) != 1) {
                        ++tally.failed;
                    }
                }
                tally.read(caller, 0x100 + (i & 0xFF));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(tally.failed.load(), 0);
    EXPECT_EQ(tally.mismatched.load(), 0);
    EXPECT_GT(tally.answered.load(), kCallers);
}
