// The POSIX port and the port driver over real ptys: exclusive open, the error codes of open,
// the rates, settings put back exactly, and reads that end by their time-out, by a hang-up or by
// the stop signal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/serial_port.h"
#include "platform/serial_posix.h"
#include "platform/stop_signal.h"
#include "serial/port_driver.h"
#include "support/test_env.h"
#include "velkcom.h"

namespace velk {
namespace {

using platform::PortHandle;
using platform::PortSettings;
using platform::PortTimeouts;
using platform::TtyAttrs;
using Clock = std::chrono::steady_clock;

// A pty whose slave the test keeps open itself, so that the line does not hang up when the
// driver closes its descriptor.
class Pty {
public:
    // Any step that fails returns early and leaves slave_ at -1, so ok() tells the fixture whether
    // both ends are usable. O_NOCTTY keeps the pty from becoming the test process's controlling
    // terminal.
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        // ptsname() returns a pointer to storage the C library may reuse, so the name is copied
        // into the string at once.
        path_ = ptsname(master_);
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        close_master();
        if (slave_ >= 0) close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& path() const { return path_; }
    int slave() const { return slave_; }
    // Bytes written here arrive as input on the slave side. The function returns void because
    // ASSERT_EQ needs that; a failed assertion leaves this function and not the calling test.
    void write_master(const std::string& bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closing the master is how a test makes the line hang up. Resetting master_ to -1 lets the
    // destructor call this again after a test already has.
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// The structure is zeroed before it is filled, because same() compares raw bytes and would
// otherwise see leftovers. EXPECT_TRUE is used since ASSERT_TRUE cannot return from a function
// with a result.
TtyAttrs attrs_of(int fd) {
    TtyAttrs attrs = {};
    EXPECT_TRUE(platform::tty_read_attrs(fd, &attrs));
    return attrs;
}

bool same(const TtyAttrs& a, const TtyAttrs& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The count includes the "." and ".." entries and the descriptor that opendir itself holds, so the
// number means something only when compared with another call. It is -1 when the directory cannot
// be opened.
int open_fd_count() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// Fixture for tests on a fresh pty. open_port and close_port go through the driver, while ops
// calls the platform layer beneath it, so a test can inspect the driver's port or open a second
// handle the driver does not know.
class PtyPortTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the pty
        // without checking it again.
        ASSERT_TRUE(pty.ok());
        // The failure record outlives one test, so its count is taken as a baseline. With a count
        // of 3 here, a later 3 means nothing failed, while 4 makes reported_sio_error() return the
        // code of the newest failure.
        failures_seen = last_port_failure().count;
    }
    // The code of the driver's latest failure since SetUp; 0 when nothing failed.
    int32_t reported_sio_error() const {
        const PortFailure failure = last_port_failure();
        return failure.count == failures_seen ? 0 : failure.sio_error;
    }
    // Runs even when an ASSERT leaves the test early, and before the pty member is destroyed.
    // Several tests have closed the port by then, so close_port() must accept a port that is not
    // open.
    void TearDown() override { close_port(); }

    const platform::SerialOps& ops = platform::system_serial_ops();
    Pty pty;
    uint32_t failures_seen = 0;
};

// ---- open_port --------------------------------------------------------------------------------

TEST_F(PtyPortTest, OpenMakesTheLineRaw9600EightNoneOneWithoutFlowControl) {
    ASSERT_TRUE(open_port(pty.path().c_str()));
    EXPECT_NE(port_handle(), platform::kInvalidPort);
    // Read through the test's own slave descriptor: terminal settings belong to the terminal and
    // not to a descriptor, so this shows what the driver set through its own.
    const TtyAttrs a = attrs_of(pty.slave());
    EXPECT_EQ(a.ospeed, 9600u);
    EXPECT_EQ(a.ispeed, 9600u);
    EXPECT_EQ(a.cflag & CSIZE, static_cast<uint32_t>(CS8));
    EXPECT_EQ(a.cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(a.cflag & (CLOCAL | CREAD), static_cast<uint32_t>(CLOCAL | CREAD));
    EXPECT_EQ(a.iflag & (IXON | IXOFF | INPCK | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(a.lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(a.oflag & OPOST, 0u);
    // With VMIN and VTIME both 0 a read() returns at once with whatever is there, so the waiting
    // has to be done by the port code under its own time-outs.
    EXPECT_EQ(a.cc[VMIN], 0);
    EXPECT_EQ(a.cc[VTIME], 0);
    PortTimeouts t = {};
    ASSERT_TRUE(ops.get_timeouts(port_handle(), &t));
    // The time allowed for a read is multiplier times bytes plus constant, in milliseconds: 16
    // bytes get 2 * 16 + 100 = 132 ms.
    EXPECT_EQ(t.read_total_multiplier, 2u);
    EXPECT_EQ(t.read_total_constant, 100u);
    EXPECT_EQ(reported_sio_error(), 0);
}

// A pty has neither the low-latency flag nor RS-485: both are refused with the system's reason,
// the open goes on, and the close puts the terminal back exactly as it was.
TEST_F(PtyPortTest, LowLatencyAndRs485RefusedByAPtyLeaveTheSettingsAsFound) {
    const TtyAttrs before = attrs_of(pty.slave());
    // The variable is set only around the open, so that it does not carry over into the tests that
    // follow.
    setenv("VELKCOM_RS485", "1", 1);
    ASSERT_TRUE(open_port(pty.path().c_str()));
    unsetenv("VELKCOM_RS485");
    bool on = false;
    EXPECT_FALSE(ops.get_low_latency(port_handle(), &on));
    // last_error() describes the latest failed call, so it is checked before the next request
    // replaces it. ENOTTY is the system's answer to an ioctl the device does not support.
    EXPECT_EQ(ops.last_error().error, ENOTTY);
    EXPECT_STREQ(ops.last_error().call, "TIOCGSERIAL");
    platform::Rs485Settings rs485 = {};
    EXPECT_FALSE(ops.get_rs485(port_handle(), &rs485));
    EXPECT_STREQ(ops.last_error().call, "TIOCGRS485");
    // Neither refusal may count as a port failure, since the driver carries on without the
    // feature.
    EXPECT_EQ(reported_sio_error(), 0);
    close_port();
    EXPECT_TRUE(same(attrs_of(pty.slave()), before));
}

TEST_F(PtyPortTest, OpenFailuresKeepTheSystemsReason) {
    EXPECT_FALSE(open_port("/nonexistent/ttyUSB0"));
    EXPECT_STREQ(ops.last_error().call, "open");
    EXPECT_EQ(ops.last_error().error, ENOENT);
    char hint[256];
    // The hint is written into the caller's buffer, and the result tells whether there is one for
    // this path and error number.
    EXPECT_TRUE(platform::port_open_hint("/nonexistent/ttyUSB0", ENOENT, hint, sizeof hint));
    EXPECT_NE(std::string(hint).find("/dev/serial/by-id/"), std::string::npos);
}

TEST_F(PtyPortTest, PortHeldByAnotherHandleIsBusy) {
    // The holder is opened beneath the driver but in the same process, so exclusion has to work
    // between handles and not just between processes.
    PortHandle holder = platform::kInvalidPort;
    ASSERT_EQ(ops.open(pty.path().c_str(), &holder), platform::OpenResult::opened);
    EXPECT_FALSE(open_port(pty.path().c_str()));
    EXPECT_EQ(reported_sio_error(), SIO_ERR_PORT_BUSY);
    EXPECT_EQ(port_handle(), platform::kInvalidPort);

    // Once let go, the port is free again.
    ASSERT_TRUE(ops.close(holder));
    EXPECT_TRUE(open_port(pty.path().c_str()));
    PortHandle second = platform::kInvalidPort;
    // Now the roles are swapped: the driver holds the port and the direct open is refused, leaving
    // the caller's handle invalid.
    EXPECT_EQ(ops.open(pty.path().c_str(), &second), platform::OpenResult::busy);
    EXPECT_EQ(second, platform::kInvalidPort);
}

TEST_F(PtyPortTest, OpenFailuresReportTheirCodeAndLeaveNoDescriptorBehind) {
    test::TempDir dir;
    const std::string file = dir.write_file("not-a-port", "plain text\n");
    // The cases stop at different steps. The missing path and the directory fail in open itself;
    // the plain file opens, and fails when it turns out not to be a terminal, which gives a
    // different code.
    struct Case {
        std::string name;
        int32_t sio_error;
        int error;  // the system's error number, kept beside the code
    } cases[] = {
        {"/dev/velkcom-no-such-port", SIO_ERR_PORT_OPEN, ENOENT},
        {dir.path(), SIO_ERR_PORT_OPEN, EISDIR},  // a directory opens for reading only
        {file, SIO_ERR_PORT_STATE, ENOTTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted afresh for each case. The plain file matters most here, because its descriptor
        // was already open when the failure came and has to be closed on the way out.
        const int fds_before = open_fd_count();
        EXPECT_FALSE(open_port(c.name.c_str()));
        EXPECT_EQ(reported_sio_error(), c.sio_error);
        EXPECT_EQ(last_port_failure().cause.error, c.error);
        EXPECT_NE(last_port_failure().cause.call, nullptr);
        EXPECT_EQ(port_handle(), platform::kInvalidPort);
        EXPECT_EQ(open_fd_count(), fds_before);
    }
    // The file was let go: nobody holds its lock.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock locks belong to an open file and not to a process, so a lock left on a leaked
    // descriptor would make this non-blocking request fail even here.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

TEST_F(PtyPortTest, HandleNotInTheTableFailsCleanly) {
    PortSettings s = {};
    PortTimeouts t = {};
    uint32_t n = 0;
    char buffer[4];
    // No port is open in this test, so all three values name nothing. A 3 may well be a real file
    // descriptor of the process, so a handle must be looked up and not used as a descriptor
    // directly.
    for (PortHandle bad : {PortHandle{-1}, PortHandle{3}, PortHandle{1000}}) {
        EXPECT_FALSE(ops.get_state(bad, &s));
        EXPECT_FALSE(ops.set_timeouts(bad, &t));
        EXPECT_FALSE(ops.read(bad, buffer, sizeof buffer, &n));
        EXPECT_FALSE(ops.write(bad, buffer, sizeof buffer, &n));
        EXPECT_FALSE(ops.set_break(bad));
        EXPECT_FALSE(ops.close(bad));
    }
}

// ---- Rates and restored settings --------------------------------------------------------------

TEST_F(PtyPortTest, EveryBaudCodeSetsItsRate) {
    // Codes 4 and 7 both give 9600. 14400 has no termios speed constant, and placing it before a
    // standard rate also tests the change back from such a rate.
    const std::pair<int32_t, uint32_t> cases[] = {{20, 115200}, {19, 57600}, {6, 38400}, {5, 19200},
                                                  {17, 14400},  {4, 9600},   {7, 9600}};
    ASSERT_TRUE(open_port(pty.path().c_str()));
    for (const auto& [code, rate] : cases) {
        int32_t gap = 0;
        ASSERT_TRUE(set_baud(code, &gap)) << code;
        const TtyAttrs a = attrs_of(pty.slave());
        EXPECT_EQ(a.ospeed, rate) << code;
        EXPECT_EQ(a.ispeed, rate) << code;
    }
    EXPECT_EQ(reported_sio_error(), 0);
}

// Settings nobody would choose for the drives: the pty keeps all of these (it forces 8 data
// bits and no parity, so those are covered by the mapping tests below).
void set_distinctive(int fd, speed_t speed) {
    termios t = {};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // These bits are the opposite of what open_port sets, so a setting the close fails to put back
    // shows up in the comparison.
    t.c_cflag |= CSTOPB | CRTSCTS | CMSPAR;
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    t.c_iflag |= IXON | IXOFF | INPCK | ICRNL;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_oflag |= OPOST | ONLCR;
    // Differs from the usual XON character 0x11, so a reader that assumed the default would be
    // noticed.
    t.c_cc[VSTART] = 0x01;
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 7;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

TEST_F(PtyPortTest, CloseRestoresTheSettingsFoundAtOpenExactly) {
    set_distinctive(pty.slave(), B19200);
    const TtyAttrs before = attrs_of(pty.slave());
    // A second view of the same settings, through the C library's termios, so that the check does
    // not rest on tty_read_attrs alone. It is zeroed first because it is compared byte by byte.
    termios cooked_before = {};
    ASSERT_EQ(tcgetattr(pty.slave(), &cooked_before), 0);

    ASSERT_TRUE(open_port(pty.path().c_str()));
    int32_t gap = 0;
    ASSERT_TRUE(set_baud(20, &gap));
    // Proves that the open really changed something; without it the comparison after the close
    // could pass with no restoring done.
    ASSERT_FALSE(same(attrs_of(pty.slave()), before));
    close_port();

    EXPECT_TRUE(same(attrs_of(pty.slave()), before));
    termios cooked_after = {};
    ASSERT_EQ(tcgetattr(pty.slave(), &cooked_after), 0);
    EXPECT_EQ(std::memcmp(&cooked_before, &cooked_after, sizeof cooked_after), 0);
    EXPECT_EQ(port_handle(), platform::kInvalidPort);
}

TEST_F(PtyPortTest, SecondOpenSavesTheSettingsAfresh) {
    ASSERT_TRUE(open_port(pty.path().c_str()));
    close_port();
    // Another program changes the port between our uses.
    set_distinctive(pty.slave(), B38400);
    const TtyAttrs changed = attrs_of(pty.slave());
    ASSERT_TRUE(open_port(pty.path().c_str()));
    int32_t gap = 0;
    // Code 17 sets 14400, so the close has to go from a rate without a constant back to B38400.
    // Had the driver kept the settings saved by its first open, it would write those back here.
    ASSERT_TRUE(set_baud(17, &gap));
    close_port();
    EXPECT_TRUE(same(attrs_of(pty.slave()), changed));
}

TEST_F(PtyPortTest, SettingsOfACookedPortReadAsTheirFields) {
    set_distinctive(pty.slave(), B19200);
    PortHandle h = platform::kInvalidPort;
    // Opened through ops and not open_port, because the driver would make the line raw and
    // overwrite the settings this test wants to read.
    ASSERT_EQ(ops.open(pty.path().c_str(), &h), platform::OpenResult::opened);
    PortSettings s = {};
    ASSERT_TRUE(ops.get_state(h, &s));
    EXPECT_EQ(s.baud_rate, 19200u);
    EXPECT_EQ(s.byte_size, 8);
    EXPECT_EQ(s.stop_bits, 2);
    EXPECT_EQ(s.flags & platform::kFlagBinary, 0u);  // cooked
    EXPECT_NE(s.flags & platform::kFlagOutxCtsFlow, 0u);
    // This is a two-bit field, taken out by the shift and the mask 3. CRTSCTS has to read as the
    // value 2 here as well as set the CTS flag above.
    EXPECT_EQ((s.flags >> platform::kFlagRtsControlShift) & 3u, 2u);
    EXPECT_NE(s.flags & platform::kFlagOutX, 0u);
    EXPECT_NE(s.flags & platform::kFlagInX, 0u);
    // The pty keeps PARENB off, so of the parity bits set above INPCK is what this flag can come
    // from.
    EXPECT_NE(s.flags & platform::kFlagParity, 0u);
    EXPECT_EQ(s.xon_char, 0x01);
    EXPECT_TRUE(s.native_valid);
    EXPECT_TRUE(ops.close(h));
}

// ---- The settings mapping, where a pty cannot show it -----------------------------------------

TtyAttrs cooked_attrs() {
    TtyAttrs a = {};
    a.cflag = CS8 | CREAD;
    a.iflag = ICRNL;
    a.lflag = ICANON | ECHO;
    a.oflag = OPOST;
    platform::tty_set_speed(&a, 9600);
    return a;
}

TEST(TtySettings, FramingFieldsMapToTheirControlBits) {
    // stop_bits is a code and not a count: 0 means one stop bit and 2 means two. Parity runs none,
    // odd, even, mark, space from 0 to 4, so {7, 2, 2} is seven bits, even parity and two stop
    // bits.
    struct Case {
        uint8_t byte_size;
        uint8_t parity;
        uint8_t stop_bits;
        uint32_t cflag_bits;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
    } cases[] = {
        {8, 0, 0, CS8},
        {7, 2, 2, CS7 | PARENB | CSTOPB},
        {7, 1, 0, CS7 | PARENB | PARODD},
        {6, 3, 0, CS6 | PARENB | PARODD | CMSPAR},
        {5, 4, 2, CS5 | PARENB | CMSPAR | CSTOPB},
    };
    // cflag also holds the receiver and speed bits, so the mask limits the comparison to framing.
    const uint32_t kMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const Case& c : cases) {
        // Packs the case into one readable number: 7 bits, parity 2, stop code 2 shows as 722.
        SCOPED_TRACE(static_cast<int>(c.byte_size) * 100 + c.parity * 10 + c.stop_bits);
        TtyAttrs a = cooked_attrs();
        PortSettings s = {};
        // Reading the settings first fills the remaining fields with valid values, so just the
        // three framing fields differ when they are written back.
        platform::tty_to_settings(a, &s);
        s.byte_size = c.byte_size;
        s.parity = c.parity;
        s.stop_bits = c.stop_bits;
        ASSERT_TRUE(platform::tty_from_settings(s, &a));
        EXPECT_EQ(a.cflag & kMask, c.cflag_bits);
        PortSettings back = {};
        platform::tty_to_settings(a, &back);
        EXPECT_EQ(back.byte_size, c.byte_size);
        EXPECT_EQ(back.parity, c.parity);
        EXPECT_EQ(back.stop_bits, c.stop_bits);
    }
}

TEST(TtySettings, ValuesTheTerminalCannotTakeAreRefused) {
    struct Case {
        const char* name;
        uint8_t byte_size;
        uint8_t parity;
        uint8_t stop_bits;
        uint32_t rate;
    } cases[] = {
        {"one and a half stop bits", 8, 0, 1, 9600},
        {"four data bits", 4, 0, 0, 9600},
        {"parity past space", 8, 5, 0, 9600},
        {"rate zero", 8, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TtyAttrs a = cooked_attrs();
        PortSettings s = {};
        platform::tty_to_settings(a, &s);
        s.byte_size = c.byte_size;
        s.parity = c.parity;
        s.stop_bits = c.stop_bits;
        s.baud_rate = c.rate;
        EXPECT_FALSE(platform::tty_from_settings(s, &a)) << c.name;
    }
}

TEST(TtySettings, FieldsReadAndPutBackChangeNoBit) {
    TtyAttrs a = cooked_attrs();
    // Bits the fields do not express, and a parity mode without parity enabled.
    a.cflag |= CMSPAR | PARODD | HUPCL;
    a.iflag |= IMAXBEL;
    a.cc[VMIN] = 1;
    // 14400 adds a rate without a constant to the bits that must survive unchanged.
    platform::tty_set_speed(&a, 14400);
    const TtyAttrs before = a;
    PortSettings s = {};
    platform::tty_to_settings(a, &s);
    // PARODD without PARENB reads as no parity, so a mapping that rebuilt the parity bits from the
    // field would lose it. The write has to leave alone whatever the fields did not change.
    ASSERT_TRUE(platform::tty_from_settings(s, &a));
    EXPECT_TRUE(same(a, before));
}

// A pty keeps the rate as it was written; the kernel's serial drivers (ftdi_sio, 8250) read a
// standard rate back as its classic code even when it was written as BOTHER. Both forms read
// as the same rate, and both are put back bit for bit.
TEST(TtySettings, ARateReadBackAsItsCodeOrAsBotherIsTheSameRateAndKeepsItsForm) {
    constexpr uint32_t kBother = CBAUDEX;  // the kernel's BOTHER
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t rate;
    } cases[] = {
        {"57600 as a serial driver reads it back", B57600, 57600},
        {"57600 as another program wrote it to a pty", kBother, 57600},
        {"14400, which has no code", kBother, 14400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TtyAttrs a = cooked_attrs();
        // The old speed code is cleared before the new one goes in, as the two would otherwise
        // mix. The speed is set by hand and not with tty_set_speed, so that the test chooses the
        // form.
        a.cflag = (a.cflag & ~static_cast<uint32_t>(CBAUD)) | c.code;
        a.ispeed = c.rate;
        a.ospeed = c.rate;
        const TtyAttrs before = a;
        PortSettings s = {};
        platform::tty_to_settings(a, &s);
        EXPECT_EQ(s.baud_rate, c.rate);
        ASSERT_TRUE(platform::tty_from_settings(s, &a));
        EXPECT_TRUE(same(a, before));
    }
}

TEST(TtySettings, BinaryMakesTheSettingsRawAndNothingUndoesItButTheNativeCopy) {
    TtyAttrs a = cooked_attrs();
    PortSettings s = {};
    platform::tty_to_settings(a, &s);
    EXPECT_EQ(s.flags & platform::kFlagBinary, 0u);
    s.flags |= platform::kFlagBinary;
    ASSERT_TRUE(platform::tty_from_settings(s, &a));
    EXPECT_EQ(a.lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(a.oflag & OPOST, 0u);
    EXPECT_EQ(a.iflag & ICRNL, 0u);
    // cooked_attrs() sets CREAD but not CLOCAL, so this also shows that the binary flag turns
    // CLOCAL on.
    EXPECT_EQ(a.cflag & (CLOCAL | CREAD), static_cast<uint32_t>(CLOCAL | CREAD));
    PortSettings raw = {};
    platform::tty_to_settings(a, &raw);
    EXPECT_NE(raw.flags & platform::kFlagBinary, 0u);
}

// ---- Transfers --------------------------------------------------------------------------------

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST_F(PtyPortTest, ReadOfASilentLineEndsAfterItsTotalTimeoutWithAShortCount) {
    struct Case {
        uint32_t multiplier;
        uint32_t constant;
        std::string arrives;
    } cases[] = {{2, 100, ""}, {1, 50, "abcde"}};
    ASSERT_TRUE(open_port(pty.path().c_str()));
    for (const Case& c : cases) {
        // 16 is the size of the buffer read below. The totals are 2 * 16 + 100 = 132 ms and 1 * 16
        // + 50 = 66 ms.
        const double total = c.multiplier * 16.0 + c.constant;
        SCOPED_TRACE(total);
        const PortTimeouts t = {0, c.multiplier, c.constant, 2, 100};
        ASSERT_TRUE(ops.set_timeouts(port_handle(), &t));
        if (!c.arrives.empty()) pty.write_master(c.arrives);
        char buffer[16] = {};
        // Starts at a value no case expects, so a count of 0 must have been written by the read.
        uint32_t done = 99;
        const auto start = Clock::now();
        // Running out of time is a success with a short count, and the caller has to look at done
        // to learn that bytes are missing.
        EXPECT_TRUE(ops.read(port_handle(), buffer, sizeof buffer, &done));
        const double elapsed = ms_since(start);
        EXPECT_EQ(done, c.arrives.size());
        EXPECT_EQ(std::string(buffer, done), c.arrives);
        // The five bytes are waiting before the read starts, yet it must still use its full time
        // for the other eleven. The upper bound leaves 200 ms for scheduling delays.
        EXPECT_GE(elapsed, total);
        EXPECT_LE(elapsed, total + 200);
    }
}

TEST_F(PtyPortTest, ReadWaitsForBytesThatComeInPiecesWithNoLimitBetweenThem) {
    ASSERT_TRUE(open_port(pty.path().c_str()));
    // The read may take 2 * 16 + 2000 = 2032 ms, so finishing under 1500 ms means the sixteenth
    // byte ended it. The 150 ms pause would split the data if a gap between bytes ended a read.
    const PortTimeouts t = {0, 2, 2000, 2, 100};
    ASSERT_TRUE(ops.set_timeouts(port_handle(), &t));
    std::thread peer([this] {
        pty.write_master("01234567");
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pty.write_master("89ABCDEF");
    });
    char buffer[16] = {};
    uint32_t done = 0;
    const auto start = Clock::now();
    // EXPECT and not ASSERT while the peer runs: leaving the test here would destroy a thread that
    // was not joined, which terminates the program.
    EXPECT_TRUE(ops.read(port_handle(), buffer, sizeof buffer, &done));
    const double elapsed = ms_since(start);
    peer.join();
    EXPECT_EQ(std::string(buffer, done), "0123456789ABCDEF");
    EXPECT_LT(elapsed, 1500);  // ended by the last byte, not by the time-out
}

TEST_F(PtyPortTest, HangUpEndsAReadAtOnceAsAFailure) {
    ASSERT_TRUE(open_port(pty.path().c_str()));
    // A read of 16 bytes may take 10032 ms, so ending within 5000 ms can only be due to the
    // hang-up.
    const PortTimeouts t = {0, 2, 10000, 2, 10000};
    ASSERT_TRUE(ops.set_timeouts(port_handle(), &t));
    std::thread peer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.close_master();
    });
    char buffer[16] = {};
    uint32_t done = 99;
    const auto start = Clock::now();
    EXPECT_FALSE(ops.read(port_handle(), buffer, sizeof buffer, &done));
    const double elapsed = ms_since(start);
    // The peer changes master_, so it has to be joined before the pty is destroyed and looks at
    // that field.
    peer.join();
    EXPECT_EQ(done, 0u);
    EXPECT_LT(elapsed, 5000);
    // The platform says the device has gone, not just that a read failed.
    EXPECT_TRUE(ops.last_error().gone);
    // Once gone, further transfers fail at once too, and an idle look finds it gone.
    const auto again = Clock::now();
    EXPECT_FALSE(ops.read(port_handle(), buffer, sizeof buffer, &done));
    EXPECT_FALSE(ops.write(port_handle(), buffer, sizeof buffer, &done));
    EXPECT_LT(ms_since(again), 5000);
    // still_there() finds the loss without a transfer.
    EXPECT_FALSE(ops.still_there(port_handle()));
    EXPECT_TRUE(ops.last_error().gone);
}

TEST_F(PtyPortTest, StopSignalEndsAReadEarlyWithWhatArrived) {
    ASSERT_TRUE(open_port(pty.path().c_str()));
    const PortTimeouts t = {0, 2, 10000, 2, 100};
    ASSERT_TRUE(ops.set_timeouts(port_handle(), &t));
    pty.write_master("xyz");
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::stop_signal_fire();
    });
    char buffer[16] = {};
    uint32_t done = 0;
    const auto start = Clock::now();
    // A stopped read counts as a success: 3 of the 16 bytes are handed over, long before the 10032
    // ms are up.
    EXPECT_TRUE(ops.read(port_handle(), buffer, sizeof buffer, &done));
    const double elapsed = ms_since(start);
    stopper.join();
    // The signal is shared by the whole process and must be cleared so that later reads are not
    // cut short. The join comes first; otherwise the signal could fire after the clear.
    platform::stop_signal_clear();
    EXPECT_EQ(std::string(buffer, done), "xyz");
    EXPECT_LT(elapsed, 5000);
}

TEST_F(PtyPortTest, PurgeOfInputDiscardsWhatWaits) {
    ASSERT_TRUE(open_port(pty.path().c_str()));
    pty.write_master("stale bytes");
    // Let the pty hand the bytes to the slave's input before purging.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ops.purge(port_handle(), platform::kPurgeTxClear));
    ASSERT_TRUE(ops.purge(port_handle(), platform::kPurgeRxClear));
    // A multiplier of 0 makes the total 50 ms whatever the size of the read, which is enough to
    // show that nothing is left.
    const PortTimeouts t = {0, 0, 50, 2, 100};
    ASSERT_TRUE(ops.set_timeouts(port_handle(), &t));
    char buffer[16] = {};
    uint32_t done = 99;
    EXPECT_TRUE(ops.read(port_handle(), buffer, sizeof buffer, &done));
    EXPECT_EQ(done, 0u);
}

TEST_F(PtyPortTest, LineErrorsOfADeviceWithoutCountersAreNone) {
    ASSERT_TRUE(open_port(pty.path().c_str()));
    // Starts with bits set, so a zero afterwards shows that the call wrote the result and did not
    // just return true.
    uint32_t errors = 0xFFFF;
    EXPECT_TRUE(ops.clear_errors(port_handle(), &errors));
    EXPECT_EQ(errors, 0u);
}

TEST_F(PtyPortTest, BreakIsHeldFor200MsAndSendBreakWaitsForAClose) {
    ASSERT_TRUE(open_port(pty.path().c_str()));
    const auto start = Clock::now();
    EXPECT_TRUE(send_break());
    // send_break() blocks for the whole length of the break, which is what gives the race below
    // its time window.
    EXPECT_GE(ms_since(start), 200);
    close_port();

    // A break from another thread while this one closes: the close waits for the break to end,
    // or the break finds the port closed; it never uses a handle that is gone.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(open_port(pty.path().c_str()));
        int result = -1;
        std::thread breaker([&result] { result = send_break(); });
        // The delays are 0, 20, 40, 60 and 80 ms, all shorter than the 200 ms break. Later rounds
        // tend to close during the break, while the first may close before it has begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
        close_port();
        breaker.join();
        // Either outcome is allowed, but -1 would mean that no result was stored. The join above
        // makes it safe to read what the other thread wrote.
        EXPECT_TRUE(result == 0 || result == 1);
        EXPECT_EQ(port_handle(), platform::kInvalidPort);
    }
    // A break that finds the port closed returns false without being recorded as a port failure.
    EXPECT_EQ(reported_sio_error(), 0);
}

}  // namespace
}  // namespace velk
