// The library's answer when a system call of the platform layer fails: each kind of call is
// made to fail with a real error number, and the answer must be a clean refusal that keeps the
// error for the diagnostics, holds nothing, and gives way to a working channel against the
// simulator on a pty once the fault is lifted.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "channel/channel_lifecycle.h"
#include "channel/channel_names.h"
#include "failing_system_call.h"
#include "platform/lock_directory.h"
#include "platform/named_objects.h"
#include "platform/profile.h"
#include "platform/serial_port.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"
#include "platform/trace_sink.h"
#include "serial/frame.h"
#include "support/child_process.h"
#include "support/sim_link.h"
#include "support/test_env.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk {
namespace {

using platform::NameProblem;
using test::FailingSystemCall;
using test::SysCall;
using test::SysFault;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;

// Names that start with a dot are skipped, which leaves out "." and "..". A directory that cannot
// be opened counts as 0.
size_t entries_in(const char* directory) {
    size_t count = 0;
    DIR* dir = opendir(directory);
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// What the process holds that a failure could leak: descriptors, threads, names.
struct Held {
    size_t descriptors;
    size_t threads;
    int names;
    // Lets a whole snapshot be compared with the one from SetUp in a single EXPECT_EQ.
    bool operator==(const Held& other) const {
        return descriptors == other.descriptors && threads == other.threads && names == other.names;
    }
};

// GoogleTest prints a failed comparison through this, so a leak reads as counts of descriptors,
// threads and names instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Held& held) {
    return out << held.descriptors << " descriptors, " << held.threads << " threads, " << held.names
               << " channel names";
}

// Goes through the names of all kChannelCount rows, not just the claimed one, so a name left over
// from a row that was tried and passed over is counted too.
int channel_names_held() {
    int held = 0;
    for (int row = 0; row < kChannelCount; ++row) {
        for (const char* name : channel_names(row).names) held += platform::name_held_here(name);
    }
    return held;
}

Held held_now() {
    // Less the descriptor that reads /proc/self/fd.
    return Held{entries_in("/proc/self/fd") - 1, entries_in("/proc/self/task"),
                channel_names_held()};
}

// Polls about once a millisecond until the condition holds or the time is up, then asks once more
// and returns that last answer. The condition therefore runs at least twice even when it holds at
// once, so one with side effects must bear being repeated.
template <typename Condition>
bool eventually(Condition condition, int timeout_ms = 3000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition() && Clock::now() < deadline) usleep(1000);
    return condition();
}

// The tests use this name to tell who has a row: held here, or in use by another process.
const char* client_exist(int row) {
    return channel_names(row).names[kClientExist];
}

// ---- starting a channel ---------------------------------------------------------------------

enum class Outcome {
    no_channel,  // refused: nothing claimed, every call fails
    next_row,    // the failing row is passed over and row 1 claimed
    waits,       // claimed, but the link waits until the fault is lifted
    works,       // the channel works without what failed
};

struct StartCase {
    const char* label;
    SysFault fault;
    Outcome outcome;
    NameProblem problem;  // kept by the named objects; none: not looked at
    const char* detail;   // in the named objects' detail; nullptr: not looked at
};

// Makes GoogleTest show the row's label as the parameter instead of a dump of its bytes.
std::ostream& operator<<(std::ostream& out, const StartCase& c) {
    return out << c.label;
}

// What fails decides the outcome. A fault on "VELK_SIO_ClientExist" hits the name in all rows, so
// no channel is left, while "VELK_SIO_ClientExist0" spoils row 0 and row 1 is claimed. The
// server's name is needed after the claim, so its failure makes the link wait; the stop pipe and
// the moving of descriptors can be done without.
const StartCase kStartCases[] = {
    {"LockDirectoryCannotBeMade",
     {SysCall::mkdirat, EACCES, "ns-"},
     Outcome::no_channel,
     NameProblem::directory,
     "cannot be created (Permission denied)"},
    {"LockDirectoryCannotBeOpened",
     {SysCall::openat, EMFILE, "ns-"},
     Outcome::no_channel,
     NameProblem::directory,
     "cannot be opened (Too many open files)"},
    {"LockDirectoryOnAFullFileSystem",
     {SysCall::mkdirat, ENOSPC, "ns-"},
     Outcome::no_channel,
     NameProblem::directory,
     "cannot be created: its file system has no space left; make room there, or set "
     "VELKCOM_RUNTIME_DIR to a directory on another file system"},
    {"LockFilesCannotBeCreated",
     {SysCall::openat, EMFILE, "VELK_SIO_ClientExist"},
     Outcome::no_channel,
     NameProblem::name_file,
     "cannot hold a channel's lock file (Too many open files)"},
    {"LockFilesOnAFullFileSystem",
     {SysCall::openat, ENOSPC, "VELK_SIO_ClientExist"},
     Outcome::no_channel,
     NameProblem::name_file,
     "cannot hold a channel's lock file: its file system has no space left; make room there"},
    {"LockFilesBeyondTheQuota",
     {SysCall::openat, EDQUOT, "VELK_SIO_ClientExist"},
     Outcome::no_channel,
     NameProblem::name_file,
     "cannot hold a channel's lock file: the user's quota on its file system is used up"},
    {"OneLockFileCannotBeCreated",
     {SysCall::openat, ENOSPC, "VELK_SIO_ClientExist0", -1, 1},
     Outcome::next_row,
     NameProblem::name_file,
     nullptr},
    {"LocksCannotBeTaken",
     {SysCall::lock_file, ENOLCK},
     Outcome::no_channel,
     NameProblem::name_lock,
     nullptr},
    {"EventCannotBeMade",
     {SysCall::openat, EMFILE, "VELK_SIO_InitEvent"},
     Outcome::no_channel,
     NameProblem::name_file,
     nullptr},
    {"MutexCannotBeMade",
     {SysCall::openat, EMFILE, "VELK_SIO_Resaurce"},
     Outcome::no_channel,
     NameProblem::name_file,
     nullptr},
    {"ServerNameCannotBeMade",
     {SysCall::openat, EMFILE, "VELK_SIO_ServerExist"},
     Outcome::waits,
     NameProblem::name_file,
     nullptr},
    {"ThreadCannotStart",
     {SysCall::pthread_create, EAGAIN},
     Outcome::no_channel,
     NameProblem::none,
     nullptr},
    {"StopPipeCannotBeMade", {SysCall::pipe2, EMFILE}, Outcome::works, NameProblem::none, nullptr},
    {"DescriptorsCannotBeMovedUp",
     {SysCall::dup_above, EMFILE},
     Outcome::works,
     NameProblem::none,
     nullptr},
};

// Gives each case a running simulator, no stop pipe and a count of what the process held before
// the start, which the test compares with the count after the close.
class ChannelStart : public ::testing::TestWithParam<StartCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.start(0x0001));
        // The stop signal's pipe is made on first use and kept until unload: without it, a
        // start has to make one.
        platform::stop_signal_close();
        // Counted last, so the simulator's own descriptors and threads are part of the baseline
        // and do not look like a leak later.
        before_ = held_now();
    }
    // Runs even when an ASSERT has ended the test early, so the next case does not inherit a
    // channel or a stop pipe.
    void TearDown() override {
        stop_channel();
        platform::stop_signal_close();
    }

    // Makes a single call and hands back its raw result, so that a refusal can be checked as such.
    int32_t init_once() {
        std::vector<int32_t> axes = test::axis_list({0});
        return init_velk_config(bus_.path().c_str(), 20, 2, 0, 0, axes.data());
    }

    // The link as a program sees it: brought up against the simulator, answering a command.
    void link_comes_up() {
        // Three things must agree: the initialisation succeeds, the state says ready, and axis 0
        // answers a status query.
        std::vector<int32_t> axes = test::axis_list({0});
        EXPECT_EQ(test::bring_up(bus_.path(), axes), 1);
        EXPECT_EQ(get_velk_state(), LINK_READY);
        EXPECT_EQ(test::query_status(0), 1);
    }

    sim::Bus bus_;
    Held before_{};
};

// The argument is worked out before the body runs, so an initialisation has already been tried
// when these checks begin. They thus also prove that the attempt did not claim a row or take a
// name after the refused start.
void expect_refused(int32_t init_result) {
    EXPECT_TRUE(no_channel());
    EXPECT_EQ(claimed_row(), -1);
    EXPECT_FALSE(channel_held()) << "a refused start holds neither a claim nor a thread";
    EXPECT_EQ(channel_names_held(), 0);
    EXPECT_EQ(init_result, 0);
    EXPECT_EQ(get_velk_state(), 0);
    EXPECT_EQ(test::query_status(0), 0);
}

// Each case goes the same way: start under the fault, check the outcome and the reason kept, lift
// the fault, bring the link up, close, and count what is held. The order matters, as the later
// steps rely on the state the earlier ones leave.
TEST_P(ChannelStart, FailsCleanlyAndWorksOnceTheFaultIsLifted) {
    const StartCase& c = GetParam();
    // In place before start_channel, so the first attempt meets it. The object lives to the end of
    // the test, which is why the fault has to be ended by lift() and not by leaving a scope.
    FailingSystemCall failing(c.fault);
    const auto starting = Clock::now();
    start_channel();
    EXPECT_LT(Clock::now() - starting, std::chrono::seconds(5)) << "a failure is told at once";
    switch (c.outcome) {
        case Outcome::no_channel:
            expect_refused(init_once());
            break;
        case Outcome::next_row:
            // Row 0 must be given up completely: its first name may not stay held here, or no
            // other process could claim that row.
            EXPECT_EQ(claimed_row(), 1);
            EXPECT_FALSE(platform::name_held_here(client_exist(0)));
            break;
        case Outcome::waits:
            EXPECT_EQ(claimed_row(), 0);
            // The failing call is made on the server thread, some time after start_channel has
            // returned, so it is waited for before the state is judged.
            EXPECT_TRUE(eventually([&] { return failing.failures() > 0; }));
            EXPECT_EQ(init_once(), 0);
            EXPECT_EQ(get_velk_state(), 0) << "not bound while the server has no handles";
            break;
        case Outcome::works:
            link_comes_up();
            break;
    }
    // Without this check the cases that expect a working channel would pass even if nothing had
    // failed at all.
    EXPECT_GT(failing.failures(), 0) << "the fault was never met";
    if (c.problem != NameProblem::none) {
        const platform::NameFailure failure = platform::last_name_failure();
        EXPECT_EQ(failure.problem, c.problem) << platform::name_problem_text(failure.problem);
        // For the directory cases the injected number is not compared here; their rows all carry a
        // detail text, which is checked below.
        if (c.problem != NameProblem::directory) {
            EXPECT_EQ(failure.error, c.fault.error);
        }
        if (c.outcome == Outcome::no_channel) {
            // The claim keeps the reason beside its state, for the trace and the tools.
            EXPECT_EQ(last_claim_failure().failure.problem, c.problem);
            EXPECT_EQ(last_claim_failure().failure.error, failure.error);
        }
    }
    if (c.detail != nullptr) {
        char detail[512];
        platform::name_failure_detail(detail, sizeof detail);
        EXPECT_THAT(detail, HasSubstr(c.detail));
    }

    // The reason and its detail have been read by now, while they still belong to the failed
    // start; the steps from here on run with working system calls.
    failing.lift();
    if (c.outcome == Outcome::no_channel || c.outcome == Outcome::next_row) {
        // What the failure did not take is free for another process.
        test::ChildProcess other(test::executable_dir() + "/velk_claim_child");
        // Waiting for "ready" makes sure the child has made its claim before the names are looked
        // at.
        ASSERT_EQ(other.read_line(), "ready");
        // In use but not held here can only mean that the child has row 0, so the failed start
        // left it free.
        EXPECT_TRUE(platform::name_in_use(client_exist(0)));
        EXPECT_FALSE(platform::name_held_here(client_exist(0)));
        // The child has to let go of row 0 first, because reopen_velk below is expected to claim
        // that same row.
        EXPECT_EQ(other.ask("close"), "1");
    }
    // A waiting channel keeps its claim and recovers without being reopened. The refused and
    // next_row cases need reopen_velk, which for next_row also moves the channel from row 1 back
    // to row 0.
    if (c.outcome == Outcome::waits) {
        link_comes_up();  // the server thread takes its handles at its next try
        EXPECT_EQ(claimed_row(), 0);
    } else if (c.outcome != Outcome::works) {
        EXPECT_EQ(reopen_velk(), 1);
        EXPECT_EQ(claimed_row(), 0);
        link_comes_up();
    }
    const auto closing = Clock::now();
    EXPECT_EQ(close_velk(), 1);
    EXPECT_LT(Clock::now() - closing, std::chrono::seconds(3)) << "close waits a bounded time";
    // The baseline was taken without the stop pipe, so the pipe made since then must go before the
    // counts are compared.
    platform::stop_signal_close();
    EXPECT_EQ(held_now(), before_) << "nothing of the failed start is left behind";
}

INSTANTIATE_TEST_SUITE_P(EachKindOfCall, ChannelStart, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             // The label becomes part of the test's name, so it must be unique
                             // within the table and hold nothing but letters, digits and
                             // underscores.
                             return std::string(info.param.label);
                         });

// ---- bringing the link up -------------------------------------------------------------------

struct InitCase {
    // This one also ends up in the test's name.
    const char* label;
    SysCall call;
    int error;
    int32_t sio_error;  // what get_sio_error tells
};

std::ostream& operator<<(std::ostream& out, const InitCase& c) {
    return out << c.label;
}

// The two flock rows differ in the error number alone: EWOULDBLOCK means that someone else has the
// port and is told as busy, while ENOLCK means that locking itself failed and is told as a port
// that could not be opened.
const InitCase kInitCases[] = {
    {"PortCannotBeOpened", SysCall::open, EACCES, SIO_ERR_PORT_OPEN},
    {"PortIsLockedByAnother", SysCall::flock, EWOULDBLOCK, SIO_ERR_PORT_BUSY},
    {"PortCannotBeLocked", SysCall::flock, ENOLCK, SIO_ERR_PORT_OPEN},
    {"PortIsNoTerminal", SysCall::isatty, ENOTTY, SIO_ERR_PORT_STATE},
};

class LinkInit : public ::testing::TestWithParam<InitCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.start(0x0001));
        platform::stop_signal_close();
        // As in ChannelStart, the simulator is already running and the stop pipe is closed when
        // the baseline is counted.
        before_ = held_now();
    }
    void TearDown() override {
        stop_channel();
        platform::stop_signal_close();
    }
    sim::Bus bus_;
    Held before_{};
};

TEST_P(LinkInit, APortCallThatFailsEndsTheInitialisationWithItsErrorAndALaterOneWorks) {
    const InitCase& c = GetParam();
    const std::string port = bus_.path();
    // The part after the last slash: /dev/pts/4 would give "4". It narrows the open fault to the
    // port, so that opening other files still works.
    const std::string port_name = port.substr(port.rfind('/') + 1);
    // The channel is started and row 0 claimed before the fault goes in, so what fails afterwards
    // is the work on the port and not the claim.
    start_channel();
    ASSERT_EQ(claimed_row(), 0);
    std::vector<int32_t> axes = test::axis_list({0});
    {
        // The fault lasts as long as this block. port_name is declared outside it, so the pointer
        // passed here stays valid throughout.
        FailingSystemCall failing(
            {c.call, c.error, c.call == SysCall::open ? port_name.c_str() : nullptr});
        EXPECT_TRUE(eventually(
            [&] {
                // The initialisation is asked for again at each poll and must return 0 every time,
                // until the state settles on LINK_INIT_FAILED.
                EXPECT_EQ(init_velk_config(port.c_str(), 20, 2, 0, 0, axes.data()), 0);
                return get_velk_state() == LINK_INIT_FAILED;
            },
            5000));
        // Read before the next initialisation, while the error still tells of the failed one.
        EXPECT_EQ(get_sio_error(), c.sio_error);
        EXPECT_GT(failing.failures(), 0);
    }
    EXPECT_EQ(test::bring_up(port, axes), 1) << "the next initialisation opens the port";
    EXPECT_EQ(test::query_status(0), 1);
    EXPECT_EQ(close_velk(), 1);
    platform::stop_signal_close();
    EXPECT_EQ(held_now(), before_);
}

INSTANTIATE_TEST_SUITE_P(EachKindOfCall, LinkInit, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(ThreadStart, AFailedStartReportsTheSystemsErrorAndRunsNothing) {
    FailingSystemCall failing({SysCall::pthread_create, EAGAIN});
    // running starts as true on purpose: the check that it is false afterwards then shows that
    // thread_start cleared it.
    platform::ThreadHandle thread = {0, true};
    // pthread_create returns its error and does not set errno, so the EAGAIN expected below has to
    // be put there by thread_start. Clearing errno first rules out a value left from before.
    errno = 0;
    EXPECT_FALSE(platform::thread_start([] {}, &thread));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(thread.running);
    platform::thread_join(&thread);  // nothing to wait for
}

// ---- the serial port keeps the system's error ----------------------------------------------

struct PortCase {
    const char* label;
    SysFault fault;
    const char* call;  // what last_error names
};

std::ostream& operator<<(std::ostream& out, const PortCase& c) {
    return out << c.label;
}

// The first two rows fail while the port is being opened, the others on a port that is already
// open; the test below takes a different path for each group.
const PortCase kPortCases[] = {
    {"OpenRefused", {SysCall::open, EACCES}, "open"},
    {"LockRefused", {SysCall::flock, ENOLCK}, "flock"},
    {"PollFails", {SysCall::poll, ENOMEM}, "poll"},
    {"ReadFails", {SysCall::read, EIO}, "read"},
    {"WriteFails", {SysCall::write, EIO}, "write"},
    {"FlushFails", {SysCall::tcflush, EIO}, "tcflush"},
};

// These cases work on serial_ops directly, with the simulator but without starting a channel.
class PortFailure : public ::testing::TestWithParam<PortCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.start(0x0001));
        platform::stop_signal_clear();  // a stop fired earlier would end every transfer at once
    }
    sim::Bus bus_;
};

// Runs the one operation that meets the fault, on a port opened before it is in place.
bool run_port_operation(SysCall call, platform::PortHandle port) {
    const platform::SerialOps& ops = platform::serial_ops();
    uint32_t done = 0;
    char byte = 0;
    // A poll fault is also met through ops.read. Open and flock have no branch here because the
    // test makes those calls itself.
    switch (call) {
        case SysCall::poll:
        case SysCall::read:
            return ops.read(port, &byte, 1, &done);
        case SysCall::write:
            return ops.write(port, "n", 1, &done);
        case SysCall::tcflush:
            return ops.purge(port, platform::kPurgeRxClear | platform::kPurgeTxClear);
        default:
            // The caller expects false, so an unlisted call would look like a proper failure; its
            // check that failures() is above 0 is what exposes such a row.
            return false;
    }
}

TEST_P(PortFailure, TheFailedCallAndItsErrorAreKept) {
    const PortCase& c = GetParam();
    const platform::SerialOps& ops = platform::serial_ops();
    const std::string path = bus_.path();
    // A fault in open or flock must be in place before the port is opened, the others after it.
    const bool at_open = c.fault.call == SysCall::open || c.fault.call == SysCall::flock;
    platform::PortHandle port = platform::kInvalidPort;
    const platform::PortTimeouts timeouts = {0, 0, 200, 0, 200};
    if (!at_open) {
        ASSERT_EQ(ops.open(path.c_str(), &port), platform::OpenResult::opened);
        ASSERT_TRUE(ops.set_timeouts(port, &timeouts));
    }
    // A read meets the fault in its transfer only when there is something to read: an answer.
    if (c.fault.call == SysCall::read) {
        uint8_t request[frame::kFrameSize];
        ASSERT_TRUE(frame::build_request(request, 0, "n0000000000"));
        uint32_t done = 0;
        ASSERT_TRUE(ops.write(port, request, sizeof request, &done));
        // The answer must have been sent before the fault is set up, so that the read finds data
        // waiting.
        ASSERT_TRUE(eventually([&] { return !bus_.answers().empty(); }));
    }
    {
        FailingSystemCall failing(c.fault);
        if (at_open) {
            EXPECT_EQ(ops.open(path.c_str(), &port), platform::OpenResult::failed);
            // A failed open must leave the caller with no handle that could be used or closed by
            // mistake.
            EXPECT_EQ(port, platform::kInvalidPort);
        } else {
            EXPECT_FALSE(run_port_operation(c.fault.call, port));
        }
        EXPECT_GT(failing.failures(), 0);
    }
    // Asked after the fault has been lifted and before the next port operation, so the record has
    // to outlast the failure it describes.
    const platform::PortError error = ops.last_error();
    ASSERT_NE(error.call, nullptr);
    EXPECT_STREQ(error.call, c.call);
    EXPECT_EQ(error.error, c.fault.error);
    // Nothing is held by a failed open, and an open port still works once the fault is gone.
    if (at_open) {
        // Opening again gives these rows a real port too, so the write and the close below are the
        // same for every row.
        ASSERT_EQ(ops.open(path.c_str(), &port), platform::OpenResult::opened);
    }
    uint32_t done = 0;
    EXPECT_TRUE(ops.write(port, "n", 1, &done));
    EXPECT_EQ(done, 1u);
    EXPECT_TRUE(ops.close(port));
}

INSTANTIATE_TEST_SUITE_P(EachKindOfCall, PortFailure, ::testing::ValuesIn(kPortCases),
                         [](const ::testing::TestParamInfo<PortCase>& info) {
                             return std::string(info.param.label);
                         });

// ---- the profile file ---------------------------------------------------------------------

class ProfileRead : public ::testing::Test {
protected:
    // The file says /dev/ttyS7 while port_read passes COM1 as the default, so the value returned
    // tells which of the two was used.
    void SetUp() override {
        dir_.write_file("ZINTSIO.INI", "[SYSTEM]\nPORT=/dev/ttyS7\n");
        setenv("VELKCOM_CONFIG_DIR", dir_.path().c_str(), 1);
    }
    // The environment belongs to the whole process, so a later test would otherwise look for its
    // profile in this directory.
    void TearDown() override { unsetenv("VELKCOM_CONFIG_DIR"); }

    std::string port_read() {
        char port[64];
        platform::profile_string("SYSTEM", "PORT", "COM1", port, sizeof port, "ZINTSIO.INI");
        return port;
    }
    std::string note() {
        char text[512];
        platform::last_config_note(text, sizeof text);
        return text;
    }

    test::TempDir dir_;
};

TEST_F(ProfileRead, AFileThatCannotBeReadGivesTheDefaultsAndSaysWhy) {
    const struct {
        SysFault fault;
        const char* note;
    } cases[] = {
        {{SysCall::open, EACCES, "ZINTSIO.INI"}, "cannot be opened (Permission denied)"},
        {{SysCall::read, EIO}, "read failed (Input/output error)"},
    };
    // Each row ends with a good read that empties the note, so the next row starts without an old
    // reason.
    for (const auto& c : cases) {
        {
            FailingSystemCall failing(c.fault);
            EXPECT_EQ(port_read(), "COM1");
            EXPECT_GT(failing.failures(), 0);
        }
        // The note has to be read here, since the successful read two lines further on clears it.
        EXPECT_THAT(note(), HasSubstr(c.note));
        EXPECT_THAT(note(), HasSubstr("defaults used"));
        EXPECT_EQ(port_read(), "/dev/ttyS7") << "read again once the fault is gone";
        EXPECT_EQ(note(), "");
    }
}

// ---- the trace sink ------------------------------------------------------------------------

// Standard error into a file for the length of a scope.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& path) : path_(path) {
        // A duplicate keeps the real standard error reachable once descriptor 2 points at the
        // file.
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 now refers to the file by itself, so the first descriptor is no longer
        // needed.
        close(fd);
    }
    ~CapturedStderr() { restore(); }
    // Puts standard error back and returns what was captured. Setting saved_ to -1 makes a second
    // call harmless, which is needed because the destructor calls it again after the test has.
    std::string restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        return test::read_text(path_);
    }

private:
    std::string path_;
    int saved_ = -1;
};

// A file that cannot be opened, or whose writes fail for good, turns the trace off; one that is
// only full keeps it on and counts what it could not take. Either way stderr hears of it once.
TEST(TraceSink, AFileThatCannotBeOpenedOrWrittenSaysSoOnceAndAFullOneCountsItsLosses) {
    test::TempDir dir;
    const std::string trace = dir.path() + "/trace.log";
    // Set before the first trace_sink_reset in the loop, so that the sink finds this path when it
    // opens its file.
    setenv("VELKCOM_TRACE", trace.c_str(), 1);
    const struct {
        SysCall call;
        int error;
        const char* message;
        bool stays_on;
    } cases[] = {
        // Only the trace file fails: standard error must still take the message.
        {SysCall::open, EACCES, "velkcom: trace file %s: Permission denied; trace off\n", false},
        {SysCall::write, EIO, "velkcom: trace write to %s: Input/output error; trace off\n", false},
        {SysCall::write, ENOSPC,
         "velkcom: trace to %s: No space left on device; lines that cannot be written at once "
         "are dropped and counted; the next line written says how many\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Empties the trace, because the full-disk row compares the whole text of the file and not
        // a part of it.
        std::ofstream(trace, std::ios::trunc).close();
        platform::trace_sink_reset();
        // For the write rows the sink has to be open before the fault is built, as its descriptor
        // is what the fault is aimed at. The open row leaves the file closed, so that the opening
        // itself fails.
        if (c.call == SysCall::write) {
            ASSERT_TRUE(platform::trace_sink_on());
        }
        const SysFault fault =
            c.call == SysCall::open
                ? SysFault{c.call, c.error, "trace.log"}
                : SysFault{c.call, c.error, nullptr, platform::trace_detail::g_sink.fd.load()};
        // Declared outside the block of the fault, so standard error is redirected by working
        // calls and stays captured until the fault is gone.
        CapturedStderr captured(dir.path() + "/stderr.txt");
        {
            FailingSystemCall failing(fault);
            // With EIO the first line turns the trace off and the second must add no further
            // message. With ENOSPC both lines are dropped, which gives the lost=2 expected below.
            if (platform::trace_sink_on()) {
                platform::trace_sink_write("first\n", 6);
                platform::trace_sink_write("second\n", 7);
            }
            EXPECT_GT(failing.failures(), 0);
            EXPECT_EQ(platform::trace_sink_on(), c.stays_on);
        }
        char expected[512];
        snprintf(expected, sizeof expected, c.message, trace.c_str());
        // The whole captured text must equal one message, so a second report or a stray line fails
        // the check.
        EXPECT_EQ(captured.restore(), expected) << "said once";
        if (c.stays_on) {
            // The disk has room again: this write puts out the count of lost lines first and then
            // its own line.
            platform::trace_sink_write("after\n", 6);
            EXPECT_THAT(test::read_text(trace),
                        MatchesRegex("velkcom t=[0-9]+ trace lost=2\nafter\n"))
                << "the first line that gets through tells what was lost";
        }

        platform::trace_sink_reset();
        ASSERT_TRUE(platform::trace_sink_on()) << "a reset opens the file again";
        platform::trace_sink_write("after\n", 6);
        EXPECT_THAT(test::read_text(trace), HasSubstr("after\n"));
    }
    // The variable goes before the reset, so a sink opened after this test does not find the path
    // again.
    unsetenv("VELKCOM_TRACE");
    platform::trace_sink_reset();
}

}  // namespace
}  // namespace velk
