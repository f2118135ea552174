// The library on the kernel's own serial drivers: the link at every rate the virtual machine
// carries, the kinds of command, the exclusive open, the break, low latency, the settings put
// back at close, and RS-485 refused. On the host, velkcom-sim serves each device's far end
// and ignores what comes at another rate than the one the drives were told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest.h"
#include "velkcom.h"

namespace velk::vm {
namespace {

constexpr int kAxes = 4;
constexpr int32_t kPositionAddress = 0x7400;

// True only when a single line contains every part, in whatever order; parts scattered over
// several lines do not count.
bool has_line(const std::vector<std::string>& lines, std::initializer_list<const char*> parts) {
    for (const std::string& line : lines) {
        bool all = true;
        for (const char* part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// The trace stamp of the first line with `part`, in microseconds; -1 when there is none.
long long stamp_of(const std::vector<std::string>& lines, const char* part) {
    for (const std::string& line : lines) {
        if (line.find(part) == std::string::npos) continue;
        // A matching line without a stamp is passed over and the search goes on. The number starts
        // two characters after the match, just past "t=".
        const size_t at = line.find("t=");
        if (at != std::string::npos) return std::atoll(line.c_str() + at + 2);
    }
    return -1;
}

// Polls the position for up to five seconds. A failed read counts as not there yet, so one lost
// answer does not end the wait.
bool reaches(int axis, int32_t target) {
    const auto deadline = Clock::now() + milliseconds(5000);
    int32_t now = 0;
    while (Clock::now() < deadline) {
        if (read_svmem(axis, kPositionAddress, &now) == 1 && now == target) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

class RealPort : public ::testing::Test {
protected:
    void SetUp() override { fresh_channel(); }
    // The environment belongs to the whole process, so the RS-485 request is removed here, even
    // after a failed assertion, lest it reach the tests that follow.
    void TearDown() override {
        close_velk();
        unsetenv("VELKCOM_RS485");
    }
    const std::string& port() const { return guest().port; }
};

struct Rate {
    int32_t code;
    speed_t speed;
};

// 14400 (code 17) is not among them: QEMU sets the host's end to 19200 for it, so the drives
// would never hear it; it is checked on a pty (BaudCode in the integration tests).
const Rate kRates[] = {{4, B9600}, {5, B19200}, {6, B38400}, {19, B57600}, {20, B115200}};

TEST_F(RealPort, EveryRateCarriesStatusAMoveTablesAndSeveralAxes) {
    for (const Rate& rate : kRates) {
        SCOPED_TRACE("baud code " + std::to_string(rate.code));
        // The link of the previous rate is still up at this point; closing and reopening makes
        // each pass initialise from the start at its own rate.
        fresh_channel();
        ASSERT_EQ(bring_up(rate.code, 0, kAxes), 1)
            << "state " << get_velk_state() << ", port error " << get_sio_error();
        EXPECT_EQ(get_current_baud(), rate.code);
        // Reads the rate through a second descriptor, so it is checked against the driver and not
        // only against what the library reports.
        const PortView live = view_port(port());
        ASSERT_TRUE(live.ok);
        EXPECT_EQ(cfgetospeed(&live.attrs), rate.speed) << "the driver's own rate";

        for (int axis = 0; axis < kAxes; ++axis) EXPECT_EQ(check_status(axis), 1) << axis;
        uint8_t status[4] = {};
        EXPECT_EQ(get_status(2, status), 1);

        // The target depends on the rate, 400 for code 4 and 2000 for code 20, so a position left
        // from the previous pass cannot satisfy the wait.
        const int32_t target = 100 * rate.code;
        EXPECT_EQ(move_abs(1, target), 1);
        EXPECT_TRUE(reaches(1, target));

        // The first half of the block holds 0x20 to 0x23 and then -1; the second half holds the
        // values at the same offsets. Code 4 puts 4000 to 4003 in entries 32 to 35, so each rate
        // writes different data.
        int32_t block[64];
        for (int i = 0; i < 64; ++i) block[i] = -1;
        for (int i = 0; i < 4; ++i) {
            block[i] = 0x20 + i;
            block[32 + i] = rate.code * 1000 + i;
        }
        EXPECT_EQ(write_param(2, block), 1);
        int32_t back[64];
        std::memcpy(back, block, sizeof back);
        // The value half is cleared before the read, so the comparison below can pass only if
        // read_param filled the values in.
        for (int i = 32; i < 64; ++i) back[i] = 0;
        EXPECT_EQ(read_param(2, back), 1);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(back[32 + i], block[32 + i]) << "entry " << i;
        const int32_t word = 0x1234 + rate.code;
        EXPECT_EQ(write_svmem(3, 0x300, &word), 1);
        int32_t read = 0;
        EXPECT_EQ(read_svmem(3, 0x300, &read), 1);
        EXPECT_EQ(read, word);

        const std::vector<int32_t> axes = first_axes(kAxes);
        int32_t targets[16] = {};
        // Every axis gets a different target, away from the earlier positive one: code 4 gives
        // -200, -400, -600 and -800. A mix-up between axes would therefore show. Entries past
        // kAxes stay 0 and are marked -1 in the axis list.
        for (int axis = 0; axis < kAxes; ++axis) targets[axis] = -50 * (axis + 1) * rate.code;
        EXPECT_EQ(MultiAx_AbsMove(axes.data(), targets), 1);
        for (int axis = 0; axis < kAxes; ++axis) EXPECT_TRUE(reaches(axis, targets[axis])) << axis;
        uint8_t monitor[128] = {};
        // The monitor is read only after the waits above, when the axes should have arrived, so
        // its positions can be compared exactly.
        EXPECT_EQ(MultiAx_Monitor(axes.data(), monitor), 1);
        for (int axis = 0; axis < kAxes; ++axis) {
            int32_t at = 0;
            // Positions are taken as four bytes per axis from the start of the buffer, axis 2 at
            // offset 8. The copy avoids reading an int32_t through a byte pointer that may not be
            // aligned for it.
            std::memcpy(&at, monitor + 4 * axis, sizeof at);
            EXPECT_EQ(at, targets[axis]) << axis;
        }
    }
}

TEST_F(RealPort, ASecondOpenIsRefusedWhileTheLinkHoldsThePort) {
    ASSERT_EQ(bring_up(20, 0, kAxes), 1);
    // As root, TIOCEXCL lets a second open through; the library's lock still holds.
    const int fd = open(port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An flock lock belongs to the open file description, so this separate open conflicts with the
    // library's lock even within one process. LOCK_NB makes the call fail at once instead of
    // waiting for the link to close.
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
    // Another process with the library is refused with the sharing violation.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports only through its exit status. It leaves with _exit, which skips the exit
    // handlers and does not flush stdio buffers copied from the parent, so no test output appears
    // twice.
    if (child == 0) {
        reopen_velk();
        std::vector<int32_t> list = first_axes(kAxes);
        // The init call is repeated until the state shows the failure. The loop ends after 2000
        // tries, at least four seconds of sleeping, so a child that is never refused still exits,
        // with status 1.
        for (int i = 0; i < 2000 && get_velk_state() != LINK_INIT_FAILED; ++i) {
            init_velk_config(port().c_str(), 20, 2, 0, 0, list.data());
            usleep(2000);
        }
        // State and port error are taken before close_velk, so that closing cannot affect the
        // verdict.
        const bool busy =
            get_velk_state() == LINK_INIT_FAILED && get_sio_error() == SIO_ERR_PORT_BUSY;
        close_velk();
        _exit(busy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second link opened the port";
    EXPECT_EQ(check_status(0), 1) << "the first link goes on";
}

TEST_F(RealPort, TheBreakIsHeldAndTheLinkComesUpAfterIt) {
    // The mark is taken before the link comes up, so stamps from earlier tests in the same trace
    // file are not picked up.
    const size_t mark = trace_size();
    ASSERT_EQ(bring_up(20, 0, kAxes), 1);
    const std::vector<std::string> lines = trace_lines(mark);
    const long long opened = stamp_of(lines, "init step=open result=ok");
    const long long broke = stamp_of(lines, "init step=break result=ok");
    // A missing line gives -1 and stops the test here, before the difference of the two stamps
    // could mean anything.
    ASSERT_GT(opened, 0);
    ASSERT_GT(broke, 0);
    // The stamps are in microseconds: 1000000 and 1250000 would give 250 ms.
    const double held_ms = static_cast<double>(broke - opened) / 1000.0;
    std::printf("[ %s ] break at link-up: %.0f ms\n", guest().driver.c_str(), held_ms);
    EXPECT_GE(held_ms, 199.0);
    EXPECT_LT(held_ms, 2000.0);
    const auto start = Clock::now();
    EXPECT_EQ(close_velk_brk(), 1);
    const double closing_ms = ms_since(start);
    std::printf("[ %s ] close_velk_brk: %.0f ms\n", guest().driver.c_str(), closing_ms);
    EXPECT_GE(closing_ms, 199.0);
    EXPECT_LT(closing_ms, 2000.0);
}

TEST_F(RealPort, LowLatencyIsOnWhileTheLinkRunsAndAsFoundAfterIt) {
    const PortView before = view_port(port());
    ASSERT_TRUE(before.ok);
    ASSERT_GE(before.serial_flags, 0) << "the driver answers TIOCGSERIAL, unlike a pty";
    // The flag has to be off beforehand, otherwise finding it on during the link would prove
    // nothing.
    ASSERT_EQ(before.serial_flags & ASYNC_LOW_LATENCY, 0);
    // A timer of the user's own, which the driver keeps for when low latency is off again.
    // (QEMU's FTDI starts with 0; a real one with 16.)
    const int found_timer = guest().usb() ? latency_timer(port()) : -1;
    if (guest().usb()) {
        ASSERT_GE(found_timer, 0) << "the FTDI's latency_timer in sysfs";
        ASSERT_TRUE(set_latency_timer(port(), 10));
    }
    // The setup order matters: the timer is already 10 when the link comes up, so the 1 read
    // during the link and the 10 read after it are both real changes.
    const size_t mark = trace_size();
    ASSERT_EQ(bring_up(20, 0, kAxes), 1);
    EXPECT_TRUE(has_line(trace_lines(mark), {"low-latency=on"}));
    const PortView during = view_port(port());
    EXPECT_NE(during.serial_flags & ASYNC_LOW_LATENCY, 0);
    if (guest().usb()) {
        EXPECT_EQ(latency_timer(port()), 1) << "low latency is a 1 ms timer on an FTDI";
    }
    close_velk();
    const PortView after = view_port(port());
    EXPECT_EQ(after.serial_flags, before.serial_flags);
    if (guest().usb()) {
        EXPECT_EQ(latency_timer(port()), 10) << "the timer the user had set";
        set_latency_timer(port(), found_timer);
    }
}

TEST_F(RealPort, TheSettingsFoundAreBackAfterClose) {
    // A port left by another program: 38400 7E2, cooked, XON/XOFF.
    {
        // This descriptor is closed before the link comes up, so the library meets an unused port
        // that still carries these settings.
        const int fd = open(port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // Size and odd parity are cleared first because CS7 is a value within the CSIZE mask and
        // PARENB without PARODD means even parity. CSTOPB selects two stop bits.
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB | CSTOPB | CREAD | CLOCAL;
        t.c_iflag |= IXON | ICRNL;
        t.c_lflag |= ICANON | ECHO;
        t.c_oflag |= OPOST;
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        close(fd);
    }
    // The reference is read back from the driver rather than taken from t, because tcsetattr may
    // succeed when only some of the requested changes were made.
    const PortView before = view_port(port());
    ASSERT_TRUE(before.ok);
    ASSERT_EQ(bring_up(19, 0, kAxes), 1);
    const PortView during = view_port(port());
    // Equality with CS8 under this mask checks four things at once: eight data bits, no parity,
    // one stop bit and no hardware flow control.
    EXPECT_EQ(during.attrs.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS),
              static_cast<tcflag_t>(CS8));
    EXPECT_EQ(during.attrs.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.attrs.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(cfgetospeed(&during.attrs), static_cast<speed_t>(B57600));
    EXPECT_EQ(check_status(0), 1);
    close_velk();
    // Taken after close_velk has returned, through a new descriptor, and compared with the
    // settings found before the link, input and output speeds included.
    const PortView after = view_port(port());
    ASSERT_TRUE(after.ok);
    EXPECT_TRUE(same_settings(after.attrs, before.attrs))
        << std::hex << "cflag " << after.attrs.c_cflag << " was " << before.attrs.c_cflag
        << ", iflag " << after.attrs.c_iflag << " was " << before.attrs.c_iflag << ", lflag "
        << after.attrs.c_lflag << " was " << before.attrs.c_lflag;
}

TEST_F(RealPort, Rs485AskedForIsRefusedByTheDriverAndTheLinkRunsAsItAllows) {
    setenv("VELKCOM_RS485", "1", 1);
    const size_t mark = trace_size();
    ASSERT_EQ(bring_up(20, 0, kAxes), 1) << "state " << get_velk_state();
    const std::vector<std::string> lines = trace_lines(mark);
    // All four parts must stand in the same line, which ties the refusal to this port and step.
    // The last part is the C library's text for ENOTTY, the error for an ioctl the driver does not
    // support.
    EXPECT_TRUE(has_line(
        lines, {"port-error", "step=rs485", port().c_str(), "Inappropriate ioctl for device"}));
    for (const std::string& line : lines) {
        if (line.find("step=rs485") != std::string::npos) {
            std::printf("[ %s ] %s\n", guest().driver.c_str(), line.c_str());
        }
    }
    // The refusal must not cost the link: every axis still has to answer.
    for (int axis = 0; axis < kAxes; ++axis) EXPECT_EQ(check_status(axis), 1) << axis;
}

}  // namespace
}  // namespace velk::vm
