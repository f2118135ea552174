// velkctl run as a user runs it: on its own simulated drives (--sim), on drives simulated in
// this test process behind a pty (--port, or the port of ZINTSIO.INI), with bad arguments and
// bad files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/json_reader.h"
#include "integration/program_run.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "velksim/bus.h"

namespace velk::test {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The limit in milliseconds handed to every run_program call here. It is three times the 10 s a
// link-up may take, so a run that waits out the link-up has room to end by itself with its own
// status.
constexpr int kRunLimitMs = 30000;

// Runs the tool under test once, to its end, and returns its exit code, stdout, stderr and
// duration. Entries in env have the form NAME=value and go to run_program with this run. Tests
// that must signal a living process use ChildProcess instead.
ProgramRun velkctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run_program(VELKCTL, args, kRunLimitMs, env);
}

// One row of a table of runs: the arguments to give and what must come back. The tables fill it by
// position, so a new or moved field means changing every row. The velkcom-sim table further down
// uses the same type under another name.
struct ToolCase {
    // Becomes the last part of the googletest name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char* name;
    std::vector<std::string> args;
    // In the tables here 0 means the command was carried out, 1 that it was started and failed on
    // the port or the drive, and 2 that the arguments or files were refused.
    int exit_code;
    std::vector<std::string> out;  // each expected in stdout; none: stdout stays empty
    std::string err;               // the whole of stderr: empty where nothing is to be said
};

// googletest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct. It has to stay in the namespace of ToolCase to be found.
void PrintTo(const ToolCase& c, std::ostream* os) {
    *os << c.name;
}

// What velkctl says when it refuses a command line: the reason, and where to read more.
std::string refusal(const std::string& reason, const std::string& see = "velkctl --help") {
    // For example, refusal("--json takes no value") gives "velkctl: --json takes no value", a line
    // end, "(see velkctl --help)" and another line end. The result is compared with the whole of
    // stderr, so both line ends count. Errors found within a command pass that command's help as
    // the second argument.
    return "velkctl: " + reason + "\n(see " + see + ")\n";
}

// Carries two tables, kCommands and kUsageErrors. Both go through the same test body, so a row
// states success or refusal purely through its exit code and texts.
class Tool : public testing::TestWithParam<ToolCase> {
protected:
    // googletest calls this before the body of each case, so the namespace is set up before the
    // first velkctl starts.
    void SetUp() override { use_private_namespace(); }
};

// The run's status, its stdout (each text of the case in it, or nothing) and the whole of its
// stderr.
void expect_run(const ProgramRun& run, const ToolCase& c) {
    // Both streams are added to the message, because a wrong status is rarely understood without
    // what the tool said about it.
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    // An empty list is a demand in itself. Without this branch the loop below would run zero times
    // and unexpected output on stdout would go unnoticed.
    if (c.out.empty()) {
        EXPECT_THAT(run.out, IsEmpty());
    }
    for (const std::string& text : c.out) EXPECT_THAT(run.out, HasSubstr(text)) << run.err;
    // Compared as a whole, unlike stdout, so an extra warning or a changed hint fails the case
    // too. A row with an empty err therefore also checks that the run was silent on stderr.
    EXPECT_EQ(run.err, c.err) << run.out;
}

// A row that names --sim gets drives that last for that one run, so rows do not affect each other
// and may run in any order.
TEST_P(Tool, EndsWithItsStatusAndSaysWhatHappened) {
    const ToolCase& c = GetParam();
    expect_run(velkctl(c.args), c);
}

// Every command on simulated drives, which power up with their servos on at position 0.
const ToolCase kCommands[] = {
    {"up", {"--sim", "4", "up"}, 0, {"axes 0,1,2,3\n"}, ""},
    {"scan", {"--sim", "3", "scan"}, 0, {"3 of 16 axes answer on /"}, ""},
    {"status",
     {"--sim", "2", "status"},
     0,
     {"   1  0x02000010     -  in-pos  servo      -       -          0\n"},
     ""},
    {"status_watch",
     {"--sim", "2", "status", "0", "--watch", "--count", "2", "--interval", "20"},
     0,
     {"   0  0x02000010"},
     ""},
    {"move_wait",
     {"--sim", "2", "move", "1", "3000", "--wait"},
     0,
     {"axis 1 in position at 3000"},
     ""},
    {"move", {"--sim", "2", "move", "1", "-3000"}, 0, {"axis 1 moving to -3000"}, ""},
    {"inc_wait",
     {"--sim", "1", "inc", "0", "-500", "--wait", "--timeout", "5"},
     0,
     {"axis 0 in position at -500"},
     ""},
    {"home_wait", {"--sim", "1", "home", "0", "3", "--wait"}, 0, {"axis 0 at its origin at 0"}, ""},
    {"jog_hex", {"--sim", "1", "jog", "0", "0x10", "--for", "1"}, 0, {"axis 0 jogging at 16"}, ""},
    {"jog_stops", {"--sim", "1", "jog", "0", "500", "--for", "1"}, 0, {"axis 0 stopped at "}, ""},
    {"jog_end", {"--sim", "1", "jog", "0", "0"}, 0, {"axis 0 jog ended"}, ""},
    {"stop", {"--sim", "1", "stop", "0"}, 0, {"axis 0 stopped"}, ""},
    {"servo_off", {"--sim", "1", "servo", "0", "off"}, 0, {"axis 0 servo off"}, ""},
    {"reset", {"--sim", "1", "reset", "0"}, 0, {"axis 0 alarm reset"}, ""},
    {"mem_read_baud",
     {"--sim", "1", "mem", "read", "0", "9"},
     0,
     {"word 0x0009: 20 (0x00000014)"},
     ""},
    {"mem_read_slow_line",
     {"--sim", "1", "--baud", "4", "mem", "read", "0", "9"},
     0,
     {"word 0x0009: 4 (0x00000004)"},
     ""},
    // A rate by number, and GNU's "--option=value" before and after the command.
    {"baud_rate",
     {"--sim=1", "--baud=19200", "mem", "read", "0", "9"},
     0,
     {"word 0x0009: 5 (0x00000005)"},
     ""},
    {"baud_rate_apart",
     {"--sim", "1", "--baud", "57600", "mem", "read", "0", "9"},
     0,
     {"word 0x0009: 19 (0x00000013)"},
     ""},
    {"gnu_command_options",
     {"--sim", "1", "status", "0", "--watch", "--count=2", "--interval=20"},
     0,
     {"   0  0x02000010"},
     ""},
    {"mem_write",
     {"--sim", "1", "mem", "write", "0", "0x100", "-5"},
     0,
     {"word 0x0100 written: -5 (0xFFFFFFFB)"},
     ""},
    {"param_read_stdout",
     {"--sim", "1", "param", "read", "0", "-", "--addr", "9"},
     0,
     {"# address value\n0x0009 20\n"},
     ""},
    {"frames", {"--sim", "1", "frames", "0"}, 0, {"command \"n0000000000\", checksum 82"}, ""},
    // Every frame of the command, the initialisation's as well as the command's own.
    {"trace",
     {"--sim", "1", "--trace", "servo", "0", "on"},
     0,
     {"command \"q1000000000\"", "tx axis=0 try=1 frame=request bytes=<STX>0ptrw03",
      "tx axis=0 try=1 frame=request bytes=<STX>0q1000000000",
      "rx axis=0 try=1 outcome=answered len=16 bytes=<STX>U0"},
     ""},
    {"help", {"--help"}, 0, {"usage: velkctl"}, ""},
    {"help_short", {"-h"}, 0, {"usage: velkctl"}, ""},
    {"version", {"--version"}, 0, {"velkctl " VELKCOM_VERSION_TEXT "\n"}, ""},
    {"help_command", {"help", "move"}, 0, {"usage: velkctl [link options] move AXIS POSITION"}, ""},
    {"command_help", {"status", "--help"}, 0, {"--watch redraws"}, ""},
    // Failed calls: the drive's word and the link's state; for the port, the library's own reason
    // read from its trace.
    {"refused",
     {"--sim", "1", "mem", "write", "0", "21", "5"},
     1,
     {},
     "velkctl: write_svmem on axis 0: the drive refused it with drive error 49 (0x31)\n  link "
     "state 4 (ready), port error 0 (none), line errors 0x00000000\n"},
    {"no_such_word",
     {"--sim", "1", "mem", "read", "0", "0x5000"},
     1,
     {},
     "velkctl: read_svmem on axis 0: the drive refused it with drive error 48 (0x30)\n  link state "
     "4 (ready), port error 0 (none), line errors 0x00000000\n"},
    {"port_missing",
     {"--port", "/nonexistent/tty", "up"},
     1,
     {"bringing the link up, probing all sixteen axes\n"},
     "velkctl: the link did not come up\n  link state 2 (initialisation failed), port error -12 "
     "(port could not be opened), line errors 0x00000000\n  port: open /nonexistent/tty: No such "
     "file or directory\n  hint: no such device; is the adapter plugged in? A name from "
     "/dev/serial/by-id/ stays the same across replugging\n"},
};

// The generator names each test after its row, such as
// Commands/Tool.EndsWithItsStatusAndSaysWhatHappened/up. With googletest's default, a running
// index, a row inserted in the middle would rename all the rows after it.
INSTANTIATE_TEST_SUITE_P(Commands, Tool, testing::ValuesIn(kCommands),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                             return std::string(info.param.name);
                         });

// Bad arguments: status 2, a message, and nothing on the line.
const ToolCase kUsageErrors[] = {
    {"no_command", {}, 2, {}, refusal("no command given")},
    {"unknown_command", {"--sim", "1", "fly"}, 2, {}, refusal("no command \"fly\"")},
    {"unknown_option", {"--fast", "up"}, 2, {}, refusal("unknown option \"--fast\"")},
    {"option_after_command",
     {"--sim", "1", "up", "--sim", "2"},
     2,
     {},
     refusal("\"--sim\" is no option of up (the link options go before the command)",
             "velkctl help up")},
    {"port_and_sim",
     {"--port", "/dev/null", "--sim", "1", "up"},
     2,
     {},
     refusal("--port and --sim exclude each other")},
    {"sim_count",
     {"--sim", "17", "up"},
     2,
     {},
     refusal("bad drive count \"17\" (a number from 1 to 16, decimal or 0x hex)")},
    {"baud_code",
     {"--sim", "1", "--baud", "7", "up"},
     2,
     {},
     refusal("bad baud rate \"7\" (a rate: 9600, 14400, 19200, 38400, 57600, 115200; or its code: "
             "4, 17, 5, 6, 19, 20)")},
    {"baud_rate_unknown",
     {"--sim", "1", "--baud", "4800", "up"},
     2,
     {},
     refusal("bad baud rate \"4800\" (a rate: 9600, 14400, 19200, 38400, 57600, 115200; or its "
             "code: 4, 17, 5, 6, 19, 20)")},
    {"baud_without_port",
     {"--baud", "20", "up"},
     2,
     {},
     refusal("--baud and --axes need --port or --sim (ZINTSIO.INI gives its own)")},
    {"axes_list",
     {"--sim", "4", "--axes", "0,,1", "up"},
     2,
     {},
     refusal("bad axis list \"0,,1\": an empty entry (distinct axes 0 to 15, e.g. 0,1,2 or 0-3)")},
    {"axes_twice",
     {"--sim", "4", "--axes", "1,1", "up"},
     2,
     {},
     refusal(
         "bad axis list \"1,1\": 1 is listed twice (distinct axes 0 to 15, e.g. 0,1,2 or 0-3)")},
    {"axes_why",
     {"--sim", "4", "--axes", "0-3,2", "up"},
     2,
     {},
     refusal(
         "bad axis list \"0-3,2\": 2 is listed twice (distinct axes 0 to 15, e.g. 0,1,2 or 0-3)")},
    {"axes_backwards",
     {"--sim", "4", "--axes", "3-1", "up"},
     2,
     {},
     refusal("bad axis list \"3-1\": the range \"3-1\" runs backwards (distinct axes 0 to 15, e.g. "
             "0,1,2 or 0-3)")},
    {"baud_hex_unknown",
     {"--sim", "1", "--baud", "0x15", "up"},
     2,
     {},
     refusal("bad baud rate \"0x15\" (a rate: 9600, 14400, 19200, 38400, 57600, 115200; or its "
             "code: 4, 17, 5, 6, 19, 20)")},
    {"gnu_flag_with_value",
     {"--json=yes", "--sim", "1", "up"},
     2,
     {},
     refusal("--json takes no value")},
    {"gnu_port_empty",
     {"--port=", "up"},
     2,
     {},
     refusal("bad port name \"\" (1 to 127 characters)")},
    {"gnu_sim_count",
     {"--sim=17", "up"},
     2,
     {},
     refusal("bad drive count \"17\" (a number from 1 to 16, decimal or 0x hex)")},
    {"gnu_command_flag_with_value",
     {"--sim", "1", "move", "0", "1", "--wait=1"},
     2,
     {},
     refusal("--wait takes no value", "velkctl help move")},
    {"gnu_command_option_unknown",
     {"--sim", "1", "move", "0", "1", "--speed=5"},
     2,
     {},
     refusal("\"--speed\" is no option of move (the link options go before the command)",
             "velkctl help move")},
    {"axis_off_sim",
     {"--sim", "2", "move", "5", "0"},
     2,
     {},
     refusal("axis 5 is not on the simulated bus (--sim 2: axes 0 to 1)", "velkctl help move")},
    {"axis_not_listed",
     {"--sim", "4", "--axes", "0,1", "stop", "3"},
     2,
     {},
     refusal("axis 3 is not among --axes 0,1", "velkctl help stop")},
    {"axis_range",
     {"--sim", "1", "stop", "16"},
     2,
     {},
     refusal("bad axis \"16\" (a number from 0 to 15, decimal or 0x hex)", "velkctl help stop")},
    {"axis_text",
     {"--sim", "1", "stop", "x"},
     2,
     {},
     refusal("bad axis \"x\" (a number from 0 to 15, decimal or 0x hex)", "velkctl help stop")},
    {"position_wide",
     {"--sim", "1", "move", "0", "0x100000000"},
     2,
     {},
     refusal("bad position \"0x100000000\" (a 32-bit number: -2147483648 to 4294967295, decimal or "
             "0x hex)",
             "velkctl help move")},
    {"position_octal_looking",
     {"--sim", "1", "move", "0", "08x"},
     2,
     {},
     refusal("bad position \"08x\" (a 32-bit number: -2147483648 to 4294967295, decimal or 0x hex)",
             "velkctl help move")},
    {"missing_argument",
     {"--sim", "1", "move", "0"},
     2,
     {},
     refusal("missing arguments; usage: velkctl move AXIS POSITION [--wait] [--timeout S]",
             "velkctl help move")},
    {"extra_argument",
     {"--sim", "1", "stop", "0", "1"},
     2,
     {},
     refusal("too many arguments; usage: velkctl stop AXIS", "velkctl help stop")},
    {"timeout_alone",
     {"--sim", "1", "move", "0", "1", "--timeout", "5"},
     2,
     {},
     refusal("--timeout goes with --wait", "velkctl help move")},
    {"timeout_range",
     {"--sim", "1", "move", "0", "1", "--wait", "--timeout", "0"},
     2,
     {},
     refusal("bad time-out \"0\" (a number from 1 to 3600, decimal or 0x hex)",
             "velkctl help move")},
    {"servo_word",
     {"--sim", "1", "servo", "0", "up"},
     2,
     {},
     refusal("servo takes \"on\" or \"off\", not \"up\"", "velkctl help servo")},
    {"home_mode",
     {"--sim", "1", "home", "0", "256"},
     2,
     {},
     refusal("bad homing mode \"256\" (a number from 0 to 255, decimal or 0x hex)",
             "velkctl help home")},
    {"mem_verb",
     {"--sim", "1", "mem", "peek", "0", "1"},
     2,
     {},
     refusal("usage: velkctl mem read AXIS ADDR | mem write AXIS ADDR VALUE", "velkctl help mem")},
    {"mem_value",
     {"--sim", "1", "mem", "write", "0", "1"},
     2,
     {},
     refusal("missing arguments; usage: velkctl mem write AXIS ADDR VALUE", "velkctl help mem")},
    {"watch_count_alone",
     {"--sim", "1", "status", "--count", "2"},
     2,
     {},
     refusal("--count and --interval go with --watch", "velkctl help status")},
    {"watch_interval",
     {"--sim", "1", "status", "--watch", "--interval", "5"},
     2,
     {},
     refusal("bad interval \"5\" (a number from 20 to 60000, decimal or 0x hex)",
             "velkctl help status")},
    {"point_number",
     {"--sim", "1", "point", "read", "0", "256", "-"},
     2,
     {},
     refusal("bad point \"256\" (a number from 0 to 255, decimal or 0x hex)",
             "velkctl help point")},
    {"addr_list",
     {"--sim", "1", "param", "read", "0", "-", "--addr", "0-32"},
     2,
     {},
     refusal("bad --addr list \"0-32\": more than 32 entries (at most 32 distinct addresses, e.g. "
             "0-31 or 0x100,0x102)",
             "velkctl help param")},
    {"addr_on_write",
     {"--sim", "1", "param", "write", "0", "f", "--addr", "1"},
     2,
     {},
     refusal("--addr goes with read; a write takes its addresses from the file",
             "velkctl help param")},
    {"table_file_missing",
     {"--sim", "1", "param", "write", "0", "/nonexistent/t"},
     2,
     {},
     refusal("cannot read /nonexistent/t: No such file or directory", "velkctl help param")},
    {"table_out_unwritable",
     {"--sim", "1", "param", "read", "0", "/nonexistent/t"},
     2,
     {},
     refusal("cannot write /nonexistent/t: No such file or directory", "velkctl help param")},
    {"scan_needs_port",
     {"scan"},
     2,
     {},
     refusal("scan needs --port PATH or --sim N", "velkctl help scan")},
    {"scan_with_axes",
     {"--sim", "2", "--axes", "0", "scan"},
     2,
     {},
     refusal("scan probes all sixteen axes; leave out --axes", "velkctl help scan")},
    {"help_unknown", {"help", "fly"}, 2, {}, refusal("no command \"fly\"")},
};

// A second instantiation of the same test. The prefix UsageErrors keeps its names apart from those
// of Commands, so the two tables may use the same row name.
INSTANTIATE_TEST_SUITE_P(UsageErrors, Tool, testing::ValuesIn(kUsageErrors),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                             return std::string(info.param.name);
                         });

// Drives simulated here keep their state from one run of the tool to the next.
class ToolOnPort : public testing::Test {
protected:
    // Pacing and time scale are set before start(), so they hold from the first frame on.
    void SetUp() override {
        use_private_namespace();
        bus.set_pacing(true);
        bus.set_time_scale(10);
        // The mask has one bit per axis: 0x0003 is binary 11 and puts drives on axes 0 and 1,
        // while the other fourteen addresses stay silent. A fatal failure here makes googletest
        // skip the test body, so no test runs without its bus.
        ASSERT_TRUE(bus.start(0x0003));
    }

    // Takes the arguments by value because it puts the port in front of them. Link options have to
    // come before the command, so on_port({"scan"}) runs "velkctl --port PATH scan", and a test
    // can still pass --axes first, ahead of its command.
    ProgramRun on_port(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", bus.path()});
        return velkctl(args);
    }

    // Lives in the test process, so a test can set up a drive beforehand and look at its position,
    // memory and received commands after velkctl has ended. googletest builds a new fixture for
    // each test, so no drive state passes between tests.
    sim::Bus bus;
    // Holds the parameter files, output files and ZINTSIO.INI of one test. Some tests count its
    // entries to find leftovers, so anything else written here would upset them.
    TempDir dir;
};

// Counts overlapping matches too, since the search goes on one character after the last hit: "aa"
// occurs twice in "aaa". Searching for an empty text ends as well, giving the length plus one.
size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// A process that gets no channel is told so once, and at once rather than after the link-up's
// 10 s: from the library's trace that velkctl captures, or, where the user traces elsewhere,
// from a library that is never bound (the library then says why itself).
TEST(ToolWithoutAChannel, SaysWhyOnceAndAtOnce) {
    // Sixty-five characters, one more than the 64 allowed, so this is the shortest name that is
    // refused. The test gives the namespace through the environment and so does not call
    // use_private_namespace().
    const std::string too_long = "VELKCOM_NAMESPACE=" + std::string(65, 'n');
    const std::string reason = "VELKCOM_NAMESPACE (65 characters) is longer than the 64";
    // The two ways the reason can reach the user. In the first, velkctl repeats it from the
    // captured trace; in the second, the library writes it and velkctl adds only a pointer to it.
    const struct {
        const char* what;
        std::vector<std::string> env;
        const char* velkctl_says;
    } cases[] = {
        {"trace captured", {too_long}, "velkctl: no channel: VELKCOM_NAMESPACE (65 characters)"},
        {"traced elsewhere",
         {too_long, "VELKCOM_TRACE=/dev/null"},
         "velkctl: no channel for this process (the library said why)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = velkctl({"--sim", "1", "status"}, c.env);
        EXPECT_EQ(run.exit_code, 1);
        // Exactly one occurrence: zero would leave the user without a reason, and two would mean
        // that both the library and velkctl printed it.
        EXPECT_EQ(count_of(run.err, reason), 1u) << run.err;
        // Compares the number of "no channel" with the number of lines, so an added line without
        // these words, such as a link state or a hint, makes the counts differ. This works for one
        // line as well as for two, which is why no fixed number is given.
        EXPECT_EQ(count_of(run.err, "no channel"), count_of(run.err, "\n")) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.velkctl_says));
        // Below the 10 s of the link-up with some margin for a slow machine, so a run that first
        // waits for the link cannot pass.
        EXPECT_LT(run.seconds, 8.0) << "not the link-up's 10 s";
    }
}

TEST_F(ToolOnPort, MotionNeedsTheServoThenArrives) {
    // Drives on this bus start with the servo off, unlike those of --sim, so the first move is
    // refused with error 32. The servo switched on by the next run is still on for the run after
    // it, because the drives live in this process.
    ProgramRun refused = on_port({"move", "1", "2500", "--wait"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err,
                HasSubstr("move_abs on axis 1: the drive refused it with drive error 32 (0x20)"));

    EXPECT_EQ(on_port({"servo", "1", "on"}).exit_code, 0);
    ProgramRun moved = on_port({"move", "1", "2500", "--wait"});
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    EXPECT_EQ(bus.drive(1).position, 2500);
    // The sign may stand before the 0x prefix: -0x100 is -256, and the relative move takes the
    // axis from 2500 to 2244.
    EXPECT_EQ(on_port({"inc", "1", "-0x100", "--wait"}).exit_code, 0);
    EXPECT_EQ(bus.drive(1).position, 2500 - 256);
    // Only the axis named was brought up.
    EXPECT_THAT(bus.commands(0), IsEmpty());
}

TEST_F(ToolOnPort, WaitStopsAnAxisThatDoesNotArriveInTime) {
    // Set directly on the simulated drive. With the servo off the move would be refused at once
    // and the wait under test would never begin.
    bus.set_servo(1, true);
    bus.set_speed(1, 0, 0);  // never arrives
    // One second is the smallest time-out the tool accepts, which keeps the test short.
    ProgramRun run = on_port({"move", "1", "100", "--wait", "--timeout", "1"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("axis 1 not there within 1 s; stopped at"));
    // The stop command as it goes over the line. Checking the frame as well as the drive shows
    // that velkctl sent a stop, and did not merely report one.
    EXPECT_THAT(bus.commands(1), Contains("d0000000000"));
    EXPECT_FALSE(bus.drive(1).running);
}

TEST_F(ToolOnPort, InterruptedWaitStopsTheAxis) {
    bus.set_servo(1, true);
    bus.set_speed(1, 0, 0);
    // Started as a child process because the test has to send a signal while the tool is still
    // waiting.
    ChildProcess child(VELKCTL, {"--port", bus.path(), "move", "1", "100", "--wait"});
    ASSERT_TRUE(child.started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // True once the move has reached the drive. Target 100 is 0x64, written as eight hex digits,
    // 00000064, after the letter a, with 00 following: a0000006400.
    auto moving = [&] {
        std::vector<std::string> sent = bus.commands(1);
        return std::find(sent.begin(), sent.end(), "a0000006400") != sent.end();
    };
    // An interrupt sent before the move is on its way would find nothing to stop, so the test
    // polls the bus first. The deadline keeps it from hanging if the move never comes.
    while (!moving() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop also ends at the deadline, so the condition is checked again before the signal is
    // sent.
    ASSERT_TRUE(moving());
    kill(child.pid(), SIGINT);
    // An interrupted wait counts as a failure, because the axis did not arrive. An interrupted
    // watch ends with 0, as the next test shows.
    EXPECT_EQ(child.wait_exit(10000), 1);
    EXPECT_THAT(bus.commands(1), Contains("d0000000000"));
    EXPECT_FALSE(bus.drive(1).running);
}

TEST_F(ToolOnPort, WatchEndsCleanlyOnInterrupt) {
    // Without --count the watch has no end of its own, so the interrupt is the way out that is
    // tested here.
    ChildProcess child(
        VELKCTL, {"--port", bus.path(), "--axes", "0,1", "status", "--watch", "--interval", "20"});
    ASSERT_TRUE(child.started());
    std::string line;
    // Reads on until the row of axis 1 appears. With axes 0 and 1 listed, both have then been
    // shown and the watch is truly running. An empty result from read_line also ends the loop, and
    // the assertion after it turns that into a failure.
    do {
        line = child.read_line(10000);
    } while (!line.empty() && line.find("   1  0x") == std::string::npos);
    ASSERT_FALSE(line.empty());
    kill(child.pid(), SIGINT);
    EXPECT_EQ(child.wait_exit(10000), 0);
}

TEST_F(ToolOnPort, ScanListsTheDrivesThatAnswer) {
    ProgramRun run = on_port({"scan"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The two drives of the fixture out of the sixteen addresses probed. The text stops at the
    // opening bracket, so what follows it is not compared.
    EXPECT_THAT(run.out, HasSubstr("2 of 16 axes answer on " + bus.path() + ": 0,1 ("));
}

TEST_F(ToolOnPort, ParameterFileGoesToTheDriveAndComesBack) {
    // Mixes what the format allows: full-line and trailing comments, leading blanks, an empty
    // line, and addresses and values in decimal and hex. Only three lines carry an entry, hence
    // the "3 entries" below.
    std::string in = dir.write_file("in.txt",
                                    "# words to write\n"
                                    "0x100 5\n"
                                    "  0x101   -7   # trailing comment\n"
                                    "\n"
                                    "16 0xFFFFFFFF\n");
    ProgramRun write = on_port({"param", "write", "0", in});
    EXPECT_EQ(write.exit_code, 0) << write.err;
    EXPECT_THAT(write.out, HasSubstr("3 entries of the parameter table written"));
    EXPECT_EQ(bus.memory_word(0, 0x100), 5);
    EXPECT_EQ(bus.memory_word(0, 0x101), -7);
    // 0xFFFFFFFF is accepted as a 32-bit pattern and stored as -1, which is also how it is written
    // out further down.
    EXPECT_EQ(bus.memory_word(0, 16), -1);

    std::string out = dir.path() + "/out.txt";
    // The list joins a range and a single address. The words come back in the order of the list
    // and not sorted, so address 16, written 0x0010, stands last.
    ProgramRun read = on_port({"param", "read", "0", out, "--addr", "0x100-0x101,16"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    // Compares the whole file, because the heading, the four-digit hex addresses and the signed
    // decimal values together make up a format that must stay readable by "param write".
    EXPECT_EQ(read_text(out),
              "# the parameter table of axis 0\n# address value\n0x0100 5\n0x0101 -7\n0x0010 -1\n");
    // What was read is a file the tool takes back.
    EXPECT_EQ(on_port({"param", "write", "1", out}).exit_code, 0);
    EXPECT_EQ(bus.memory_word(1, 0x101), -7);
}

TEST_F(ToolOnPort, PointFileGoesToThePoint) {
    // In a point file the first column is the word within the point, not a memory address: words 0
    // and 1 of point 7 become 4321 and 900.
    std::string in = dir.write_file("point.txt", "0 4321\n1 900\n");
    ProgramRun write = on_port({"point", "write", "1", "7", in});
    EXPECT_EQ(write.exit_code, 0) << write.err;
    EXPECT_EQ(bus.point_word(1, 7, 0), 4321);
    EXPECT_EQ(bus.point_word(1, 7, 1), 900);
    // A dash as the file name sends the table to stdout, in the same layout as in a file.
    ProgramRun read = on_port({"point", "read", "1", "7", "-", "--addr", "0-1"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_THAT(read.out,
                HasSubstr("# point 7 of axis 1\n# address value\n0x0000 4321\n0x0001 900\n"));
}

struct BadFile {
    const char* name;
    const char* content;
    // Put directly behind the path, so it starts with a colon. With ":2: expected ..." the user
    // sees PATH:2: and the reason, the form compilers use.
    const char* message;  // after the file's name: the whole reason
};

void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.name;
}

// Takes the parameter through WithParamInterface because ToolOnPort already derives from
// testing::Test. TestWithParam would bring in that base a second time.
class ToolRefusesFile : public ToolOnPort, public testing::WithParamInterface<BadFile> {};

TEST_P(ToolRefusesFile, WithTheLineAndWithoutTouchingTheLine) {
    const BadFile& c = GetParam();
    std::string file = dir.write_file("bad.txt", c.content);
    ProgramRun run = on_port({"param", "write", "0", file});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, refusal(file + c.message, "velkctl help param"));
    EXPECT_THAT(run.out, IsEmpty());
    // The file is checked to its end before the link comes up. Otherwise entries ahead of a bad
    // line could already be in the drive when the tool gives up.
    EXPECT_EQ(bus.frame_count(), 0u);
}

const BadFile kBadFiles[] = {
    {"one_field", "1 1\n0x100\n", ":2: expected \"address value\", found \"0x100\""},
    {"three_fields", "1 2 3\n", ":1: expected \"address value\", found \"1 2 3\""},
    {"address_text", "# c\nabc 1\n",
     ":2: bad address \"abc\" (0 to 2147483647, decimal or 0x hex)"},
    {"negative_address", "-1 5\n", ":1: bad address \"-1\" (0 to 2147483647, decimal or 0x hex)"},
    {"value_text", "5 zz\n", ":1: bad value \"zz\" (a 32-bit number, decimal or 0x hex)"},
    {"value_wide", "5 0x1FFFFFFFF\n",
     ":1: bad value \"0x1FFFFFFFF\" (a 32-bit number, decimal or 0x hex)"},
    {"duplicate", "5 1\n\n0x5 2\n", ":3: address 0x5 already given on line 1"},
    {"empty", "# nothing\n\n", ": no \"address value\" lines"},
    {"too_many",
     "0 0\n1 0\n2 0\n3 0\n4 0\n5 0\n6 0\n7 0\n8 0\n9 0\n10 0\n11 0\n12 0\n13 0\n14 0\n15 0\n"
     "16 0\n17 0\n18 0\n19 0\n20 0\n21 0\n22 0\n23 0\n24 0\n25 0\n26 0\n27 0\n28 0\n29 0\n30 0\n"
     "31 0\n32 0\n",
     ":33: more than 32 entries (a table block holds 32)"},
};

INSTANTIATE_TEST_SUITE_P(Files, ToolRefusesFile, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile>& info) {
                             return std::string(info.param.name);
                         });

// An output path that is a link could send the table into a file the user did not name. The test
// uses one link to a regular file and one to the tool's own stdout, and both must be refused.
TEST_F(ToolOnPort, ReadRefusesALinkAtTheOutputPathAndLeavesLinkAndTarget) {
    std::string target = dir.write_file("precious.txt", "keep me\n");
    std::string out = dir.path() + "/out.txt";
    std::string to_stdout = dir.path() + "/stdout-link";
    ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/fd/1", to_stdout.c_str()), 0);
    for (const std::string& link : {out, to_stdout}) {
        ProgramRun run = on_port({"param", "read", "0", link, "--addr", "9"});
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr("will not write " + link + ": it is a symbolic link"));
        // The second link leads to stdout, so a tool that followed it would show the table here.
        EXPECT_THAT(run.out, Not(HasSubstr("0x0009")));
        struct stat st;
        // lstat looks at the link itself. With stat the link would be followed, and the check for
        // a symbolic link could not succeed.
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // The target is read once after both runs: the link must not have been followed, and its
    // target must not have been emptied.
    EXPECT_EQ(read_text(target), "keep me\n");
    EXPECT_EQ(bus.frame_count(), 0u) << "refused before the link came up";
}

// What stands at the output path decides how a table read goes there.
struct OutputTarget {
    // Becomes the test's name, under the same limits on its characters as in the other tables.
    const char* name;
    std::function<bool(const std::string& path)> make;  // false: cannot be set up here
    const char* refusal;                                // nullptr: the read goes there
};

void PrintTo(const OutputTarget& c, std::ostream* os) {
    *os << c.name;
}

// The rows with a refusal text come first, then those where the read must succeed. Each make
// function receives a path at which nothing stands yet.
const OutputTarget kOutputTargets[] = {
    {"device",
     [](const std::string& p) {
         // The test for root comes first, so mknod is not even tried by an ordinary user and the
         // case is skipped instead.
         return geteuid() == 0 && mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
     },
     "it is a device"},
    {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; },
     "it is a directory"},
    {"read_only_file",
     [](const std::string& p) {
         // The temporary stream is closed at the end of the statement, so the text is in the file
         // before the next line takes the write permission away. Root could still open such a file
         // for writing, so when the tests run as root the refusal has to come from the mode bits
         // and not from a failed open.
         std::ofstream(p) << "old\n";
         return chmod(p.c_str(), 0444) == 0;
     },
     "it is read-only"},
    {"file_of_another_user",
     [](const std::string& p) {
         std::ofstream(p) << "old\n";
         // Giving a file away needs root; without it the case is skipped. The user number must
         // agree with the one in the expected message below.
         return geteuid() == 0 && chown(p.c_str(), 54321, 54321) == 0;
     },
     "it belongs to another user (uid 54321)"},
    {"own_file_mode_0640",
     [](const std::string& p) {
         std::ofstream(p) << "old\n";
         // A mode that a newly created file would not normally get, so a replacement written with
         // default permissions would be noticed in the comparison.
         return chmod(p.c_str(), 0640) == 0;
     },
     nullptr},
    {"new_file", [](const std::string&) { return true; }, nullptr},
};

// Adds a parameter to the port fixture in the same way as ToolRefusesFile. The read that must
// succeed needs the live bus, and the refusals need its frame count.
class ToolOutputTarget : public ToolOnPort, public testing::WithParamInterface<OutputTarget> {};

TEST_P(ToolOutputTarget, RefusedWithAReasonOrWrittenKeepingOwnerAndMode) {
    const OutputTarget& c = GetParam();
    std::string out = dir.path() + "/target";
    // make runs inside the test, so it works on the directory of this very case, and a setup the
    // user has no right to becomes a skip rather than a failure.
    if (!c.make(out)) GTEST_SKIP() << "needs root";
    struct stat before = {};
    // False just for the new file, which has no earlier mode or group to compare with. lstat is
    // used so that the entry itself is described.
    bool existed = lstat(out.c_str(), &before) == 0;
    ProgramRun run = on_port({"param", "read", "0", out, "--addr", "9"});
    struct stat after = {};
    // Whatever the outcome, something must stand at the path: the untouched target after a
    // refusal, or the written table.
    ASSERT_EQ(lstat(out.c_str(), &after), 0);
    if (c.refusal) {
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr("will not write " + out + ": " + c.refusal));
        // The same inode number shows that the target was left in place and not replaced by
        // another file of the same name.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(bus.frame_count(), 0u);
        // Only regular files were filled with "old"; the device and the directory have no such
        // text to read back.
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(read_text(out), "old\n");
        }
    } else {
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_THAT(read_text(out), HasSubstr("0x0009 20\n"));
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_uid, geteuid());
        // For an existing file the mode and the group must survive the write. For a new file both
        // depend on the environment, so they are not checked.
        if (existed) {
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_gid, before.st_gid);
        }
    }
    size_t files = 0;
    // Counts the entries directly inside the directory, so the directory target counts as one. A
    // temporary file left by the tool would make it two.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u) << "no new file left beside the target";
}

INSTANTIATE_TEST_SUITE_P(Targets, ToolOutputTarget, testing::ValuesIn(kOutputTargets),
                         [](const testing::TestParamInfo<OutputTarget>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ToolOnPort, ReadIntoAFifoStreamsAndWithoutAReaderGivesUpInBoundedTime) {
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a FIFO for reading blocks until a writer opens it, so the reader needs a thread of
    // its own. In the test's thread it would wait for a velkctl that had not been started yet.
    std::thread reader([&] { got = read_text(fifo); });
    ProgramRun run = on_port({"param", "read", "0", fifo, "--addr", "9"});
    // The thread writes to got, so the text may be looked at only after the join.
    reader.join();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(got, HasSubstr("0x0009 20\n"));
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays a FIFO";

    // The same command, now with nobody at the other end. Opening the FIFO for writing would
    // normally block for as long as no reader comes, so the tool needs a limit of its own. The
    // status is 1, as for a failed write, and not the 2 of a refused target.
    ProgramRun alone = on_port({"param", "read", "0", fifo, "--addr", "9"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_THAT(alone.err, HasSubstr("cannot write " + fifo + ": nobody reads the FIFO"));
}

TEST_F(ToolOnPort, WriteBoundsLinesAndSizeAndNamesTheLine) {
    std::string long_line =
        dir.write_file("long.txt", "# ok\n1 2\n" + std::string(5000, ' ') + "3 4\n");
    std::string big = dir.write_file("big.txt", std::string(70000, '\n') + "1 2\n");
    // A local table rather than rows of kBadFiles, because the messages contain paths that are
    // known only at run time.
    struct Case {
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {long_line, long_line + ":3: line longer than 1024 characters"},
        {big, big + ":65537: file larger than 64 KiB"},
        {"/dev/zero",
         "cannot read /dev/zero: it is a device (a table comes from a regular file or a FIFO)"},
        {dir.path(), "cannot read " + dir.path() +
                         ": it is a directory (a table comes from a regular file or a FIFO)"},
    };
    // Neither /dev/zero nor a directory can be read as a table, and the first has no end at all,
    // so the tool must look at the kind of file before it reads.
    for (const Case& c : cases) {
        ProgramRun run = on_port({"param", "write", "0", c.file});
        EXPECT_EQ(run.exit_code, 2) << c.file;
        EXPECT_EQ(run.err, refusal(c.message, "velkctl help param"));
    }
    EXPECT_EQ(bus.frame_count(), 0u);
}

TEST_F(ToolOnPort, WriteFromAFifoReadsItAndNeitherAnEndlessWriterNorNoWriterHoldsItUp) {
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO for writing blocks until velkctl opens it for reading, so the writer gets
    // its own thread. Leaving the statement closes the stream, which gives the tool its end of
    // file.
    std::thread good([&] { std::ofstream(fifo) << "0x100 5\n"; });
    ProgramRun fed = on_port({"param", "write", "0", fifo});
    good.join();
    EXPECT_EQ(fed.exit_code, 0) << fed.err;
    EXPECT_EQ(bus.memory_word(0, 0x100), 5);

    // A writer that sends zeros forever, like /dev/zero behind the FIFO.
    std::atomic<bool> stop{false};
    // The setting holds for the whole process and must be in place before the thread writes. By
    // default the signal would end the test program as soon as velkctl closes its end.
    signal(SIGPIPE, SIG_IGN);  // the tool stops reading; our writes then fail with EPIPE
    std::thread endless([&] {
        int fd = -1;
        while (fd < 0 && !stop) {
            // With O_NONBLOCK the open fails while the FIFO has no reader, so the loop can try
            // again every 5 ms and still notice stop. A blocking open would leave the thread
            // stuck, and the join with it, if the tool never opened the FIFO.
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        // Clears O_NONBLOCK once the FIFO is open. Otherwise a full pipe would make write fail,
        // and the flood would end early instead of waiting for the tool to read on.
        fcntl(fd, F_SETFL, 0);
        std::string zeros(4096, '\0');
        // Ends when stop is set or when a write fails because velkctl has closed its end. The
        // second case also frees a write that was blocked on a full pipe.
        while (!stop && write(fd, zeros.data(), zeros.size()) > 0) {
        }
        close(fd);
    });
    ProgramRun flood = on_port({"param", "write", "0", fifo});
    // Set before the join so that the thread ends even if the tool never opened the FIFO.
    stop = true;
    endless.join();
    EXPECT_EQ(flood.exit_code, 2);
    EXPECT_THAT(flood.err, HasSubstr(fifo + ":1: line longer than 1024 characters"));

    auto start = std::chrono::steady_clock::now();
    // Both writers are gone by now. The tool must tell a FIFO that stays silent from an empty
    // table and give up on its own.
    ProgramRun nobody = on_port({"param", "write", "0", fifo});
    EXPECT_EQ(nobody.exit_code, 2);
    EXPECT_THAT(nobody.err, HasSubstr("nothing came through the FIFO"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(ToolOnPort, FailedReadLeavesTheOldFileAndNoLeftovers) {
    std::string out = dir.write_file("out.txt", "old\n");
    // The drive refuses address 0x5000, so this run fails with the link already up, later than the
    // refused output paths above. That is why the status is 1.
    ProgramRun run = on_port({"param", "read", "0", out, "--addr", "0x5000"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err,
                HasSubstr("read_param on axis 0: the drive refused it with drive error 48 (0x30)"));
    // The old text must survive, so the tool may not empty the file before it has the words from
    // the drive.
    EXPECT_EQ(read_text(out), "old\n");
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(ToolOnPort, WithoutPortItUsesTheConfigurationFile) {
    // AXIS lists two digits per axis: 0001 stands for axes 0 and 1, and 00 alone for axis 0.
    // velkctl is called directly, since on_port would add --port and the file would not be what
    // supplies the port.
    dir.write_file("ZINTSIO.INI", "[SYSTEM]\nPORT=" + bus.path() + "\nAXIS=0001\n");
    ProgramRun run = velkctl({"status"}, {"VELKCOM_CONFIG_DIR=" + dir.path()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The line end in front ties the match to the start of a row, which for axis 0 begins with
    // three blanks and the number.
    EXPECT_THAT(run.out, HasSubstr("\n   0  0x"));
    EXPECT_THAT(run.out, HasSubstr("\n   1  0x"));
}

TEST_F(ToolOnPort, WithoutPortOrConfigurationFileItSaysTheDefaultsWereTaken) {
    // The directory is still empty here, so the hint has to say that there is no file. The second
    // half writes a file without PORT, which leads to the same default port but needs another
    // explanation.
    ProgramRun run = velkctl({"status", "0"}, {"VELKCOM_CONFIG_DIR=" + dir.path()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("port: open COM1: "));
    EXPECT_THAT(run.err, HasSubstr("no " + dir.path() +
                                   "/ZINTSIO.INI: the library took its defaults, port COM1"));

    dir.write_file("ZINTSIO.INI", "[SYSTEM]\nAXIS=00\n");
    run = velkctl({"status", "0"}, {"VELKCOM_CONFIG_DIR=" + dir.path()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("ZINTSIO.INI names no PORT in [SYSTEM]: the library took COM1"));
}

TEST_F(ToolOnPort, StatusWithoutAxesSaysItProbesAllSixteen) {
    ProgramRun run = on_port({"status"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The notice goes to stderr, so stdout carries the table alone and can be piped on.
    EXPECT_THAT(run.err, HasSubstr("no axis named: probing all sixteen"));
    EXPECT_THAT(run.out, HasSubstr("\n   1  0x"));
    // Named axes, or --axes, are not probed and not announced.
    run = on_port({"status", "1"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("probing")));
}

// ps, top and "pgrep -x velkctl" see the process under its own name, also after it has
// started itself again to capture the library's trace.
TEST_F(ToolOnPort, TheProcessGoesByItsOwnName) {
    ChildProcess child(
        VELKCTL, {"--port", bus.path(), "--axes", "0", "status", "--watch", "--interval", "20"});
    ASSERT_TRUE(child.started());
    // Waiting for the first sample makes sure that the restart described above is over before the
    // name is read.
    ASSERT_THAT(child.read_line(10000), HasSubstr(" s")) << "the first sample";
    // Linux sets comm from the name of the file that is executed. A program that starts itself
    // again through /proc/self/exe would appear as "exe" unless it put its name back.
    EXPECT_EQ(read_text("/proc/" + std::to_string(child.pid()) + "/comm"), "velkctl\n");
    kill(child.pid(), SIGINT);
    EXPECT_EQ(child.wait_exit(10000), 0);
}

TEST_F(ToolOnPort, AnAxisMissingFromTheLinkFailsTheCommand) {
    // The file lists axis 0 alone, although the bus also has a drive on axis 1. The command must
    // fail because the link does not include the axis, not because the drive is silent.
    dir.write_file("ZINTSIO.INI", "[SYSTEM]\nPORT=" + bus.path() + "\nAXIS=00\n");
    ProgramRun run = velkctl({"stop", "1"}, {"VELKCOM_CONFIG_DIR=" + dir.path()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("axis 1 is not on the link (axes 0)"));
    // The failure has to come before the stop is sent, so the drive on axis 1 must not have seen
    // the command.
    EXPECT_THAT(bus.commands(1), Not(Contains("d0000000000")));
}

TEST_F(ToolOnPort, InitThatFailsNamesTheAxesThatDidNotAnswer) {
    // Axes 0 and 1 exist on the bus while 5 and 7 do not. The message must leave out the two that
    // answered, so its list begins with 5.
    ProgramRun run = on_port({"--axes", "0,1,5,7", "up"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("axes that did not answer the initialisation: 5"));
}

// A user outside the group that owns the device: the reason and the advice on the group. It
// needs a second, real user, so it runs only as root.
TEST_F(ToolOnPort, PortTheUserMayNotOpenNamesItsGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    // The process number in the name keeps test programs that run at the same time from creating
    // the same user.
    const std::string user = "velkt" + std::to_string(getpid());
    ASSERT_EQ(std::system(("useradd -M -N -r -s /usr/sbin/nologin " + user).c_str()), 0);
    // Declared after useradd has succeeded, and run by its destructor, so the user is removed even
    // when a later assertion leaves the test early.
    struct Cleanup {
        std::string user;
        ~Cleanup() {
            // With the channel directory the user's run left behind.
            if (passwd* entry = getpwnam(user.c_str())) {
                // The directory is named after the user number, which can be looked up only while
                // the account exists, so this has to come before userdel.
                std::filesystem::remove_all("/tmp/velkcom-" + std::to_string(entry->pw_uid));
            }
            (void)!std::system(("userdel " + user + " 2>/dev/null").c_str());
        }
    } cleanup{user};
    const std::string device = bus.device();
    // Mode 0660 leaves others without access, so a user who is neither the owner nor in dialout is
    // turned away by the kernel.
    ASSERT_EQ(std::system(("chgrp dialout " + device + " && chmod 0660 " + device).c_str()), 0);

    // This object hides the function velkctl() for the rest of the test. The copy brings its own
    // directory, which is given below as the library path, so the other user runs the copy and not
    // the program in the build tree.
    SharedProgramCopy velkctl(VELKCTL);
    // setpriv changes the user and the group and starts velkctl. Clearing the supplementary groups
    // matters: they would otherwise be inherited from root's session and might include the group
    // that opens the device.
    ProgramRun run = run_program("/usr/bin/setpriv",
                                 {"--reuid", user, "--regid", "nogroup", "--clear-groups",
                                  velkctl.program(), "--port", device, "up"},
                                 kRunLimitMs,
                                 {"VELKCOM_RUNTIME_DIR=",  // the user's own
                                  "LD_LIBRARY_PATH=" + velkctl.dir()});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("port: open " + device + ": Permission denied"));
    EXPECT_THAT(run.err, HasSubstr("hint: the device belongs to group dialout"));
}

}  // namespace
}  // namespace velk::test

namespace velk::test {
namespace {

// Each line of a --json run is one whole JSON document.
std::vector<JsonValue> json_lines(const ProgramRun& run) {
    std::vector<JsonValue> documents;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        JsonValue value;
        std::string error;
        // EXPECT rather than ASSERT, because the latter returns without a value and does not
        // compile in a function that returns one. A line that fails to parse still adds a
        // document, so the count in the caller stays the number of lines.
        EXPECT_TRUE(JsonReader::parse(line, value, error)) << error << " in: " << line;
        documents.push_back(value);
    }
    return documents;
}

// One --json run that must succeed, with the number of lines it prints and one member that marks
// the kind of document.
struct JsonCase {
    const char* name;
    std::vector<std::string> args;
    // One for a command that runs once; a watch prints one for each sample, so --count 3 gives 3.
    size_t documents;
    const char* key;  // a member of every document
};

void PrintTo(const JsonCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolJson : public testing::TestWithParam<JsonCase> {
protected:
    void SetUp() override { use_private_namespace(); }
};

TEST_P(ToolJson, PrintsOneDocumentPerCommandOrSample) {
    const JsonCase& c = GetParam();
    ProgramRun run = velkctl(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<JsonValue> documents = json_lines(run);
    // Fatal, so that a run without any output cannot pass by leaving the loop below with nothing
    // to check.
    ASSERT_EQ(documents.size(), c.documents) << run.out;
    for (const JsonValue& d : documents) {
        EXPECT_EQ(d.kind, JsonValue::Kind::object);
        EXPECT_TRUE(d.has(c.key)) << run.out;
    }
}

// The key is chosen to tell variants apart where it can: a plain move is known by its target, and
// one with --wait by in_position, which belongs to the finished motion.
const JsonCase kJsonCases[] = {
    {"status", {"--json", "--sim", "2", "status"}, 1, "axes"},
    {"status_watch",
     {"--json", "--sim", "1", "status", "--watch", "--count", "3", "--interval", "20"},
     3,
     "time_s"},
    {"scan", {"--json", "--sim", "3", "scan"}, 1, "axes"},
    {"up", {"--json", "--sim", "2", "up"}, 1, "baud_code"},
    {"mem_read", {"--json", "--sim", "1", "mem", "read", "0", "9"}, 1, "value"},
    {"param_read",
     {"--json", "--sim", "1", "param", "read", "0", "-", "--addr", "0-3"},
     1,
     "entries"},
    {"point_read",
     {"--json", "--sim", "1", "point", "read", "0", "2", "-", "--addr", "1"},
     1,
     "point"},
    {"frames", {"--json", "--sim", "1", "frames", "0"}, 1, "received"},
    {"move", {"--json", "--sim", "1", "move", "0", "300"}, 1, "target"},
    {"move_wait", {"--json", "--sim", "1", "move", "0", "300", "--wait"}, 1, "in_position"},
    {"inc_wait", {"--json", "--sim", "1", "inc", "0", "-300", "--wait"}, 1, "position"},
    {"home_wait", {"--json", "--sim", "1", "home", "0", "2", "--wait"}, 1, "at_origin"},
    {"jog", {"--json", "--sim", "1", "jog", "0", "0"}, 1, "speed"},
    {"jog_for", {"--json", "--sim", "1", "jog", "0", "50", "--for", "1"}, 1, "position"},
    {"stop", {"--json", "--sim", "1", "stop", "0"}, 1, "command"},
    {"servo", {"--json", "--sim", "1", "servo", "0", "on"}, 1, "command"},
    {"reset", {"--json", "--sim", "1", "reset", "0"}, 1, "command"},
};

INSTANTIATE_TEST_SUITE_P(Documents, ToolJson, testing::ValuesIn(kJsonCases),
                         [](const testing::TestParamInfo<JsonCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ToolJsonContent, StatusCarriesTheBitsAndThePositionOfEachAxis) {
    use_private_namespace();
    // The axes are named in the order 2, 0 on purpose. The document must keep the order of the
    // command line and not sort by number.
    ProgramRun run = velkctl({"--json", "--sim", "3", "status", "2", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<JsonValue> documents = json_lines(run);
    ASSERT_EQ(documents.size(), 1u);
    // A reference into documents, so the vector must stay unchanged while axes is in use.
    const JsonValue& axes = documents[0]["axes"];
    ASSERT_EQ(axes.items.size(), 2u);
    EXPECT_EQ(axes[0]["axis"].number, 2);
    EXPECT_EQ(axes[1]["axis"].number, 0);
    for (const JsonValue& axis : axes.items) {
        EXPECT_EQ(axis["answer"].text, "clean");
        // JSON has no hex numbers, so the word arrives as the decimal 33554448 and is compared as
        // a number, unlike the table on the terminal, which shows it as text.
        EXPECT_EQ(axis["status_word"].number, 0x02000010);  // servo on, in position
        EXPECT_TRUE(axis["servo"].boolean);
        EXPECT_TRUE(axis["in_position"].boolean);
        EXPECT_FALSE(axis["alarm"].boolean);
        EXPECT_EQ(axis["position"].number, 0);
        EXPECT_EQ(axis["error_code"].number, 0);
    }
}

TEST(ToolJsonContent, ReadsCarryTheWordsThatWereWritten) {
    use_private_namespace();
    ProgramRun run = velkctl({"--json", "--sim", "1", "mem", "read", "0", "9"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<JsonValue> word = json_lines(run);
    ASSERT_EQ(word.size(), 1u);
    EXPECT_EQ(word[0]["address"].number, 9);
    EXPECT_EQ(word[0]["value"].number, 20);  // the simulated drive's baud code word

    // Reads word 9 again through the parameter table, next to a second address. Both ways must
    // give the same value 20, and the entries must follow the order of the list.
    run = velkctl({"--json", "--sim", "1", "param", "read", "0", "-", "--addr", "9,0x100"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<JsonValue> table = json_lines(run);
    ASSERT_EQ(table.size(), 1u);
    const JsonValue& entries = table[0]["entries"];
    ASSERT_EQ(entries.items.size(), 2u);
    EXPECT_EQ(entries[0]["address"].number, 9);
    EXPECT_EQ(entries[0]["value"].number, 20);
    EXPECT_EQ(entries[1]["address"].number, 0x100);
    EXPECT_EQ(table[0]["table"].text, "param");
}

TEST(ToolJsonContent, FramesShowTheStatusQueryAndItsAnswer) {
    use_private_namespace();
    ProgramRun run = velkctl({"--json", "--sim", "1", "frames", "0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<JsonValue> documents = json_lines(run);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0]["sent"]["command"].text, "n0000000000");
    // The first two bytes in hex: 02 is STX, which opens a frame, and 30 is the character 0 for
    // axis 0.
    EXPECT_EQ(documents[0]["sent"]["hex"].text.substr(0, 5), "02 30");
    // Compared as text, because the axis of the received frame is given as the character on the
    // line and not as a number.
    EXPECT_EQ(documents[0]["received"]["axis"].text, "0");
}

TEST(ToolJsonContent, MotionNamesTheCallAndWhereTheAxisEnded) {
    use_private_namespace();
    ProgramRun run = velkctl({"--json", "--sim", "2", "move", "1", "-2500", "--wait"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<JsonValue> documents = json_lines(run);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0]["axis"].number, 1);
    // The document names the library call, not the word typed by the user: move becomes move_abs,
    // and further down "servo off" becomes set_soff.
    EXPECT_EQ(documents[0]["command"].text, "move_abs");
    EXPECT_EQ(documents[0]["target"].number, -2500);
    EXPECT_EQ(documents[0]["position"].number, -2500);
    EXPECT_TRUE(documents[0]["in_position"].boolean);
    EXPECT_GT(documents[0]["seconds"].number, 0);

    // A new run with new simulated drives, so nothing of the motion above carries over.
    run = velkctl({"--json", "--sim", "1", "servo", "0", "off"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    documents = json_lines(run);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0]["command"].text, "set_soff");
}

TEST(ToolJsonContent, AFailureLeavesStdoutEmptyAndSaysWhyOnStderr) {
    use_private_namespace();
    ProgramRun run = velkctl({"--json", "--port", "/nonexistent/tty", "status", "0"});
    EXPECT_EQ(run.exit_code, 1);
    // A program reading stdout gets either a complete document or nothing, so the error text must
    // go to stderr even with --json.
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, HasSubstr("port error -12"));
}

TEST(ToolOutput, PipedOutputCarriesNoProgressOrTerminalCodes) {
    use_private_namespace();
    // Three kinds of longer work: probing, waiting for a motion and reading a table. On a terminal
    // the first two show progress, so they would give it away here if the tool did not look at
    // where its output goes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--sim", "2", "scan"},
          std::vector<std::string>{"--sim", "1", "move", "0", "500", "--wait"},
          std::vector<std::string>{"--sim", "1", "param", "read", "0", "-"}}) {
        ProgramRun run = velkctl(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The escape character starts each terminal sequence, so its absence rules them all out.
        // The carriage return checked below would betray a progress line that is rewritten in
        // place.
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
    }
}

// On a terminal (a pty that script(1) gives it) long work shows a line of progress.
TEST(ToolOutput, ATerminalSeesTheProgressOfLongWork) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give it a terminal";
    use_private_namespace();
    // The options make script quiet, pass on the exit status of the command and run the given
    // command line; its record goes to /dev/null. On the pty stdout and stderr of velkctl come
    // together, so both are found in run.out.
    ProgramRun run = run_program("/usr/bin/script",
                                 {"-qec", std::string(VELKCTL) + " --sim 2 scan", "/dev/null"},
                                 kRunLimitMs, {"TERM=xterm"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The carriage return goes to the start of the line and the sequence after it erases the whole
    // line, so each new progress text replaces the last one.
    EXPECT_THAT(run.out, HasSubstr("\r\x1b[2Kprobing all sixteen axes"));
    EXPECT_THAT(run.out, HasSubstr("2 of 16 axes answer on"));
}

// The result of a wait starts on a line of its own: the progress line is gone before it.
TEST(ToolOutput, TheProgressLineIsClearedBeforeTheResult) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give it a terminal";
    use_private_namespace();
    ProgramRun run =
        run_program("/usr/bin/script",
                    {"-qec", std::string(VELKCTL) + " --sim 1 move 0 5000 --wait", "/dev/null"},
                    kRunLimitMs, {"TERM=xterm"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Makes sure that there was progress to clear. Otherwise the check at the end would say
    // nothing. The result line reads "axis 0 in position at" and so cannot be mistaken for it.
    ASSERT_THAT(run.out, HasSubstr("axis 0 at ")) << "no progress shown";
    const size_t result = run.out.find("axis 0 in position at 5000");
    ASSERT_NE(result, std::string::npos) << run.out;
    // What stands before the result on its line is only the sequence that clears it.
    const size_t line = run.out.rfind('\r', result);
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(run.out.substr(line, result - line), "\r\x1b[2K") << run.out;
}

// A BRSL value that only makes sense read as decimal is the usual slip in ZINTSIO.INI.
struct BrslCase {
    const char* name;
    // Goes into the file just as it stands, quotes included, so a row can also test how the value
    // is written.
    const char* value;
    const char* warning;  // nullptr: none
};

void PrintTo(const BrslCase& c, std::ostream* os) {
    *os << c.name;
}

// Needs no bus: the check concerns the file alone, and the port it names does not exist.
class ToolConfigCheck : public testing::TestWithParam<BrslCase> {
protected:
    void SetUp() override { use_private_namespace(); }
    TempDir dir;
};

TEST_P(ToolConfigCheck, WarnsAboutABaudCodeThatLooksDecimal) {
    const BrslCase& c = GetParam();
    dir.write_file("ZINTSIO.INI",
                   std::string("[SYSTEM]\nPORT=/nonexistent/tty\nBRSL=") + c.value + "\nAXIS=00\n");
    // No --port is given, so the settings come from the file written above. The warning must
    // appear although the link then fails to open, which is when the user needs it.
    ProgramRun run = velkctl({"up"}, {"VELKCOM_CONFIG_DIR=" + dir.path()});
    EXPECT_EQ(run.exit_code, 1) << "the port does not exist";
    if (c.warning)
        EXPECT_THAT(run.err, HasSubstr(c.warning));
    else
        EXPECT_THAT(run.err, Not(HasSubstr("warning")));
}

// The library reads BRSL as hex, so 20 becomes 0x20, or 32, while code 20 has to be written 14. In
// the same way code 17 is 11 and code 19 is 13. A single digit such as 5 means the same in both
// notations and gets no warning. Two rows use the value 20 to check two parts of one message.
const BrslCase kBrslCases[] = {
    {"code_20_as_decimal", "20", "BRSL=20 is read as hexadecimal: baud code 0x20 (32)"},
    {"hint_for_20", "20", "for code 20 (115200 baud) write BRSL=14"},
    {"code_17_as_decimal", "17", "for code 17 (14400 baud) write BRSL=11"},
    {"code_19_as_decimal", "19", "write BRSL=13"},
    {"a_rate", "115200", "looks like a baud rate"},
    {"hex_14", "14", nullptr},
    {"hex_13", "13", nullptr},
    {"single_digit", "5", nullptr},
    {"quoted_hex", "\"14\"", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Brsl, ToolConfigCheck, testing::ValuesIn(kBrslCases),
                         [](const testing::TestParamInfo<BrslCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ToolOnPort, ADriveErrorShowsItsNumberAndTheMeaningTheLibraryKnows) {
    // The error flag with code 248, the one code the library gives a meaning.
    bus.script_answer(0, "080F800000", 100);
    // The digits F8 in the scripted answer are 248. The message must show the number in decimal
    // and hex and then, after a colon, the meaning.
    ProgramRun known = on_port({"stop", "0"});
    EXPECT_EQ(known.exit_code, 1);
    EXPECT_THAT(known.err, HasSubstr("refused it with drive error 248 (0xF8: table open already"));
    // Uses the other axis, so nothing scripted for the first run can play a part. F7 is 247, and
    // the line end straight after the bracket shows that no meaning is made up for a code the
    // library does not know.
    bus.script_answer(1, "080F700000", 100);
    ProgramRun unknown = on_port({"stop", "1"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_THAT(unknown.err, HasSubstr("refused it with drive error 247 (0xF7)\n"));
}

// velkcom-sim's own arguments: each mistake named, nothing started.
using SimCase = ToolCase;

// What velkcom-sim says when it refuses its arguments.
std::string sim_refusal(const std::string& reason) {
    // The counterpart of refusal() for the simulator, whose hint names the same help for each
    // mistake.
    return "velkcom-sim: " + reason + "\n(see velkcom-sim --help)\n";
}

// Has no SetUp, since these runs end at their arguments, before any drive is simulated.
class SimTool : public testing::TestWithParam<SimCase> {};

TEST_P(SimTool, NamesTheMistakeAndStartsNothing) {
    const SimCase& c = GetParam();
    // Calls run_program directly because velkctl() is tied to the other program. The checks on
    // status, stdout and stderr are shared with the velkctl tables.
    expect_run(run_program(VELKCOM_SIM, c.args, kRunLimitMs), c);
}

// Several rows hold text that a number parser accepts but the tool must not. Comparisons with nan
// are false, so a plain test for too small or too large lets it through; 1e9 is a valid number
// outside the range; and the C conversion functions skip the blank in front of 5.
const SimCase kSimCases[] = {
    {"help", {"--help"}, 0, {"usage: velkcom-sim"}, ""},
    {"help_short", {"-h"}, 0, {"usage: velkcom-sim"}, ""},
    {"version", {"--version"}, 0, {"velkcom-sim " VELKCOM_VERSION_TEXT "\n"}, ""},
    {"link_without_path", {"--link"}, 2, {}, sim_refusal("--link needs a path")},
    {"count_without_value",
     {"--axes", "0", "--count"},
     2,
     {},
     sim_refusal("--count needs a drive count")},
    {"link_in_missing_dir",
     {"--link", "/nonexistent/dir/tty"},
     2,
     {},
     sim_refusal(
         "bad --link path \"/nonexistent/dir/tty\": /nonexistent/dir: No such file or directory")},
    {"link_below_a_file",
     {"--link", "/etc/hostname/tty"},
     2,
     {},
     sim_refusal("bad --link path \"/etc/hostname/tty\": /etc/hostname is no directory")},
    {"link_empty", {"--link", ""}, 2, {}, sim_refusal("bad --link path \"\": the path is empty")},
    {"time_scale_zero",
     {"--time-scale", "0"},
     2,
     {},
     sim_refusal("bad --time-scale \"0\" (a factor from 0.01 to 1000)")},
    {"time_scale_negative",
     {"--time-scale", "-2"},
     2,
     {},
     sim_refusal("bad --time-scale \"-2\" (a factor from 0.01 to 1000)")},
    {"time_scale_nan",
     {"--time-scale", "nan"},
     2,
     {},
     sim_refusal("bad --time-scale \"nan\" (a factor from 0.01 to 1000)")},
    {"time_scale_huge",
     {"--time-scale", "1e9"},
     2,
     {},
     sim_refusal("bad --time-scale \"1e9\" (a factor from 0.01 to 1000)")},
    {"count_range", {"--count", "0"}, 2, {}, sim_refusal("bad --count \"0\" (1 to 16)")},
    {"axes_twice",
     {"--axes", "0-3,2"},
     2,
     {},
     sim_refusal("bad --axes \"0-3,2\": 2 is listed twice (axes 0 to 15, e.g. 0,1,2 or 0-3,7)")},
    {"axes_empty_entry",
     {"--axes", "0,"},
     2,
     {},
     sim_refusal("bad --axes \"0,\": an empty entry (axes 0 to 15, e.g. 0,1,2 or 0-3,7)")},
    {"axes_out_of_range",
     {"--axes", "1,16"},
     2,
     {},
     sim_refusal("bad --axes \"1,16\": \"16\" is no number from 0 to 15 (axes 0 to 15, e.g. 0,1,2 "
                 "or 0-3,7)")},
    {"fault_rate_nan",
     {"--fault", "silent,rate=nan"},
     2,
     {},
     sim_refusal(
         "bad --fault \"silent,rate=nan\" (KIND[,axis=N][,count=N|,rate=R][,param=N][,seed=N])")},
    {"fault_rate_above_one",
     {"--fault", "silent,rate=1.5"},
     2,
     {},
     sim_refusal(
         "bad --fault \"silent,rate=1.5\" (KIND[,axis=N][,count=N|,rate=R][,param=N][,seed=N])")},
    {"delay_with_space",
     {"--delay", " 5"},
     2,
     {},
     sim_refusal("bad --delay \" 5\" (0 to 60000 milliseconds)")},
    {"unknown", {"--fast"}, 2, {}, sim_refusal("unknown option \"--fast\"")},
    {"gnu_value", {"--count=0"}, 2, {}, sim_refusal("bad --count \"0\" (1 to 16)")},
    {"gnu_value_of_a_flag", {"--servo-on=1"}, 2, {}, sim_refusal("--servo-on takes no value")},
    {"gnu_value_of_help", {"--help=x"}, 2, {}, sim_refusal("--help takes no value")},
    {"gnu_empty_link", {"--link="}, 2, {}, sim_refusal("bad --link path \"\": the path is empty")},
};

// The names belong to another test suite, so rows such as help, version and axes_twice may appear
// here as well as in the velkctl tables.
INSTANTIATE_TEST_SUITE_P(Arguments, SimTool, testing::ValuesIn(kSimCases),
                         [](const testing::TestParamInfo<SimCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velk::test
