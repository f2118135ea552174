// The trace, through the exported functions against the simulator on a real pty: the exact
// frames and outcomes of an exchange, time-outs and each kind of refused answer, the system's
// reason for a port that cannot be opened, the line lost and found again behind a symlink,
// RS-485 refused by a pty, the configuration read, and why a channel cannot be claimed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_lifecycle.h"
#include "channel/channel_names.h"
#include "platform/trace_sink.h"
#include "serial/frame.h"
#include "serial/trace_line.h"
#include "support/sim_link.h"
#include "support/test_env.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk {
namespace {

using sim::Bus;
using sim::Fault;
using test::axis_list;
using test::bring_up;
using test::LinkSettings;
using Lines = std::vector<std::string>;

// Spells bytes the way a trace line does, so that the simulator's record of a frame can be
// compared with a bytes= field as text.
std::string shown(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        // Holds the longest spelling plus its end mark: "<STX>" is five characters and the
        // terminating null the sixth.
        char piece[6];
        trace_byte_text(b, piece);
        text += piece;
    }
    return text;
}

// The value of key=... in a line: a word, or the text between quotes.
std::string field(const std::string& line, const std::string& key) {
    // The blank in front makes only a whole key match: asking for "t" must not stop at the end of
    // "result=".
    const std::string mark = " " + key + "=";
    const size_t at = line.find(mark);
    // Differs from a key that is present with nothing after it, which gives an empty string; tests
    // compare with this text to show that a line lacks a key.
    if (at == std::string::npos) return "(absent)";
    size_t start = at + mark.size();
    if (line[start] == '"') {
        // The next quote is the closing one, because the trace writes a quote inside a text as
        // <22>.
        const size_t end = line.find('"', start + 1);
        return line.substr(start + 1, end - start - 1);
    }
    // For the last field no blank follows and find gives npos; the count is then still far beyond
    // the line's length, and substr stops at the end.
    return line.substr(start, line.find(' ', start) - start);
}

// Looks at the first three words alone, as in "velkcom t=1234 rx axis=10", so an event's name
// further on, in a value or a reason, does not count.
bool is_event(const std::string& line, const std::string& event) {
    std::istringstream words(line);
    std::string velkcom, stamp, name;
    words >> velkcom >> stamp >> name;
    return velkcom == "velkcom" && stamp.rfind("t=", 0) == 0 && name == event;
}

// Gives each test a trace file in its own temporary directory, a started channel and a simulated
// bus that is not yet running. Tests act through the exported functions and then read the file
// back with lines() and field(). What the trace holds builds up until clear_trace(), so a test
// that counts lines clears it first.
class TraceTest : public testing::Test {
protected:
    void SetUp() override {
        trace_path_ = dir_.path() + "/trace.log";
        // The order matters: the variable is in place before the sink is reset, and the channel
        // starts after both, so that what the start traces already goes to this test's file.
        setenv("VELKCOM_TRACE", trace_path_.c_str(), 1);
        platform::trace_sink_reset();
        start_channel();
    }
    void TearDown() override {
        // The channel stops while the simulator still runs, so the library is not left talking to
        // a vanished bus. The sink is reset last, once the variable is gone, so that later tests
        // do not go on tracing to this test's file.
        stop_channel();
        bus_.stop();
        unsetenv("VELKCOM_TRACE");
        unsetenv("VELKCOM_RS485");
        unsetenv("VELKCOM_CONFIG_DIR");
        platform::trace_sink_reset();
    }

    // Reads the file afresh on each call and keeps the order of writing. An empty event selects
    // every line; a file that cannot be opened gives no lines.
    Lines lines(const std::string& event = "") const {
        std::ifstream in(trace_path_);
        Lines out;
        for (std::string line; std::getline(in, line);) {
            if (event.empty() || is_event(line, event)) out.push_back(line);
        }
        return out;
    }
    // Forgets what the trace holds so far.
    void clear_trace() const { ASSERT_EQ(truncate(trace_path_.c_str(), 0), 0); }

    // Starts the simulator and brings up axis 0 alone, which the default drives mask 0x0001
    // provides as its bit 0. A failed ASSERT here leaves only this helper; the calling test still
    // runs on.
    void bring_up_bus(const LinkSettings& settings = {}, uint16_t drives = 0x0001) {
        ASSERT_TRUE(bus_.start(drives));
        std::vector<int32_t> list = axis_list({0});
        ASSERT_EQ(bring_up(bus_.path(), list, settings), 1);
    }

    test::TempDir dir_;
    std::string trace_path_;
    Bus bus_;
};

TEST_F(TraceTest, KnownExchangeShowsTheExactFramesBothWays) {
    bring_up_bus();
    // Settling comes before clearing, so that nothing left from the bring-up arrives in the
    // emptied records and spoils the counts of one. The settling after the read lets both sides
    // finish recording before they are compared.
    test::settle(bus_);
    clear_trace();
    bus_.clear_frames();
    int32_t value = 0;
    ASSERT_EQ(read_svmem(0, 9, &value), 1);
    test::settle(bus_);

    const Lines tx = lines("tx");
    const Lines rx = lines("rx");
    ASSERT_EQ(tx.size(), 1u);
    ASSERT_EQ(rx.size(), 1u);
    const std::vector<sim::ReceivedFrame> frames = bus_.frames();
    const std::vector<sim::SentAnswer> answers = bus_.answers();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(field(tx[0], "axis"), "0");
    EXPECT_EQ(field(tx[0], "try"), "1");
    // The expected text comes from what the simulator received, so the trace is checked against
    // the bytes that crossed the line and not against a frame rebuilt here.
    EXPECT_EQ(field(tx[0], "bytes"),
              shown(std::vector<uint8_t>(frames[0].bytes.begin(), frames[0].bytes.end())));
    EXPECT_EQ(field(rx[0], "outcome"), "answered");
    EXPECT_EQ(field(rx[0], "len"), "16");
    EXPECT_EQ(field(rx[0], "bytes"), shown(answers[0].bytes));
    // The stamps are microseconds on a clock that never goes back.
    EXPECT_LE(std::stoull(field(tx[0], "t")), std::stoull(field(rx[0], "t")));
}

TEST_F(TraceTest, RefusedAnswersAndSilenceNameTheirReasonAndTheRetryAnswers) {
    // Each row pairs a fault with what the trace must say of the first attempt. The param matters
    // for the short frame, where 10 is the number of bytes sent and so the length expected.
    // Silence is a time-out with no reason field and length 0; the other rows are rejected, with
    // 16 bytes where the frame is whole but wrong.
    struct Case {
        const char* name;
        Fault fault;
        int param;
        const char* outcome;
        const char* reason;
        const char* length;
    } cases[] = {
        {"silence", Fault::silent, 0, "time-out", "(absent)", "0"},
        {"checksum", Fault::bad_checksum, 0, "rejected", "checksum", "16"},
        {"checksum digits", Fault::non_hex_checksum, 0, "rejected", "checksum", "16"},
        {"axis digit", Fault::wrong_axis, 0, "rejected", "axis-digit", "16"},
        {"axis not hex", Fault::non_hex_axis, 0, "rejected", "axis-digit", "16"},
        {"short", Fault::short_frame, 10, "rejected", "length", "10"},
        {"no STX", Fault::no_stx, 0, "rejected", "framing", "16"},
        {"no ETX", Fault::no_etx, 0, "rejected", "framing", "16"},
    };
    bring_up_bus();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one link and one trace file. Without the clearing, the second case would
        // find four rx lines instead of two.
        test::settle(bus_);
        clear_trace();
        // The fault is set for one answer only, so attempt 1 meets it and attempt 2 gets a good
        // answer.
        bus_.inject(0, c.fault, 1, c.param);
        int32_t value = 0;
        ASSERT_EQ(read_svmem(0, 9, &value), 1);  // the second attempt is answered
        test::settle(bus_);
        const Lines rx = lines("rx");
        ASSERT_EQ(rx.size(), 2u);
        EXPECT_EQ(field(rx[0], "try"), "1");
        EXPECT_EQ(field(rx[0], "outcome"), c.outcome);
        EXPECT_EQ(field(rx[0], "reason"), c.reason);
        EXPECT_EQ(field(rx[0], "len"), c.length);
        EXPECT_EQ(field(rx[1], "try"), "2");
        EXPECT_EQ(field(rx[1], "outcome"), "answered");
        EXPECT_EQ(lines("tx").size(), 2u);
    }
}

TEST_F(TraceTest, FailedTransactionCountsItsAttempts) {
    // One retry makes two attempts in all, and the two silent answers injected below use up both.
    // With only one of them the retry would be answered and the read would succeed.
    bring_up_bus(LinkSettings().retries(1));
    test::settle(bus_);
    clear_trace();
    bus_.inject(0, Fault::silent, 2);
    int32_t value = 0;
    EXPECT_EQ(read_svmem(0, 9, &value), 0);
    test::settle(bus_);
    const Lines done = lines("transaction");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(field(done[0], "result"), "failed");
    EXPECT_EQ(field(done[0], "attempts"), "2");
}

// A cumulative command whose answer was lost goes out once, or, where the library knows the
// address of a write, again after the pointer was put back; its line says why it failed.
TEST_F(TraceTest, ACumulativeCommandThatFailedSaysItMayHaveBeenCarriedOut) {
    bring_up_bus(LinkSettings().retries(1));
    struct Case {
        const char* name;
        int32_t (*call)();
        // The commands expected on the line, in order and with repeats, since each sending leaves
        // a tx line of its own. The move by 10 shows as hexadecimal 0000000A after its letter.
        Lines commands;
        const char* resent;
    } cases[] = {
        {"incremental move", [] { return move_inc(0, 10); }, {"m0000000A00"}, "no"},
        {"raw write",
         [] {
             int32_t value = 0, error = 0;
             return memcmd_form0("W4", 0, 7, &value, &error);
         },
         {"W4000000070"},
         "no"},
        {"memory write",
         [] {
             // The address goes out first, as T4 with 0x300, and then the value 7, as W4. A retry
             // of W4 alone could write to the wrong place if the lost one had moved the pointer,
             // so the pair is repeated: two attempts make four commands.
             const int32_t value = 7;
             return write_svmem(0, 0x300, &value);
         },
         {"T4000003000", "W4000000070", "T4000003000", "W4000000070"},
         "(absent)"},
    };
    // Every "W4" goes unanswered, and so does every incremental move.
    bus_.set_responder(0, [](const std::string& command) -> std::optional<std::string> {
        // Leaves the command without an answer. T4 must not fall under this, or the memory write
        // would never get as far as its W4.
        if (command[0] == 'm' || command.rfind("W4", 0) == 0) return std::nullopt;
        return std::string();
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::settle(bus_);
        clear_trace();
        EXPECT_EQ(c.call(), 0);
        test::settle(bus_);
        Lines commands;
        for (const std::string& line : lines("tx")) {
            const std::string bytes = field(line, "bytes");
            // In "<STX>0W4000000070..." the first '>' ends the STX mark, the next character is the
            // axis digit and the one after it starts the command. Cutting at kCommandLength drops
            // the checksum and the ETX.
            commands.push_back(bytes.substr(bytes.find('>') + 2, kCommandLength));
        }
        EXPECT_EQ(commands, c.commands);
        const Lines done = lines("transaction");
        ASSERT_EQ(done.size(), 1u);
        // The memory write has no resent field because it was sent again; the other two were held
        // back after one sending although a retry was allowed.
        EXPECT_EQ(field(done[0], "resent"), c.resent);
        EXPECT_EQ(field(done[0], "note"), "cumulative: may have been carried out");
    }
}

TEST_F(TraceTest, InitNamesTheAxisThatDidNotAnswerAndTheStateChanges) {
    // The mask gives the bus a drive for axis 0 only, so axis 3 in the list below is the one that
    // stays silent.
    ASSERT_TRUE(bus_.start(0x0001));
    std::vector<int32_t> list = axis_list({0, 3});
    EXPECT_EQ(bring_up(bus_.path(), list, {}, 3000), 0);
    ASSERT_TRUE(test::wait_for_state(LINK_INIT_FAILED));
    Lines failed;
    for (const std::string& line : lines("init")) {
        if (field(line, "step") == "axis" && field(line, "result") == "failed")
            failed.push_back(line);
    }
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(field(failed[0], "axis"), "3");
    Lines states;
    for (const std::string& line : lines("link")) states.push_back(field(line, "name"));
    ASSERT_GE(states.size(), 3u);
    // Only the last two changes are compared, since others come before them. The size check above
    // keeps the index within the list.
    EXPECT_EQ(states[states.size() - 2], "initializing");
    EXPECT_EQ(states.back(), "init-failed");
}

TEST_F(TraceTest, PortErrorsCarryTheSystemsReason) {
    const std::string plain_file = dir_.write_file("not-a-tty", "x");
    // The two ports fail at different steps: the first does not exist and fails at the open, while
    // the plain file opens and is refused only when it proves not to be a terminal.
    struct Case {
        std::string port;
        const char* sio;
        const char* step;
        std::string reason;
    } cases[] = {
        {"/nonexistent/ttyUSB9", "-12", "open",
         "open /nonexistent/ttyUSB9: No such file or directory"},
        {plain_file, "-9", "settings", "isatty " + plain_file + ": Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        clear_trace();
        std::vector<int32_t> list = axis_list({0});
        EXPECT_EQ(bring_up(c.port, list, {}, 2000), 0);
        ASSERT_TRUE(test::wait_for_state(LINK_INIT_FAILED));
        // One line for each init that was tried.
        const Lines errors = lines("port-error");
        ASSERT_FALSE(errors.empty());
        for (const std::string& error : errors) {
            EXPECT_EQ(field(error, "sio"), c.sio);
            EXPECT_EQ(field(error, "step"), c.step);
            EXPECT_EQ(field(error, "reason"), c.reason);
        }
    }
}

TEST_F(TraceTest, LineLostAndFoundBehindASymlinkDropsAndComesBack) {
    ASSERT_TRUE(bus_.start(0x0001));
    // As a name from /dev/serial/by-id/ would: a link to the simulator's own link.
    const std::string stable = dir_.path() + "/usb-VELK_adapter-if00-port0";
    ASSERT_EQ(symlink(bus_.path().c_str(), stable.c_str()), 0);
    std::vector<int32_t> list = axis_list({0});
    ASSERT_EQ(bring_up(stable, list, LinkSettings().reset(1)), 1);

    bus_.unplug();
    int32_t value = 0;
    EXPECT_EQ(read_svmem(0, 9, &value), 0);
    ASSERT_TRUE(test::wait_for_state(LINK_WAIT_INIT));
    bool saw_failure = false;
    for (const std::string& line : lines()) {
        // The loss may show first on a read or on a write, depending on timing, so either is
        // accepted as long as it carries a reason.
        if ((is_event(line, "rx") && field(line, "outcome") == "read-failed") ||
            (is_event(line, "tx") && field(line, "outcome") == "write-failed")) {
            saw_failure = true;
            EXPECT_NE(field(line, "reason"), "(absent)") << line;
        }
    }
    EXPECT_TRUE(saw_failure);
    ASSERT_FALSE(lines("link").empty());

    // Gone for a while: every init fails at the open, with the system's reason, and nothing
    // piles up.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(bring_up(stable, list, LinkSettings().reset(1), 1000), 0);
        ASSERT_TRUE(test::wait_for_state(LINK_INIT_FAILED));
    }
    const Lines errors = lines("port-error");
    ASSERT_GE(errors.size(), 20u);
    // The symlink itself is still there but its target is gone, so the open reports a missing
    // file, under the name the caller gave and not the one it leads to.
    EXPECT_EQ(field(errors.back(), "reason"), "open " + stable + ": No such file or directory");

    ASSERT_TRUE(bus_.replug());
    ASSERT_EQ(bring_up(stable, list, LinkSettings().reset(1)), 1);
    EXPECT_EQ(read_svmem(0, 9, &value), 1);
}

TEST_F(TraceTest, Rs485RefusedByAPtyIsNamedAndTheLinkStillComesUp) {
    // Has to be set before the bring-up, which is when the port is opened and RS-485 is tried.
    setenv("VELKCOM_RS485", "1", 1);
    bring_up_bus();
    const Lines errors = lines("port-error");
    // The bring-up has already succeeded at this point, so this one line reports a refusal that
    // did not stop the init.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(field(errors[0], "step"), "rs485");
    EXPECT_EQ(field(errors[0], "reason"),
              "TIOCGRS485 " + bus_.path() + ": Inappropriate ioctl for device");
    // A pty has no low-latency flag either: skipped without a word.
    for (const std::string& line : lines("port")) {
        EXPECT_EQ(field(line, "low-latency"), "(absent)") << line;
    }
}

TEST_F(TraceTest, ConfigurationReadNamesTheFileTheValuesAndWhyDefaultsWereUsed) {
    ASSERT_TRUE(bus_.start(0x0001));
    test::TempDir config;
    // Each kind of outcome has its key: PORT is readable, BRSL holds something that is not a
    // number and falls back to its default, and NRT is left out.
    config.write_file("ZINTSIO.INI",
                      "[SYSTEM]\nPORT=" + bus_.path() + "\nBRSL=zz\nAXIS=00\nRS485=0\n");
    setenv("VELKCOM_CONFIG_DIR", config.path().c_str(), 1);
    for (int i = 0; i < 5; ++i) (void)init_velk();  // polled, as applications do
    const Lines read = lines("config");
    ASSERT_EQ(read.size(), 8u) << "one read's lines, not repeated while nothing changes";
    EXPECT_EQ(field(read[0], "file"), "ZINTSIO.INI");
    EXPECT_EQ(field(read[0], "found"), "yes");
    // Finds the line about one key. With no such line it returns an empty string, for which
    // field() gives "(absent)", so the expectation fails with a readable message.
    auto key = [&](const std::string& name) {
        for (const std::string& line : read) {
            if (field(line, "key") == name) return line;
        }
        return std::string();
    };
    EXPECT_EQ(field(key("PORT"), "from"), "file");
    EXPECT_EQ(field(key("BRSL"), "from"), "default");
    EXPECT_EQ(field(key("BRSL"), "why"), "unreadable");
    // The value traced is the one in use, the default, and not the "zz" that stood in the file.
    EXPECT_EQ(field(key("BRSL"), "value"), "20");
    EXPECT_EQ(field(key("NRT"), "why"), "key-missing");
    EXPECT_EQ(field(key("RS485"), "value"), "0");

    clear_trace();
    // A different directory counts as a change, so the configuration is traced again although the
    // earlier polls stayed quiet.
    setenv("VELKCOM_CONFIG_DIR", (config.path() + "/nowhere").c_str(), 1);
    (void)init_velk();
    const Lines missing = lines("config");
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(field(missing[0], "found"), "no");
    EXPECT_NE(field(missing[0], "reason").find(config.path() + "/nowhere/ZINTSIO.INI"),
              std::string::npos);
    EXPECT_NE(field(missing[0], "reason").find("No such file or directory"), std::string::npos);
    EXPECT_EQ(field(missing[1], "why"), "no-file");
}

TEST_F(TraceTest, ClaimFailureSaysWhy) {
    test::TempDir base;
    const std::string open_to_all = base.path() + "/shared";
    ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
    // A separate chmod is needed because the umask trims the mode given to mkdir: under 022, a
    // request for 0777 would give 0755, which is not open to all.
    ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
    // The directory named by VELKCOM_RUNTIME_DIR: a relative path, and one open to all.
    for (const std::string& runtime_dir : {std::string("relative/dir"), open_to_all}) {
        SCOPED_TRACE(runtime_dir);
        // SetUp has already claimed a channel in the usual directory. It is given up first, so
        // that the start below has to claim anew in the directory under test; the variable is set
        // only around that start.
        stop_channel();
        clear_trace();
        setenv("VELKCOM_RUNTIME_DIR", runtime_dir.c_str(), 1);
        start_channel();
        unsetenv("VELKCOM_RUNTIME_DIR");
        EXPECT_TRUE(no_channel());
        const Lines claims = lines("claim");
        ASSERT_EQ(claims.size(), 1u);
        EXPECT_EQ(field(claims[0], "result"), "failed");
        EXPECT_EQ(field(claims[0], "reason"), "the channel directory cannot be used");
        EXPECT_NE(field(claims[0], "detail").find(runtime_dir), std::string::npos) << claims[0];
        // What the trace said is kept beside the claim.
        const ClaimFailure& kept = last_claim_failure();
        // Every channel counts as unusable and none as taken, which tells a bad directory apart
        // from channels held by other processes.
        EXPECT_EQ(kept.unusable, kChannelCount);
        EXPECT_EQ(kept.taken, 0);
        EXPECT_EQ(kept.failure.problem, platform::NameProblem::directory);
        EXPECT_EQ(field(claims[0], "detail"), kept.detail);
    }
    // A claim that succeeds must wipe the record of the earlier failure, or a caller would go on
    // reading a stale reason.
    stop_channel();
    start_channel();
    EXPECT_FALSE(no_channel());
    EXPECT_EQ(last_claim_failure().unusable, 0);
    EXPECT_EQ(last_claim_failure().failure.problem, platform::NameProblem::none);
}

TEST_F(TraceTest, ClaimWithNoDescriptorsLeftSaysSo) {
    stop_channel();
    clear_trace();
    // In a child of its own: the limit must not reach the rest of the tests.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new descriptor takes the lowest free number: below it nothing is free.
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &limit);
        start_channel();
        const ClaimFailure& failure = last_claim_failure();
        const bool kept = failure.unusable == kChannelCount &&
                          failure.failure.problem != platform::NameProblem::none;
        // Expectations that fail in the child would not reach the parent's results, so the verdict
        // travels as the exit status. _exit leaves without running destructors or exit handlers,
        // which belong to the parent.
        _exit(no_channel() == 1 && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Lines claims = lines("claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_NE(claims[0].find("Too many open files"), std::string::npos) << claims[0];
    // The parent gave up its channel before the fork; starting it again restores what SetUp had
    // prepared.
    start_channel();
}

// A device that is always full keeps the trace on, dropping and counting, and says so once.
TEST(TraceSink, AlwaysFullTargetDropsLinesAndSaysSoOnce) {
    // Opening /dev/full works, but each write to it fails with "No space left on device", so the
    // sink turns on and then loses every line.
    setenv("VELKCOM_TRACE", "/dev/full", 1);
    platform::trace_sink_reset();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(platform::trace_sink_on());
    const char line[] = "velkcom t=1 test\n";
    // The size less one leaves out the terminating null, which is not part of the line.
    platform::trace_sink_write(line, sizeof line - 1);
    platform::trace_sink_write(line, sizeof line - 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(platform::trace_sink_on());
    // Both lines are counted as lost, while the captured text below holds the message once: the
    // second loss adds to the count and prints nothing.
    EXPECT_EQ(platform::trace_detail::g_sink.lost.load(), 2u);
    EXPECT_EQ(said,
              "velkcom: trace to /dev/full: No space left on device; lines that cannot be written "
              "at once are dropped and counted; the next line written says how many\n");
    unsetenv("VELKCOM_TRACE");
    platform::trace_sink_reset();
}

TEST(TraceSink, OffWithoutTheVariable) {
    unsetenv("VELKCOM_TRACE");
    // Without the reset, a sink turned on by an earlier test in the same process could still be
    // on.
    platform::trace_sink_reset();
    EXPECT_FALSE(platform::trace_sink_on());
}

}  // namespace
}  // namespace velk
