// A trace can never hurt the application: real processes that load the library with
// VELKCOM_TRACE pointed at a reader that goes away, a reader that stalls, a FIFO that nobody
// reads and a file system that fills up, driving simulated drives on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/trace_sink.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "velksim/bus.h"

namespace velk {
namespace {

using test::ChildProcess;
using test::read_text;
using test::TempDir;

std::string child_path() {
    return test::executable_dir() + "/velk_claim_child";
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A pipe whose write end becomes the child's stderr. Neither end is close-on-exec, so that the
// shell in between can hand the write end on; the child closes the read end.
struct StderrPipe {
    int read_end = -1;
    int write_end = -1;
    StderrPipe() {
        int ends[2];
        if (pipe(ends) == 0) {
            read_end = ends[0];
            write_end = ends[1];
        }
    }
    ~StderrPipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
    // The child's command line: the helper with stderr on the pipe and the read end closed.
    std::vector<std::string> shell_args() const {
        return {
            "-c",
            "exec \"$0\" 2>&" + std::to_string(write_end) + " " + std::to_string(read_end) + "<&-",
            child_path()};
    }
    // What the pipe holds now, without waiting.
    std::string drain() {
        std::string text;
        const int flags = fcntl(read_end, F_GETFL);
        fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
        char chunk[65536];
        for (ssize_t n; (n = read(read_end, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<size_t>(n));
        }
        fcntl(read_end, F_SETFL, flags);
        return text;
    }
};

// "ok slowest_ms" from the helper's statuses and timed-close.
struct Timed {
    int ok = -1;
    double ms = -1;
};
Timed timed(const std::string& answer) {
    Timed t;
    std::sscanf(answer.c_str(), "%d %lf", &t.ok, &t.ms);
    return t;
}

// Far beyond a status query's normal few milliseconds, and below the caller's 300 ms wait.
constexpr double kGenerousCallMs = 250;
// close_velk on an idle link takes about a millisecond.
constexpr double kGenerousCloseMs = 1000;

class TraceTarget : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus_.start(0x0001)); }
    void TearDown() override { bus_.stop(); }
    std::string port() const { return bus_.path(); }
    sim::Bus bus_;
};

TEST_F(TraceTarget, AReaderThatGoesAwayLeavesTheApplicationRunning) {
    // As `VELKCOM_TRACE=stderr app 2>&1 | head -1`: the reader takes a line and is gone.
    StderrPipe err;
    ChildProcess child("/bin/sh", err.shell_args(), {"VELKCOM_TRACE=stderr"});
    err.close_write();
    ASSERT_EQ(child.read_line(), "ready");
    char first[64];
    ASSERT_GT(read(err.read_end, first, sizeof first), 0) << "the claim is traced at load";
    err.close_read();

    EXPECT_EQ(child.ask("up " + port(), 15000), "1");
    EXPECT_EQ(timed(child.ask("statuses 20")).ok, 20);
    EXPECT_EQ(timed(child.ask("timed-close")).ok, 1);
    child.send("exit");
    EXPECT_EQ(child.wait_exit(), 0) << "no SIGPIPE: 141 is the shell's word for it";
}

TEST_F(TraceTarget, AStalledReaderCostsTheCallsNothingAndIsToldWhatItMissed) {
    StderrPipe err;
    // The smallest pipe the system makes, so that the trace of one link-up fills it.
    fcntl(err.write_end, F_SETPIPE_SZ, 4096);
    ChildProcess child("/bin/sh", err.shell_args(), {"VELKCOM_TRACE=stderr"});
    err.close_write();
    ASSERT_EQ(child.read_line(), "ready");

    ASSERT_EQ(child.ask("up " + port(), 15000), "1");
    Timed calls = timed(child.ask("statuses 40"));
    EXPECT_EQ(calls.ok, 40) << "no call waits for the trace";
    EXPECT_LT(calls.ms, kGenerousCallMs);

    // The reader wakes: the first line it gets after the gap says how many it missed.
    const std::string before = err.drain();
    EXPECT_EQ(before.back(), '\n') << "the pipe holds whole lines only";
    EXPECT_EQ(timed(child.ask("statuses 1")).ok, 1);
    const std::vector<std::string> after = split_lines(err.drain());
    ASSERT_FALSE(after.empty());
    unsigned long lost = 0;
    EXPECT_EQ(std::sscanf(after[0].c_str(), "velkcom t=%*u trace lost=%lu", &lost), 1) << after[0];
    EXPECT_GT(lost, 0u);

    // Stalled again, and the channel closes at once.
    EXPECT_EQ(timed(child.ask("statuses 40")).ok, 40);
    Timed closed = timed(child.ask("timed-close"));
    EXPECT_EQ(closed.ok, 1);
    EXPECT_LT(closed.ms, kGenerousCloseMs);
    child.send("exit");
    EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(TraceTarget, AFifoWithoutAReaderAtLoadIsRefusedAtOnceWithOneLine) {
    TempDir dir;
    const std::string fifo = dir.path() + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string err = dir.path() + "/stderr";
    ChildProcess child("/bin/sh", test::stderr_to_file(child_path(), err),
                       {"VELKCOM_TRACE=" + fifo});
    ASSERT_EQ(child.read_line(), "ready") << "the load handler does not wait for a reader";
    EXPECT_EQ(child.ask("up " + port(), 15000), "1");
    child.send("exit");
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(read_text(err), "velkcom: trace FIFO " + fifo + "; it has no reader; trace off\n");
}

TEST_F(TraceTarget, AFullFileSystemKeepsWholeLinesAndTheCountOfThoseLost) {
    TempDir dir;
    const std::string mnt = dir.path() + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // One page: the trace of one link-up fills it.
    test::PrivateTmpfs small(mnt, "size=4k,mode=0700");
    if (small.why_not() != nullptr) GTEST_SKIP() << small.why_not();
    const std::string trace = mnt + "/trace.log";
    const std::string err = dir.path() + "/stderr";
    ChildProcess child("/bin/sh", test::stderr_to_file(child_path(), err),
                       {"VELKCOM_TRACE=" + trace});
    ASSERT_EQ(child.read_line(), "ready");
    ASSERT_EQ(child.ask("up " + port(), 15000), "1");
    EXPECT_EQ(timed(child.ask("statuses 40")).ok, 40);

    const std::string full = read_text(trace);
    EXPECT_GT(full.size(), 3000u) << "the file system filled up";
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(full.back(), '\n') << "no line cut short at the end";
    for (const std::string& line : split_lines(full)) {
        EXPECT_EQ(line.rfind("velkcom t=", 0), 0u) << "a whole line: " << line;
    }
    EXPECT_NE(read_text(err).find("No space left on device"), std::string::npos) << "said once";

    // Room again: the next line that gets in says how many did not.
    ASSERT_EQ(truncate(trace.c_str(), 0), 0);
    EXPECT_EQ(timed(child.ask("statuses 1")).ok, 1);
    const std::vector<std::string> after = split_lines(read_text(trace));
    ASSERT_FALSE(after.empty());
    unsigned long lost = 0;
    EXPECT_EQ(std::sscanf(after[0].c_str(), "velkcom t=%*u trace lost=%lu", &lost), 1) << after[0];
    EXPECT_GT(lost, 0u);
    child.send("exit");
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(split_lines(read_text(err)).size(), 1u) << read_text(err);
}

// ---- in this process: the signal that a gone reader would raise --------------------------

int g_handled = 0;
void count_sigpipe(int) {
    ++g_handled;
}

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// Points the trace at a pipe whose reader is gone.
class GonePipeTrace {
public:
    GonePipeTrace() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        setenv("VELKCOM_TRACE", ("/proc/self/fd/" + std::to_string(ends[1])).c_str(), 1);
        platform::trace_sink_reset();
        opened_ = platform::trace_sink_on();
        close(ends[0]);
        close(ends[1]);
    }
    ~GonePipeTrace() {
        unsetenv("VELKCOM_TRACE");
        platform::trace_sink_reset();
    }
    bool opened() const { return opened_; }

private:
    bool opened_ = false;
};

TEST(TraceSignals, AGoneReaderRaisesNothingAndAPendingSignalOfTheApplicationStays) {
    struct sigaction counting = {};
    counting.sa_handler = count_sigpipe;
    struct sigaction old_action = {};
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &old_action), 0);
    const char line[] = "velkcom t=1 test\n";
    {
        GonePipeTrace trace;
        ASSERT_TRUE(trace.opened());
        platform::trace_sink_write(line, sizeof line - 1);
        EXPECT_EQ(g_handled, 0) << "the application's handler never hears of our write";
        EXPECT_FALSE(sigpipe_pending());
        EXPECT_FALSE(platform::trace_sink_on()) << "a reader gone for good turns the trace off";
    }
    // The application's own SIGPIPE, blocked and pending, is left as it was.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t old_mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask), 0);
    raise(SIGPIPE);
    ASSERT_TRUE(sigpipe_pending());
    {
        GonePipeTrace trace;
        ASSERT_TRUE(trace.opened());
        platform::trace_sink_write(line, sizeof line - 1);
        EXPECT_TRUE(sigpipe_pending()) << "the application's signal is still there";
    }
    const struct timespec now = {0, 0};
    EXPECT_EQ(sigtimedwait(&pipe_only, nullptr, &now), SIGPIPE);
    EXPECT_FALSE(sigpipe_pending());
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    EXPECT_EQ(g_handled, 0);
    sigaction(SIGPIPE, &old_action, nullptr);
}

}  // namespace
}  // namespace velk
