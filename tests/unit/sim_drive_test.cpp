// The drive model as seen over the line: answer kinds, status bits, motion over model time,
// preload and the bus-wide start, alarms, memory, tables and points.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "sim_port.h"

namespace velk::simtest {
namespace {

using velk::sim::Bus;

// These masks apply to the 32-bit word inside the ten data characters of an answer. In
// "0020000100" the first and last 0 are padding and the eight digits between them give 0x02000010,
// which is kServoOn together with kPfin.
constexpr uint32_t kRun = 1u << 26;
constexpr uint32_t kServoOn = 1u << 25;
constexpr uint32_t kPreloaded = 1u << 8;
constexpr uint32_t kAlarm = 1u << 7;
constexpr uint32_t kOrigin = 1u << 5;
constexpr uint32_t kPfin = 1u << 4;

// Builds an eleven-character command from a two-character code, eight hex digits and one closing
// 0. The cast prints a negative value in two's complement, so hex8("W4", -8) gives "W4FFFFFFF80",
// while hex8("R4", 0x7400) gives "R4000074000".
std::string hex8(const char* code, int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%.8X0", code, static_cast<uint32_t>(value));
    return text;
}

// Same idea for commands with a one-letter code: eight digits and two closing zeros keep the
// length at eleven. letter8('a', 1000) gives "a000003E800" and letter8('m', -300) gives
// "mFFFFFED400".
std::string letter8(char letter, int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%.8X00", letter, static_cast<uint32_t>(value));
    return text;
}

// A drive with its servo on and a manual clock, so that motion moves only when told.
class SimDrive : public testing::Test {
protected:
    // The mask has one bit per drive, so 0x0007 puts axes 0, 1 and 2 on the bus. The clock is made
    // manual before the first command, so no model time slips by between steps of a test.
    SimDrive() : sim(0x0007) {
        sim.bus.set_manual_clock(true);
        for (int axis = 0; axis < 3; ++axis) EXPECT_TRUE(ok(axis, "q1000000000"));
    }
    // True for a well-formed answer without the error flag; a timeout and a refusal both come out
    // false. Where the reason matters, tests use code() instead.
    bool ok(int axis, const std::string& command) {
        Answer answer = sim.port->ask(axis, command);
        return answer.valid && !answer.error();
    }
    // Each call sends a real "n" request, which also drops a preloaded command. Tests that need to
    // keep a preload must read sim.bus.drive() instead.
    uint32_t status(int axis = 0) { return sim.port->ask(axis, "n0000000000").status(); }
    int code(int axis, const std::string& command) { return sim.port->ask(axis, command).code(); }
    int32_t read(int axis, int32_t address) {
        return sim.port->ask(axis, hex8("R4", address)).value();
    }

    SimBus sim;
};

TEST_F(SimDrive, AnswerKindsFollowTheCommand) {
    struct Case {
        const char* command;
        const char* data;
    };
    // Address 0x20 is prepared from the side, because the commands below run in order on one drive
    // and share its pointer: the first sets it to 0x20, the read returns 42 (0x2A), and the later
    // write goes to that same address.
    sim.bus.set_memory_word(0, 0x20, 42);
    const Case cases[] = {
        {"T4000000200", "0000000020"},  // value: the pointer
        {"R4000000200", "000000002A"},  // value: the word
        {"Q1000000000", "0020000100"},  // status: servo on, in position
        {"W4FFFFFFFE0", "0000000021"},  // value: the pointer after the write
        {"n0000000000", "0020000100"},
        {"V5000000000", "0000000001"},  // value: words written since the opening
        {"V6000000000", "0000000000"},
        {"zzzzzzzzzzz", "0821000100"},  // error: code 0x10 over the status bits
    };
    for (const Case& c : cases) {
        Answer answer = sim.port->ask(0, c.command);
        EXPECT_TRUE(answer.valid) << c.command;
        EXPECT_EQ(answer.data, c.data) << c.command;
    }
    // The write carried FFFFFFFE, so the word is read back as a signed -2.
    EXPECT_EQ(sim.bus.memory_word(0, 0x20), -2);
}

// Each command in the table is well framed but asks for something the model turns down, so an
// answer does arrive and carries the reason in its code.
TEST_F(SimDrive, RefusalsCarryTheirCodes) {
    struct Case {
        const char* command;
        int code;
    };
    const Case cases[] = {
        {"x0000000000", velk::sim::kErrUnknownCommand},
        {"aZZZZZZZZ00", velk::sim::kErrUnknownCommand},
        {"q2000000000", velk::sim::kErrBadArgument},
        {"r0700000000", velk::sim::kErrBadArgument},
        {"v3000000000", velk::sim::kErrBadArgument},
        {"z0000000020", velk::sim::kErrBadArgument},
        {"R4000080000", velk::sim::kErrNoSuchAddress},
        {"R4FFFFFFFF0", velk::sim::kErrNoSuchAddress},
        {"Q1020000000", velk::sim::kErrNoSuchTable},
        {"Q1000100000", velk::sim::kErrNoSuchTable},
        {"V5000000000", velk::sim::kErrNoTableOpen},
        {"hb000000010", velk::sim::kErrNotPreloadable},
        {"hq100000000", velk::sim::kErrNotPreloadable},
    };
    for (const Case& c : cases) EXPECT_EQ(code(0, c.command), c.code) << c.command;

    // Setting the pointer and writing through it are judged separately. "T4" accepts 0x15, 0x7400
    // and even 0x8000, and it is the following "W4" that is refused, as read-only for the first
    // two and as no such address for the last.
    EXPECT_TRUE(ok(0, "T4000000150"));
    EXPECT_EQ(code(0, "W4000000010"), velk::sim::kErrReadOnly);
    EXPECT_TRUE(ok(0, "T4000074000"));
    EXPECT_EQ(code(0, "W4000000010"), velk::sim::kErrReadOnly);
    EXPECT_TRUE(ok(0, "T4000080000"));
    EXPECT_EQ(code(0, "W4000000010"), velk::sim::kErrNoSuchAddress);
    EXPECT_EQ(sim.bus.drive(0).pointer, 0x8000);  // a refused write leaves the pointer
}

TEST_F(SimDrive, ErrorAnswerKeepsTheStatusBits) {
    Answer answer = sim.port->ask(0, "x0000000000");
    // The expected word is built from its parts: the error flag in bit 31, the code shifted to bit
    // 16, and the ordinary status bits below and beside it, giving 0x82100010.
    EXPECT_EQ(answer.status(), 0x80000000u | (0x10u << 16) | kServoOn | kPfin);
}

TEST_F(SimDrive, ServoSwitchesAndMotionNeedsIt) {
    EXPECT_TRUE(status() & kServoOn);
    EXPECT_TRUE(ok(0, "q0000000000"));
    EXPECT_FALSE(status() & kServoOn);
    // The list covers absolute, incremental, jog, homing, rotation and point moves. The last entry
    // shows that a motion command is refused when it is preloaded, not later when the start
    // arrives.
    for (const char* command : {"a000003E800", "m000003E800", "j0000006400", "o0000000000",
                                "v1006400000", "Q3010000000", "ha000003E80"})
        EXPECT_EQ(code(0, command), velk::sim::kErrServoOff) << command;
    EXPECT_EQ(sim.bus.drive(0).position, 0);
}

TEST_F(SimDrive, AbsoluteMoveTravelsAtTheWrittenSpeed) {
    EXPECT_TRUE(ok(0, "v2006400000"));  // 100 units/s
    EXPECT_TRUE(ok(0, letter8('a', 1000)));
    uint32_t moving = status();
    EXPECT_TRUE(moving & kRun);
    EXPECT_FALSE(moving & kPfin);

    // Five seconds of model time at 100 units/s cover 500 units. The word at 0x7400 follows the
    // travelling position, while 0x7401 already holds the target of 1000.
    sim.bus.advance_time(5000);
    EXPECT_EQ(read(0, 0x7400), 500);
    EXPECT_EQ(read(0, 0x7401), 1000);
    EXPECT_TRUE(status() & kRun);

    // Eleven seconds in all would be enough for 1100 units, so this also checks that the drive
    // stops at the target and does not run past it.
    sim.bus.advance_time(6000);
    uint32_t arrived = status();
    EXPECT_FALSE(arrived & kRun);
    EXPECT_TRUE(arrived & kPfin);
    EXPECT_EQ(sim.bus.drive(0).position, 1000);
}

TEST_F(SimDrive, InPositionWithinTheWindowWhileStillRunning) {
    EXPECT_TRUE(ok(0, "v2006400000"));
    // The window is 50 units around the target. At 900 the distance is 100 and the drive is
    // outside it; at 960 the distance is 40, so the in-position bit comes on before the run bit
    // goes off.
    EXPECT_TRUE(ok(0, letter8('i', 50)));
    EXPECT_TRUE(ok(0, letter8('a', 1000)));
    sim.bus.advance_time(9000);  // at 900
    EXPECT_FALSE(status() & kPfin);
    sim.bus.advance_time(600);  // at 960
    uint32_t near = status();
    EXPECT_TRUE(near & kPfin);
    EXPECT_TRUE(near & kRun);
}

TEST_F(SimDrive, IncrementalMoveAddsToTheTarget) {
    // The preset has to move the target along with the position, since the increment is added to
    // the target: 100 - 300 = -200. Had the target stayed at 0, the move would end at -300.
    sim.bus.set_position(0, 100);
    EXPECT_TRUE(ok(0, letter8('m', -300)));
    sim.bus.advance_time(1000);
    EXPECT_EQ(sim.bus.drive(0).position, -200);
    EXPECT_EQ(read(0, 0x7400), -200);
}

TEST_F(SimDrive, JogRunsUntilStoppedAndStopHoldsThePosition) {
    // For a jog the number is a signed speed and not a distance, so -200 for two seconds gives
    // -400. With no target to reach, the in-position bit stays off until the stop.
    EXPECT_TRUE(ok(0, letter8('j', -200)));
    sim.bus.advance_time(2000);
    uint32_t jogging = status();
    EXPECT_TRUE(jogging & kRun);
    EXPECT_FALSE(jogging & kPfin);
    EXPECT_EQ(sim.bus.drive(0).position, -400);
    EXPECT_TRUE(ok(0, "d0000000000"));
    // Time runs on after the stop to show that the position holds, and the in-position bit below
    // shows that the drive counts the place where it stopped as its target.
    sim.bus.advance_time(2000);
    EXPECT_EQ(sim.bus.drive(0).position, -400);
    uint32_t stopped = status();
    EXPECT_FALSE(stopped & kRun);
    EXPECT_TRUE(stopped & kPfin);
}

TEST_F(SimDrive, RotateForwardAndBackward) {
    // The digit after "v" picks the direction, 1 forward and 0 backward, and the next four hex
    // digits are the speed. 0x0064 takes the drive to 100 in one second, then 0x0032 brings it
    // back by 50.
    EXPECT_TRUE(ok(0, "v1006400000"));
    sim.bus.advance_time(1000);
    EXPECT_EQ(sim.bus.drive(0).position, 100);
    EXPECT_TRUE(ok(0, "v0003200000"));
    sim.bus.advance_time(1000);
    EXPECT_EQ(sim.bus.drive(0).position, 50);
    EXPECT_TRUE(ok(0, "q0000000000"));  // servo off stops it
    EXPECT_FALSE(sim.bus.drive(0).running);
}

TEST_F(SimDrive, HomingTravelsToZeroAndSetsTheOrigin) {
    sim.bus.set_position(0, 300);
    // "v2" holds two four-digit speeds, the move speed first and the homing speed second. From 300
    // at 100 units/s the way to zero takes three seconds, so the drive is still running after one
    // second and done after 3.5.
    EXPECT_TRUE(ok(0, "v2000000640"));  // homing at 100 units/s
    EXPECT_TRUE(ok(0, "o0300000000"));
    EXPECT_EQ(sim.bus.drive(0).home_mode, 3);
    sim.bus.advance_time(1000);
    uint32_t homing = status();
    EXPECT_TRUE(homing & kRun);
    EXPECT_FALSE(homing & kOrigin);
    sim.bus.advance_time(2500);
    uint32_t homed = status();
    EXPECT_FALSE(homed & kRun);
    // The origin bit belongs to a finished homing: it was still off at the check on the way, and
    // it comes on once zero is reached.
    EXPECT_TRUE(homed & kOrigin);
    EXPECT_EQ(sim.bus.drive(0).position, 0);
}

TEST_F(SimDrive, WritePositionPresetsIt) {
    EXPECT_TRUE(ok(0, letter8('b', 12345)));
    EXPECT_EQ(read(0, 0x7400), 12345);
    EXPECT_TRUE(status() & kPfin);
}

TEST_F(SimDrive, SettingsAreKept) {
    // Each command packs its numbers into fixed positions. Here 64 and C8 are the two torque
    // limits, 100 and 200. In "z" the digit after the eight-digit value picks the side, 0 forward
    // and 1 reverse, and "v2" carries 012C (300) and 0064 (100).
    EXPECT_TRUE(ok(0, "l64C8000000"));
    EXPECT_TRUE(ok(0, "z000003E800"));
    EXPECT_TRUE(ok(0, "zFFFFFC1810"));
    EXPECT_TRUE(ok(0, "g3200000000"));
    EXPECT_TRUE(ok(0, "s005A000000"));
    EXPECT_TRUE(ok(0, "v2012C00640"));
    EXPECT_TRUE(ok(0, letter8('i', 25)));
    velk::sim::DriveState s = sim.bus.drive(0);
    EXPECT_EQ(s.torque_forward, 100);
    EXPECT_EQ(s.torque_reverse, 200);
    EXPECT_EQ(s.zone_forward, 1000);
    EXPECT_EQ(s.zone_reverse, -1000);
    EXPECT_EQ(s.svparm_first, 3);
    EXPECT_EQ(s.svparm_second, 0x20);
    EXPECT_EQ(s.pio_config, 90);
    EXPECT_EQ(s.move_speed, 300);
    EXPECT_EQ(s.home_speed, 100);
    EXPECT_EQ(s.inpos_window, 25);
}

TEST_F(SimDrive, PreloadWaitsForOneStartThatReachesEveryDrive) {
    // A preload puts "h" in front and so has room for ten characters of the command; the model
    // adds the closing 0 again, as the stored strings below show. Axis 1 holds an incremental move
    // of 0x1F4, which is 500.
    EXPECT_TRUE(ok(0, "ha000003E80"));
    EXPECT_TRUE(ok(1, "hm000001F40"));
    EXPECT_TRUE(ok(2, "ho000000000"));
    // Drive 2 starts away from zero so that its preloaded homing has some way to go and the start
    // leaves it running like the others.
    sim.bus.set_position(2, 10);
    // Looked at from the side: a status query ("n") would clear what is stored.
    EXPECT_TRUE(sim.bus.drive(0).status_word & kPreloaded);
    EXPECT_EQ(sim.bus.drive(0).preloaded, "a000003E800");
    EXPECT_EQ(sim.bus.drive(1).preloaded, "m000001F400");
    // Time passes before the start to prove that a stored command does not move the drive.
    sim.bus.advance_time(1000);
    EXPECT_EQ(sim.bus.drive(0).position, 0);

    EXPECT_TRUE(ok(2, "t0000000000"));  // sent to one drive, heard by all
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_TRUE(sim.bus.drive(axis).running) << axis;
        EXPECT_TRUE(sim.bus.drive(axis).preloaded.empty()) << axis;
    }
    // No speed was written, so one second must be enough at the model's initial speed for the
    // longest move here, 1000 units.
    sim.bus.advance_time(1000);
    EXPECT_EQ(sim.bus.drive(0).position, 1000);
    EXPECT_EQ(sim.bus.drive(1).position, 500);
    EXPECT_TRUE(sim.bus.drive(2).origin);
}

TEST_F(SimDrive, PreloadedPointMoveAndClear) {
    // Word 0 of a point is its target position. The preload below expands to "Q3010700000", in
    // which 01 selects points and 07 is the number.
    sim.bus.set_point_word(0, 7, 0, 250);
    EXPECT_TRUE(ok(0, "hQ301070000"));
    EXPECT_EQ(sim.bus.drive(0).preloaded, "Q3010700000");
    EXPECT_TRUE(ok(0, "n0000000000"));  // the status query clears it
    EXPECT_FALSE(status() & kPreloaded);
    // A start with nothing stored is accepted and moves nothing. The second half preloads the same
    // point again and starts it without a status query in between, so the move takes place.
    EXPECT_TRUE(ok(0, "t0000000000"));
    EXPECT_FALSE(sim.bus.drive(0).running);

    EXPECT_TRUE(ok(0, "hQ301070000"));
    EXPECT_TRUE(ok(0, "t0000000000"));
    sim.bus.advance_time(1000);
    EXPECT_EQ(sim.bus.drive(0).position, 250);
}

TEST_F(SimDrive, FollowPositionStopsAtOnce) {
    EXPECT_TRUE(ok(0, letter8('j', 100)));
    sim.bus.advance_time(1000);
    EXPECT_TRUE(ok(0, "d0000000000"));
    // No time is advanced after the stop, so both checks see its immediate effect: the drive no
    // longer runs and rests at the 100 units it had reached in one second.
    EXPECT_FALSE(sim.bus.drive(0).running);
    EXPECT_EQ(sim.bus.drive(0).position, 100);
}

TEST_F(SimDrive, AlarmRefusesAllButStatusResetsAndReads) {
    EXPECT_TRUE(ok(0, letter8('j', 100)));
    // The alarm switches the servo off and stops the jog by itself. Once it is reset, the servo
    // has to be switched on again with "q1".
    sim.bus.raise_alarm(0, 9);
    velk::sim::DriveState s = sim.bus.drive(0);
    EXPECT_TRUE(s.alarm);
    EXPECT_EQ(s.alarm_code, 9);
    EXPECT_FALSE(s.servo_on);
    EXPECT_FALSE(s.running);

    Answer query = sim.port->ask(0, "n0000000000");
    EXPECT_FALSE(query.error());
    EXPECT_TRUE(query.status() & kAlarm);
    EXPECT_TRUE(ok(0, "R4000000150"));
    // Moving the pointer is allowed during an alarm, but the write through it is among the refused
    // commands below.
    EXPECT_TRUE(ok(0, "T4000000010"));
    for (const char* command :
         {"q1000000000", "a000003E800", "W4000000010", "Q1000000000", "ha000003E80"})
        EXPECT_EQ(code(0, command), velk::sim::kErrAlarmActive) << command;

    EXPECT_TRUE(ok(0, "r0300000000"));
    EXPECT_FALSE(status() & kAlarm);
    EXPECT_TRUE(ok(0, "q1000000000"));
}

TEST_F(SimDrive, MemoryWordsAndPointer) {
    // Initial words depend on both axis and address. A read that reached the wrong drive or a
    // neighbouring word would therefore show up as a wrong value.
    EXPECT_EQ(read(1, 0x100), Bus::default_word(1, 0x100));
    EXPECT_EQ(read(2, 0x100), Bus::default_word(2, 0x100));
    EXPECT_NE(Bus::default_word(1, 0x100), Bus::default_word(2, 0x100));
    EXPECT_NE(Bus::default_word(1, 0x100), Bus::default_word(1, 0x101));
    EXPECT_EQ(read(0, 9), 4);
    EXPECT_EQ(read(0, 21), 0);

    // Each write answers with the pointer after it has moved on, so two writes from 0x100 answer
    // 0x101 and 0x102 and fill 0x100 and 0x101. Address 21 counts them and agrees with
    // write_count.
    EXPECT_EQ(sim.port->ask(1, "T4000001000").value(), 0x100);
    EXPECT_EQ(sim.port->ask(1, hex8("W4", 7)).value(), 0x101);
    EXPECT_EQ(sim.port->ask(1, hex8("W4", -8)).value(), 0x102);
    EXPECT_EQ(read(1, 0x100), 7);
    EXPECT_EQ(read(1, 0x101), -8);
    EXPECT_EQ(read(1, 21), 2);
    EXPECT_EQ(sim.bus.drive(1).write_count, 2);
    EXPECT_EQ(read(0, 0x100), Bus::default_word(0, 0x100));  // drives keep their own memory
}

TEST_F(SimDrive, OpenCodeIsCarriedButTheTableOpens) {
    // The code is reported with the error flag set although the open itself succeeds, so selector
    // 1 and number 5 are in place afterwards. A caller cannot tell from the flag alone that the
    // table stayed closed.
    sim.bus.set_open_code(0, velk::sim::kErrTolerated);
    Answer answer = sim.port->ask(0, "Q1010500000");
    EXPECT_EQ(answer.code(), 0xF8);
    EXPECT_EQ(sim.bus.drive(0).open_selector, 1);
    EXPECT_EQ(sim.bus.drive(0).open_number, 5);
    sim.bus.set_open_code(0, 0);
    EXPECT_FALSE(sim.port->ask(0, "Q1000000000").error());
}

TEST_F(SimDrive, PointEntriesLiveBehindTheOpenPoint) {
    EXPECT_TRUE(ok(0, "Q1010500000"));
    // With a point open, addresses from 0x400 reach that point's words. The two writes land in
    // words 0 and 1 of point 5, "V5" counts both, and word 2 keeps its initial value.
    EXPECT_EQ(sim.port->ask(0, "T4000004000").value(), 0x400);
    EXPECT_TRUE(ok(0, hex8("W4", 640)));
    EXPECT_TRUE(ok(0, hex8("W4", 50)));
    EXPECT_EQ(sim.port->ask(0, "V5010500000").value(), 2);
    EXPECT_EQ(sim.bus.point_word(0, 5, 0), 640);
    EXPECT_EQ(sim.bus.point_word(0, 5, 1), 50);
    EXPECT_EQ(read(0, 0x402), Bus::default_point_word(0, 5, 2));

    // The same address now shows point 6, so what 0x400 means depends on the last point opened.
    EXPECT_TRUE(ok(0, "Q1010600000"));
    EXPECT_EQ(read(0, 0x400), Bus::default_point_word(0, 6, 0));

    // Point 5 at its own speed, 50 units/s.
    EXPECT_TRUE(ok(0, "Q3010500000"));
    // Word 0 set the target to 640 and word 1 the speed to 50, so two seconds bring the drive to
    // 100, still on its way.
    sim.bus.advance_time(2000);
    EXPECT_EQ(sim.bus.drive(0).position, 100);
}

TEST_F(SimDrive, SaveLoadAndMemoryReset) {
    sim.bus.set_memory_word(0, 0x30, 1);
    EXPECT_TRUE(ok(0, "V6000000000"));
    sim.bus.set_memory_word(0, 0x30, 2);
    sim.bus.set_memory_word(0, 0x31, 3);
    // Loading replaces the whole table and not just the words that had been saved after a change:
    // 0x31 returns to its initial value because it still held that value at the save.
    EXPECT_TRUE(ok(0, "Q3000000000"));  // load the saved table
    EXPECT_EQ(read(0, 0x30), 1);
    EXPECT_EQ(read(0, 0x31), Bus::default_word(0, 0x31));

    sim.bus.set_point_word(0, 2, 0, 11);
    EXPECT_TRUE(ok(0, "V6010200000"));
    sim.bus.set_point_word(0, 2, 0, 12);
    sim.bus.set_memory_word(0, 0x30, 5);
    EXPECT_TRUE(ok(0, "T4000000200"));
    // The reset goes back to the saved copies of both the memory and the point, and puts the
    // pointer at 0. It is counted on its own: loads stays at 1, from the explicit load above.
    EXPECT_TRUE(ok(0, "r0200000000"));
    EXPECT_EQ(read(0, 0x30), 1);
    EXPECT_EQ(sim.bus.point_word(0, 2, 0), 11);
    velk::sim::DriveState s = sim.bus.drive(0);
    EXPECT_EQ(s.pointer, 0);
    EXPECT_EQ(s.saves, 2);
    EXPECT_EQ(s.loads, 1);
    EXPECT_EQ(s.memory_resets, 1);
}

TEST_F(SimDrive, InitialisationSequenceIsAnsweredAndStored) {
    struct Step {
        const char* command;
        bool value;
        int32_t answer;
    };
    // The order matters, because each write goes where the pointer before it was set: 0x14 (20) to
    // address 9, then 3 to address 12. Each "W4" answers with the next address, 10 and 13.
    const Step steps[] = {
        {"ptrw0300000", false, 0}, {"T4000000090", true, 9},  {"W4000000140", true, 10},
        {"T40000000C0", true, 12}, {"W4000000030", true, 13},
    };
    for (const Step& step : steps) {
        Answer answer = sim.port->ask(2, step.command);
        EXPECT_TRUE(answer.valid) << step.command;
        EXPECT_FALSE(answer.error()) << step.command;
        if (step.value) {
            EXPECT_EQ(answer.value(), step.answer) << step.command;
        }
    }
    EXPECT_EQ(sim.bus.memory_word(2, 9), 20);
    EXPECT_EQ(sim.bus.memory_word(2, 12), 3);
    EXPECT_EQ(sim.bus.memory_word(2, 21), 2);
}

TEST_F(SimDrive, PowerCycleForgetsEverything) {
    sim.bus.set_memory_word(0, 0x30, 1);
    EXPECT_TRUE(ok(0, "V6000000000"));
    // The word was saved first, so finding its initial value afterwards shows that the saved copy
    // is lost as well. The drive is still present on the bus, with its servo off.
    sim.bus.power_cycle(0);
    velk::sim::DriveState s = sim.bus.drive(0);
    EXPECT_TRUE(s.present);
    EXPECT_FALSE(s.servo_on);
    EXPECT_EQ(sim.bus.memory_word(0, 0x30), Bus::default_word(0, 0x30));
}

// Stands outside the fixture because it needs the running clock. At 1000 units/s the move lasts
// five model seconds, and the loop gives up after about two real seconds, so a stuck drive fails
// the last check and does not hang the test.
TEST(SimDriveClock, RealTimeScaledMovesWithoutTelling) {
    SimBus sim;
    sim.bus.set_time_scale(1000);
    sim.bus.set_servo(0, true);
    sim.bus.set_speed(0, 1000, 1000);
    EXPECT_FALSE(sim.port->ask(0, letter8('a', 5000)).error());
    // 5 s of model time in about 5 ms; give it plenty.
    for (int i = 0; i < 200 && sim.bus.drive(0).running; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.bus.drive(0).position, 5000);
}

}  // namespace
}  // namespace velk::simtest
