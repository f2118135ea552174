// The demo and the examples, run as a user runs them: against drives simulated in this test
// process behind a pty (so the programs see a port like real hardware), or on their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/program_run.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk::test {
namespace {

using testing::Contains;
using testing::HasSubstr;

// In milliseconds, and given to every run_program call. The tests that check a program's own time
// limit use much shorter ones, so that limit is what ends the run.
constexpr int kRunLimitMs = 60000;

// Each test gets its own bus, which lives in this process while the program runs as a child. A
// test can therefore prepare drives before the run and inspect their commands, memory and motion
// after it. SetUp starts no bus, because some tests need none and one needs it at real time.
class Programs : public testing::Test {
protected:
    void SetUp() override { use_private_namespace(); }

    // Four drives paced like a real line, moving ten times as fast as real time.
    void start_bus(uint16_t mask = 0x000F) {
        bus.set_pacing(true);
        bus.set_time_scale(10);
        // Bit n of the mask puts a drive on axis n: 0x000F gives axes 0 to 3, 0x0001 only axis 0.
        // A failed assertion here returns from start_bus alone, not from the test that called it.
        ASSERT_TRUE(bus.start(mask));
    }

    sim::Bus bus;
};

// The number after the first `label` from position `from` on, or -1.
long number_after(const std::string& text, size_t from, const std::string& label) {
    // With the label "exchanges ", the text "exchanges 42" gives 42. A label that is there but has
    // no number after it gives 0, so -1 always means that the label was not found.
    size_t at = text.find(label, from);
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + label.size(), nullptr, 10);
}

TEST_F(Programs, DemoOnItsOwnSimulatedDrivesPassesEveryStep) {
    ProgramRun run = run_program(VELK_DEMO, {"--quick"}, kRunLimitMs);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("PASS: 10 of 10 steps passed"));
    EXPECT_THAT(run.out, HasSubstr("link-up"));
    EXPECT_THAT(run.out, HasSubstr("round trip   min"));
    // Every request the demo made is accounted for, none was repeated.
    size_t summary = run.out.find("Summary");
    ASSERT_NE(summary, std::string::npos);
    long made = number_after(run.out, summary, "exchanges ");
    long received = number_after(run.out, summary, "received ");
    // Guards the comparison below: if both labels were missing, both values would be -1 and would
    // still be equal.
    EXPECT_GT(made, 0);
    EXPECT_EQ(made, received);
}

TEST_F(Programs, DemoDrivesTheDrivesBehindAGivenPortAndLeavesTheirTablesAsTheyWere) {
    start_bus();
    ProgramRun run =
        run_program(VELK_DEMO, {"--quick", "--port", bus.path(), "--axes", "0-3"}, kRunLimitMs);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("PASS: 10 of 10 steps passed"));
    for (int axis = 0; axis < 4; ++axis) {
        std::vector<std::string> sent = bus.commands(axis);
        EXPECT_THAT(sent, Contains("ho000000000")) << axis;
        EXPECT_THAT(sent, Contains(HasSubstr("W4"))) << axis;
        // Real drives get back the words the demo read from them.
        EXPECT_EQ(bus.memory_word(axis, 0x100), sim::Bus::default_word(axis, 0x100));
        EXPECT_EQ(bus.point_word(axis, 3, 1), sim::Bus::default_point_word(axis, 3, 1));
        EXPECT_FALSE(bus.drive(axis).servo_on);
    }
    // One start command for all four axes: to the highest listed one.
    EXPECT_THAT(bus.commands(3), Contains("t0000000000"));
    // Together with the line above, this tells one joint start from a start sent to each axis.
    // Axes 1 and 2 are not looked at.
    EXPECT_THAT(bus.commands(0), testing::Not(Contains("t0000000000")));
}

// GNU's "--option=value", and the line's rate by number as well as by its code.
TEST_F(Programs, DemoTakesOptionsWithTheirValueAndABaudRate) {
    start_bus();
    ProgramRun run = run_program(
        VELK_DEMO, {"--quick", "--port=" + bus.path(), "--axes=0-3", "--baud=57600"}, kRunLimitMs);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("PASS: 10 of 10 steps passed"));
    // The bus reports the rate itself, not the code; 57600 is the rate that baud_code_test pairs
    // with code 19.
    EXPECT_EQ(bus.current_baud(), 57600);
}

TEST_F(Programs, DemoNamesTheStepAndThePortErrorWhenThePortCannotBeOpened) {
    // The directory exists but the name under it does not, so opening the port must fail.
    TempDir dir;
    ProgramRun run =
        run_program(VELK_DEMO, {"--quick", "--port", dir.path() + "/no-such-tty"}, kRunLimitMs);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("step \"link up\" failed"));
    EXPECT_THAT(run.err, HasSubstr("port error   -12"));
    EXPECT_THAT(run.err, HasSubstr("link state   2"));
    // Link up is the step that fails, and nothing counts as passed before it. The exit status is
    // 1, as for other failed runs; 2 is kept for bad arguments.
    EXPECT_THAT(run.out, HasSubstr("FAIL: 0 of 10 steps passed"));
}

TEST_F(Programs, DemoNamesTheAxisThatFallsSilentAndStopsTheOthers) {
    start_bus();
    // No value means no answer. Searching backwards from position 0 can match only at the start,
    // so this is a prefix test: drive 2 is silent to homing commands alone. That lets the link
    // come up and puts the failure in the homing step.
    bus.set_responder(2, [](const std::string& command) -> std::optional<std::string> {
        if (command.rfind("ho", 0) == 0) return std::nullopt;
        return std::string();
    });
    ProgramRun run =
        run_program(VELK_DEMO, {"--quick", "--port", bus.path(), "--axes", "0-3"}, kRunLimitMs);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("step \"home all axes\" failed"));
    EXPECT_THAT(run.err, HasSubstr("axis 2 did not answer"));
    EXPECT_THAT(run.err, HasSubstr("line errors"));
    // Axis 0 answered throughout, so a stop found here shows that the healthy axes are stopped
    // too.
    EXPECT_THAT(bus.commands(0), Contains("d0000000000"));
    EXPECT_THAT(run.out, HasSubstr("not run"));
}

TEST_F(Programs, DemoGivesUpAtItsLimitAndStopsRealAxes) {
    start_bus();
    bus.set_position(1, 1000);
    bus.set_speed(1, 0, 0);  // homing never ends
    ProgramRun run = run_program(
        VELK_DEMO, {"--quick", "--port", bus.path(), "--axes", "0-3", "--limit", "2"}, kRunLimitMs);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    // Well above the 2 s limit, to leave room for starting and stopping, yet far below
    // kRunLimitMs, so the demo must have ended by its own limit.
    EXPECT_LT(run.seconds, 20);
    EXPECT_THAT(run.err, HasSubstr("step \"home all axes\" did not end: gave up after 2 s"));
    EXPECT_THAT(run.err, HasSubstr("sending a stop to every axis"));
    for (int axis = 0; axis < 4; ++axis) EXPECT_THAT(bus.commands(axis), Contains("d0000000000"));
    // At speed 0 axis 1 cannot arrive, so it is the stop that ends its motion.
    EXPECT_FALSE(bus.drive(1).running);
}

TEST_F(Programs, DemoInterruptedStopsTheAxesAndFails) {
    // start_bus is not used here: its tenfold time scale would shorten the moves, and the signal
    // has to land in the middle of one.
    bus.set_pacing(true);
    ASSERT_TRUE(bus.start(0x000F));  // real time: moves last seconds
    // The test needs the process id and the output while the demo is still running, so it holds
    // the child itself instead of using run_program.
    ChildProcess demo(VELK_DEMO, {"--quick", "--port", bus.path()});
    ASSERT_TRUE(demo.started());
    // Empty lines and the end of the output read alike, hence the deadlines.
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (seen.find("move together") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        seen += demo.read_line(1000) + "\n";
    ASSERT_THAT(seen, HasSubstr("move together"));
    // The step's name can be printed before the axes move; the pause gives the move time to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(demo.pid(), SIGINT);
    EXPECT_EQ(demo.wait_exit(15000), 1);
    // Collects what the demo printed before it ended. The loop stops at "result", so the texts
    // expected below must come no later than the line holding that word. The count bounds the loop
    // if the word never comes.
    for (int i = 0; i < 1000 && seen.find("result") == std::string::npos; ++i)
        seen += demo.read_line(100) + "\n";
    EXPECT_THAT(seen, HasSubstr("FAIL  move together"));
    EXPECT_THAT(seen, HasSubstr("interrupted"));
    for (int axis = 0; axis < 4; ++axis) EXPECT_FALSE(bus.drive(axis).running) << axis;
}

TEST_F(Programs, DemoExplainsItsOptions) {
    ProgramRun run = run_program(VELK_DEMO, {"--help"}, kRunLimitMs);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.out, HasSubstr("usage: velkcom-demo"));
    EXPECT_THAT(run.out, HasSubstr("--quick"));
}

TEST_F(Programs, DemoTellsTheVersionOfTheLibraryItWasBuiltWith) {
    ProgramRun run = run_program(VELK_DEMO, {"--version"}, kRunLimitMs);
    EXPECT_EQ(run.exit_code, 0);
    // Compares the whole output, newline included, so any extra text fails. The numbers are those
    // of the velkcom.h this test is compiled with.
    EXPECT_EQ(run.out, "velkcom-demo " + std::to_string(VELKCOM_VERSION_MAJOR) + "." +
                           std::to_string(VELKCOM_VERSION_MINOR) + "." +
                           std::to_string(VELKCOM_VERSION_PATCH) + "\n");
}

TEST_F(Programs, DemoRefusesBadArgumentsWithStatusTwo) {
    // The lists break one rule each: out of range, repeated, backwards, empty entry. The rest are
    // rates that are neither a known code nor a known speed, a port missing or empty, an unknown
    // option, a bare word, a value given to a plain switch, and a zero limit.
    const std::vector<std::vector<std::string>> cases = {
        {"--axes", "0,16"}, {"--axes", "1,1"},  {"--axes", "2-1"},  {"--axes", "0,"},
        {"--baud", "7"},    {"--baud", "0x15"}, {"--baud", "4800"}, {"--port"},
        {"--port", ""},     {"--port="},        {"--bogus"},        {"quick"},
        {"--quick=yes"},    {"--limit=0"},
    };
    for (const auto& args : cases) {
        ProgramRun run = run_program(VELK_DEMO, args, kRunLimitMs);
        EXPECT_EQ(run.exit_code, 2) << args[0];
        EXPECT_THAT(run.err, HasSubstr("see velkcom-demo --help")) << args[0];
        // The complaint belongs on the error stream; standard output stays empty, so no step was
        // reported.
        EXPECT_EQ(run.out, "") << args[0];
    }
}

TEST_F(Programs, DemoNamesWhatIsWrongWithAnAxisList) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1,1", "1 is listed twice"},
        {"2-1", "the range \"2-1\" runs backwards"},
        {"0,", "an empty entry"},
        {"0,16", "\"16\" is no number from 0 to 15"},
    };
    for (const auto& [list, why] : cases) {
        ProgramRun run = run_program(VELK_DEMO, {"--axes", list}, kRunLimitMs);
        EXPECT_EQ(run.exit_code, 2) << list;
        // The message quotes the whole list and then the reason: "0,16" gives bad axis list
        // "0,16": "16" is no number from 0 to 15.
        EXPECT_THAT(run.err, HasSubstr("bad axis list \"" + list + "\": " + why)) << list;
    }
}

TEST_F(Programs, SimulatedBusExampleMovesBothAxes) {
    ProgramRun run = run_program(VELK_EXAMPLE_SIMULATED_BUS, {}, kRunLimitMs);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("both axes arrived"));
}

TEST_F(Programs, LinkFromIniExampleBringsTheConfiguredLinkUp) {
    start_bus();
    TempDir dir;
    // BRSL is read as hexadecimal: 14 is 16 + 4 = 20, the code for 115200. AXIS holds two digits
    // per axis, so 0103 means axes 1 and 3, both present on this bus.
    dir.write_file("ZINTSIO.INI", "[SYSTEM]\nPORT=" + bus.path() + "\nBRSL=14\nAXIS=0103\n");
    ProgramRun run = run_program(VELK_EXAMPLE_LINK_FROM_INI, {}, kRunLimitMs,
                                 {"VELKCOM_CONFIG_DIR=" + dir.path()});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("baud code 20; axes: 1 3\n"));
}

TEST_F(Programs, LinkFromIniExampleReportsADriveThatDoesNotAnswer) {
    // Only axis 0 has a drive, while AXIS=0005 below lists axes 0 and 5, so axis 5 is the one that
    // stays silent.
    start_bus(0x0001);
    TempDir dir;
    dir.write_file("ZINTSIO.INI", "[SYSTEM]\nPORT=" + bus.path() + "\nAXIS=0005\n");
    ProgramRun run = run_program(VELK_EXAMPLE_LINK_FROM_INI, {}, kRunLimitMs,
                                 {"VELKCOM_CONFIG_DIR=" + dir.path()});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("state 2"));
    // State 2 also appears when the demo cannot open its port, so this text is what tells the two
    // causes apart.
    EXPECT_THAT(run.err, HasSubstr("a listed drive did not answer"));
}

TEST_F(Programs, MoveAndWaitExampleWaitsUntilTheAxisIsThere) {
    start_bus();
    // The arguments are the port, the axis, the target position and the time limit in
    // milliseconds.
    ProgramRun run =
        run_program(VELK_EXAMPLE_MOVE_AND_WAIT, {bus.path(), "1", "3000", "5000"}, kRunLimitMs);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("axis 1 in position at 3000"));
    // Asks the simulated drive itself, so the program's own message is not the only evidence.
    EXPECT_EQ(bus.drive(1).position, 3000);
}

TEST_F(Programs, MoveAndWaitExampleStopsTheAxisWhenTimeRunsOut) {
    start_bus();
    bus.set_speed(1, 0, 0);  // never arrives
    ProgramRun run =
        run_program(VELK_EXAMPLE_MOVE_AND_WAIT, {bus.path(), "1", "3000", "300"}, kRunLimitMs);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("not in position after 300 ms"));
    EXPECT_THAT(bus.commands(1), Contains("d0000000000"));
    EXPECT_FALSE(bus.drive(1).running);
}

TEST_F(Programs, MoveAndWaitExampleRefusesBadArguments) {
    // After the empty list, each case has one bad argument: axis 16 is past 15, x is no number,
    // the time limit is 0, and 4294967296 is 2 to the power 32, which would become 0 if cut to 32
    // bits. The path exists, so a missing port cannot be the cause.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"/dev/null", "16", "0"},
        {"/dev/null", "0", "x"},
        {"/dev/null", "0", "1", "0"},
        {"/dev/null", "0", "4294967296"},
    };
    for (const auto& args : cases) {
        ProgramRun run = run_program(VELK_EXAMPLE_MOVE_AND_WAIT, args, kRunLimitMs);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_THAT(run.err, HasSubstr("usage: move_and_wait"));
    }
}

}  // namespace
}  // namespace velk::test
