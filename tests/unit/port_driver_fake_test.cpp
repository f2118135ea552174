// The port driver and the frame codec over a fake port that records every call in order and
// can fail any one of them: the exact sequences, and every failure path with its sio_error and
// com_errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_record.h"
#include "channel/server_thread.h"
#include "platform/serial_port.h"
#include "platform/thread.h"
#include "serial/frame.h"
#include "serial/frame_codec.h"
#include "serial/port_driver.h"
#include "velkcom.h"

namespace velk {
namespace {

using platform::OpenResult;
using platform::PortHandle;
using platform::PortProps;
using platform::PortSettings;
using platform::PortTimeouts;
using Calls = std::vector<std::string>;

// FakePort::call fails for every other handle, so a driver call made while the port is closed
// fails without any scripted failure. SetBaudWithThePortClosedFailsWithBaudError relies on this.
constexpr PortHandle kFakeHandle = 5;
// The low fifteen bits are all set except bit 0, so a flag that must be cleared starts set and
// fBinary, which must be set, starts clear. The upper half holds a mixed pattern, so reserved bits
// that are forced to all ones or all zeros show up as a difference.
constexpr uint32_t kFoundFlags = 0xABCD7FFEu;
// Five different values, so that two swapped fields change the text that str makes, which is
// 7/8/9/10/11 when all is well.
constexpr PortTimeouts kFoundTimeouts = {7, 8, 9, 10, 11};
// The fake's clear_errors stores these bits on every call, whether the call succeeds or not. A
// test that finds them in the reported line errors knows that the codec kept what it read.
constexpr uint32_t kLineMask = platform::kLineFrame | platform::kLineOverrun;

// Joins the fields in the order read interval, read multiplier, read constant, write multiplier,
// write constant. The text serves both as the logged detail of set_timeouts and as an expected
// value. Five ten-digit numbers, four slashes and the terminator need 55 characters, so 80 are
// enough.
std::string str(const PortTimeouts& t) {
    char text[80];
    std::snprintf(text, sizeof text, "%u/%u/%u/%u/%u", t.read_interval, t.read_total_multiplier,
                  t.read_total_constant, t.write_total_multiplier, t.write_total_constant);
    return text;
}

// What the working settings make of each bit of the DCB's flag word: the line runs binary,
// without parity checking or flow control, with DTR and RTS held off; what does not touch that
// stays as the port had it.
enum class FlagRule { set, cleared, kept };

// One row per flag or flag field. The name is used in the failure message, and bits is a mask that
// may cover more than one bit, as the two control fields and the reserved range do.
struct WorkFlag {
    const char* name;
    uint32_t bits;
    FlagRule rule;
};

// The DTR and RTS control fields are two bits wide, hence the shifted 3, and the last row takes
// bits 15 to 31. A new row must keep the union of all masks at 32 bits, which expect_work_flags
// checks.
const WorkFlag kWorkFlags[] = {
    {"fBinary", platform::kFlagBinary, FlagRule::set},
    {"fParity", platform::kFlagParity, FlagRule::cleared},
    {"fOutxCtsFlow", platform::kFlagOutxCtsFlow, FlagRule::cleared},
    {"fOutxDsrFlow", platform::kFlagOutxDsrFlow, FlagRule::cleared},
    {"fDtrControl", 3u << platform::kFlagDtrControlShift, FlagRule::cleared},
    {"fDsrSensitivity", platform::kFlagDsrSensitivity, FlagRule::cleared},
    {"fTXContinueOnXoff", platform::kFlagTxContinueOnXoff, FlagRule::kept},
    {"fOutX", platform::kFlagOutX, FlagRule::cleared},
    {"fInX", platform::kFlagInX, FlagRule::cleared},
    {"fErrorChar", platform::kFlagErrorChar, FlagRule::kept},
    {"fNull", platform::kFlagNull, FlagRule::kept},
    {"fRtsControl", 3u << platform::kFlagRtsControlShift, FlagRule::cleared},
    {"fAbortOnError", platform::kFlagAbortOnError, FlagRule::cleared},
    {"the reserved bits", 0xFFFF8000u, FlagRule::kept},
};

// Compares the flags row by row, so a failure names the flag concerned. Kept rows take their
// expectation from kFoundFlags, not from the fake's current state, so the helper fits only a port
// that was found with those flags. For the reserved bits that gives 0xABCD7FFE & 0xFFFF8000 =
// 0xABCD0000.
void expect_work_flags(uint32_t flags) {
    uint32_t covered = 0;
    for (const WorkFlag& f : kWorkFlags) {
        const uint32_t expected = f.rule == FlagRule::set       ? f.bits
                                  : f.rule == FlagRule::cleared ? 0
                                                                : kFoundFlags & f.bits;
        EXPECT_EQ(flags & f.bits, expected) << f.name;
        covered |= f.bits;
    }
    // Without this check, a bit missing from the table could change in the working settings and no
    // row would notice.
    EXPECT_EQ(covered, 0xFFFFFFFFu) << "every bit has its rule";
}

// The port the fake pretends to have: 19200 7E2 with every flag bit but fBinary set.
PortSettings found_settings() {
    // The length stays zero here, because the fake's get_state hands back the length that the
    // caller passed in. Every other field differs from the working settings or has a recognisable
    // value, so both a forced change and a lost field can be seen.
    PortSettings s = {};
    s.baud_rate = 19200;
    s.flags = kFoundFlags;
    s.xon_lim = 100;
    s.xoff_lim = 200;
    s.byte_size = 7;
    s.parity = 2;
    s.stop_bits = 2;
    s.xon_char = 0x11;
    s.xoff_char = 0x13;
    s.error_char = '?';
    s.eof_char = 0x1A;
    s.evt_char = '!';
    // Marks at offsets 0 and 63 of the native block make a copy that drops it, or cuts it short,
    // fail the memcmp in the open test.
    s.native[0] = 0x5A;
    s.native[63] = 0xA5;
    s.native_valid = true;
    return s;
}

// Holds the script, what the port answers and which calls fail, together with the log of what the
// driver did. Tests that loop over cases assign a new FakePort to the fixture's member. That
// resets script, log and counters at once while the object stays at the address g_fake holds.
struct FakePort {
    Calls calls;
    std::map<std::string, std::vector<int>> failing;  // op -> failing occurrences, 1-based
    // Calls made so far for each op, counted from the creation of this FakePort. Clearing calls
    // does not reset it, so a test that wants the next call to fail scripts occurrence seen[op] +
    // 1.
    std::map<std::string, int> seen;
    OpenResult open_result = OpenResult::opened;
    uint32_t settable_baud = 0;
    PortSettings state = found_settings();
    PortTimeouts timeouts = kFoundTimeouts;
    std::vector<PortSettings> applied;
    std::vector<PortTimeouts> applied_timeouts;
    std::vector<uint8_t> to_read;  // what the next read delivers, at most 16 bytes
    // A whole frame is 16 bytes, so by default a write counts as complete. The value is reported
    // whatever size was asked for, and a smaller one plays a short write.
    uint32_t write_done = 16;      // what a write reports
    std::vector<std::vector<uint8_t>> written;

    // Counts the call and tells whether it is one to fail.
    bool fails(const std::string& op) {
        // The map creates a missing entry as zero, so the first call gets number 1, matching the
        // 1-based occurrences in failing.
        const int n = ++seen[op];
        for (int k : failing[op]) {
            if (k == n) return true;
        }
        return false;
    }
    // Logs the call before deciding its result, so failed calls appear in the sequence too. The
    // occurrence is also counted when the handle is wrong, because fails runs before the handle is
    // compared.
    bool call(const std::string& op, PortHandle port, const std::string& detail = "") {
        calls.push_back(detail.empty() ? op : op + " " + detail);
        const bool failed = fails(op);
        return !failed && port == kFakeHandle;
    }
};

// The ops are lambdas without captures and reach the current fake through this pointer. It is set
// in SetUp and cleared at the end of TearDown, so no op may run outside that span.
FakePort* g_fake = nullptr;

// A port that records every call, filled entry by entry like the system's own tables. It has no
// reasons, no low-latency flag and no RS-485 mode, like a plain UART.
platform::SerialOps fake_ops() {
    platform::SerialOps ops{};
    ops.open = [](const char* name, PortHandle* out) {
        g_fake->calls.push_back(std::string("open ") + name);
        // This just counts the call and its answer is dropped. The result comes from open_result,
        // which can tell a busy port from a failed open, so scripting a failure of "open" has no
        // effect.
        g_fake->fails("open");
        *out = g_fake->open_result == OpenResult::opened ? kFakeHandle : platform::kInvalidPort;
        return g_fake->open_result;
    };
    ops.get_properties = [](PortHandle port, PortProps* props) {
        // Logging the length shows that the caller filled it in before the call: the expected
        // entry is "get_properties 64". A failed call leaves the properties as the caller had
        // them.
        if (!g_fake->call("get_properties", port, std::to_string(props->packet_length))) {
            return false;
        }
        props->settable_baud = g_fake->settable_baud;
        return true;
    };
    ops.get_state = [](PortHandle port, PortSettings* s) {
        if (!g_fake->call("get_state", port, std::to_string(s->dcb_length))) return false;
        // Copying the whole state would overwrite the caller's length with the zero from
        // found_settings, so it is saved here and put back after the copy. That is why the
        // settings applied later still carry 28.
        const uint32_t length = s->dcb_length;
        *s = g_fake->state;
        s->dcb_length = length;
        return true;
    };
    ops.set_state = [](PortHandle port, const PortSettings* s) {
        // Recorded before the outcome is known, so refused settings are listed as well. An open
        // followed by a restore therefore leaves two entries, the working settings first and the
        // found ones second.
        g_fake->applied.push_back(*s);
        return g_fake->call("set_state", port, std::to_string(s->baud_rate));
    };
    ops.get_timeouts = [](PortHandle port, PortTimeouts* t) {
        if (!g_fake->call("get_timeouts", port)) return false;
        *t = g_fake->timeouts;
        return true;
    };
    ops.set_timeouts = [](PortHandle port, const PortTimeouts* t) {
        g_fake->applied_timeouts.push_back(*t);
        return g_fake->call("set_timeouts", port, str(*t));
    };
    ops.set_break = [](PortHandle port) { return g_fake->call("set_break", port); };
    ops.clear_break = [](PortHandle port) { return g_fake->call("clear_break", port); };
    ops.clear_errors = [](PortHandle port, uint32_t* errors) {
        *errors = kLineMask;
        // The flags are stored before this line, so the caller gets them even when the call is
        // scripted to fail.
        return g_fake->call("clear_errors", port);
    };
    ops.purge = [](PortHandle port, uint32_t flags) {
        return g_fake->call("purge", port, std::to_string(flags));
    };
    ops.read = [](PortHandle port, void* buffer, uint32_t size, uint32_t* done) {
        // The bytes are delivered even when the read is scripted to fail, which lets a test check
        // that a valid answer from a failed read is not accepted. Nothing is taken out of to_read,
        // so a second read delivers the same bytes again until the test changes them.
        const bool ok = g_fake->call("read", port, std::to_string(size));
        const size_t n = std::min<size_t>(size, g_fake->to_read.size());
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes. Silence is therefore just a count of zero.
        if (n > 0) std::memcpy(buffer, g_fake->to_read.data(), n);
        *done = static_cast<uint32_t>(n);
        return ok;
    };
    ops.write = [](PortHandle port, const void* buffer, uint32_t size, uint32_t* done) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        // The bytes are kept before the outcome is decided, so written counts attempts, not
        // successes. The transaction test on a vanished device uses its size to count the tries.
        g_fake->written.emplace_back(bytes, bytes + size);
        *done = g_fake->write_done;
        return g_fake->call("write", port, std::to_string(size));
    };
    // Only logs the pause, so the tests check the timing of the protocol without waiting for it.
    // It has no handle and cannot be made to fail.
    ops.sleep = [](uint32_t ms) { g_fake->calls.push_back("sleep " + std::to_string(ms)); };
    ops.close = [](PortHandle port) { return g_fake->call("close", port); };
    ops.verify = [](PortHandle port) { return g_fake->call("verify", port); };
    ops.still_there = [](PortHandle port) { return g_fake->call("still_there", port); };
    return ops;
}

const platform::SerialOps kFakeOps = fake_ops();

// The two get_state calls differ in purpose. The first reads the settings to be restored at close,
// and its failure ends the open, while the second is the basis of the working settings, and its
// failure is tolerated. The two get_timeouts calls are paired in the same way.
const Calls kOpenCalls = {
    "open COM7",      "get_properties 64", "get_state 28", "get_state 28",
    "set_state 9600", "get_timeouts",      "get_timeouts", "set_timeouts 0/2/100/2/100"};

class FakePortTest : public testing::Test {
protected:
    void SetUp() override {
        // The pointer must be set before the ops are installed, since they go through it as soon
        // as the driver calls one.
        g_fake = &fake;
        platform::set_serial_ops(&kFakeOps);
        mark_failures();
    }
    void TearDown() override {
        // The driver's port outlives the fixture, so a port left open would be carried into the
        // next test. It has to be closed while the fake's ops are still installed and g_fake still
        // points at the fake.
        close_port();
        platform::set_serial_ops(nullptr);
        g_fake = nullptr;
    }
    // Opens the port and then empties the logs, so a test sees just its own calls. The counters in
    // seen keep the calls of the open: afterwards set_state stands at 1, and the next one is
    // occurrence 2. A failing ASSERT_TRUE here leaves this helper but not the test that called it.
    void open_fresh() {
        ASSERT_TRUE(open_port("COM7"));
        fake.calls.clear();
        fake.applied.clear();
        fake.applied_timeouts.clear();
        fake.written.clear();
    }
    void fail(const std::string& op, int occurrence) { fake.failing[op].push_back(occurrence); }

    // What the driver reported since the mark: the code of its latest failure, or kUntouched.
    void mark_failures() { failures_seen = last_port_failure().count; }
    // The driver keeps its latest failure, so the code alone could stem from an earlier test or
    // step. An unchanged count means that nothing was reported since the mark, and kUntouched is
    // returned in place of the old code.
    static int32_t reported_sio_error(uint32_t since) {
        const PortFailure failure = last_port_failure();
        return failure.count == since ? kUntouched : failure.sio_error;
    }
    int32_t reported_sio_error() const { return reported_sio_error(failures_seen); }
    // The line errors the latest frame call read, or kUntouchedMask when it read none.
    static uint32_t reported_line_errors() {
        const LineErrors errors = last_line_errors();
        return errors.read ? errors.flags : kUntouchedMask;
    }

    // Stand for "nothing reported". They must differ from each SIO_ERR code a test expects and
    // from kLineMask, or a missing report would look like a real one.
    static constexpr int32_t kUntouched = 12345;
    static constexpr uint32_t kUntouchedMask = 0x8000u;
    FakePort fake;
    uint32_t failures_seen = 0;
};

// ---- open_port --------------------------------------------------------------------------------

TEST_F(FakePortTest, OpenPortMakesTheCallsInOrderAndAppliesTheWorkingSettings) {
    ASSERT_TRUE(open_port("COM7"));
    EXPECT_EQ(fake.calls, kOpenCalls);
    EXPECT_EQ(port_handle(), kFakeHandle);
    EXPECT_EQ(reported_sio_error(), kUntouched);

    // Exactly one entry proves that the open applied its settings in a single step, without
    // passing through a half-changed state.
    ASSERT_EQ(fake.applied.size(), 1u);
    const PortSettings& work = fake.applied[0];
    const PortSettings found = found_settings();
    EXPECT_EQ(work.dcb_length, 28u);
    EXPECT_EQ(work.baud_rate, 9600u);
    EXPECT_EQ(work.byte_size, 8);
    EXPECT_EQ(work.parity, 0);
    EXPECT_EQ(work.stop_bits, 0);
    expect_work_flags(work.flags);
    // Everything else is kept as read, native settings included.
    EXPECT_EQ(work.xon_lim, found.xon_lim);
    EXPECT_EQ(work.xoff_lim, found.xoff_lim);
    EXPECT_EQ(work.xon_char, found.xon_char);
    EXPECT_EQ(work.xoff_char, found.xoff_char);
    EXPECT_EQ(work.error_char, found.error_char);
    EXPECT_EQ(work.eof_char, found.eof_char);
    EXPECT_EQ(work.evt_char, found.evt_char);
    EXPECT_EQ(0, std::memcmp(work.native, found.native, sizeof work.native));
    EXPECT_TRUE(work.native_valid);
    EXPECT_EQ(str(work_timeouts()), "0/2/100/2/100");
}

// result is what open_port returns, 1 or 0. It also decides which handle is expected afterwards,
// so a case with result 1 describes a failed call that the open tolerates.
struct OpenFailure {
    const char* name;
    OpenResult open_result;
    const char* failing_op;  // nullptr: none
    int occurrence;
    int result;
    int32_t sio_error;
    Calls calls;
};

// What has to be undone depends on how far the open got. A failed open closes nothing, unreadable
// properties or settings need just a close, and unreadable time-outs come after the working
// settings were applied, so the found 19200 is set again before the close.
TEST_F(FakePortTest, OpenPortFailuresReportTheirCodeAndLeaveThePortClosed) {
    const int32_t kNone = kUntouched;
    const OpenFailure cases[] = {
        {"sharing violation", OpenResult::busy, nullptr, 0, 0, SIO_ERR_PORT_BUSY, {"open COM7"}},
        {"no such port", OpenResult::failed, nullptr, 0, 0, SIO_ERR_PORT_OPEN, {"open COM7"}},
        {"properties unreadable",
         OpenResult::opened,
         "get_properties",
         1,
         0,
         SIO_ERR_PORT_STATE,
         {"open COM7", "get_properties 64", "close"}},
        {"settings unreadable",
         OpenResult::opened,
         "get_state",
         1,
         0,
         SIO_ERR_PORT_STATE,
         {"open COM7", "get_properties 64", "get_state 28", "close"}},
        {"time-outs unreadable",
         OpenResult::opened,
         "get_timeouts",
         1,
         0,
         SIO_ERR_PORT_TIMEOUTS,
         {"open COM7", "get_properties 64", "get_state 28", "get_state 28", "set_state 9600",
          "get_timeouts", "set_state 19200", "close"}},
        // The working settings and time-outs are applied without looking at the results.
        {"working settings unreadable", OpenResult::opened, "get_state", 2, 1, kNone, kOpenCalls},
        {"working settings refused", OpenResult::opened, "set_state", 1, 1, kNone, kOpenCalls},
        {"working time-outs unreadable", OpenResult::opened, "get_timeouts", 2, 1, kNone,
         kOpenCalls},
        {"working time-outs refused", OpenResult::opened, "set_timeouts", 1, 1, kNone, kOpenCalls},
    };
    for (const OpenFailure& c : cases) {
        SCOPED_TRACE(c.name);
        FakePort fresh;
        // A new fake restarts the occurrence counters, so the occurrence in each case counts from
        // this open alone.
        fake = std::move(fresh);
        fake.open_result = c.open_result;
        if (c.failing_op != nullptr) fail(c.failing_op, c.occurrence);
        mark_failures();

        EXPECT_EQ(open_port("COM7"), c.result);
        EXPECT_EQ(reported_sio_error(), c.sio_error);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(port_handle(), c.result == 1 ? kFakeHandle : platform::kInvalidPort);
        close_port();
    }
}

TEST_F(FakePortTest, TimeoutsUnreadablePutsTheFoundSettingsBack) {
    fail("get_timeouts", 1);
    ASSERT_FALSE(open_port("COM7"));
    // Entry 0 holds the working settings the open had already applied, and entry 1 is the restore
    // that follows the failed time-outs read.
    ASSERT_EQ(fake.applied.size(), 2u);
    const PortSettings& back = fake.applied[1];
    EXPECT_EQ(back.baud_rate, 19200u);
    EXPECT_EQ(back.flags, kFoundFlags);
    EXPECT_EQ(back.byte_size, 7);
    EXPECT_EQ(back.dcb_length, 28u);
}

// ---- best_baud_code ---------------------------------------------------------------------------

TEST_F(FakePortTest, BestBaudCodeIsTheFastestRateTheLatestOpenFound) {
    // The codes do not rise with the speed: 17 means 14400 and 5 means 19200, so a port offering
    // both must give 5, which taking the highest code would miss. With no known rate the answer is
    // 4, the code for 9600.
    const std::pair<uint32_t, int> cases[] = {
        {platform::kBaud9600 | platform::kBaud38400, 6},
        {platform::kBaud14400 | platform::kBaud57600, 19},
        {0, 4},
        {platform::kBaud9600, 4},
        {platform::kBaud14400, 17},
        {platform::kBaud14400 | platform::kBaud19200, 5},
        {0xFFFFFFFFu, 20},
    };
    for (const auto& [bits, code] : cases) {
        fake.settable_baud = bits;
        ASSERT_TRUE(open_port("COM7"));
        EXPECT_EQ(best_baud_code(), code) << std::hex << bits;
        fake.calls.clear();
        // It reads only what the open found.
        fake.settable_baud = 0xFFFFFFFFu;
        // The fake now offers every rate, so an answer other than the earlier code would mean that
        // the port was asked again instead of using what the open had stored.
        EXPECT_EQ(best_baud_code(), code);
        EXPECT_TRUE(fake.calls.empty());
        close_port();
    }
}

// ---- set_baud ---------------------------------------------------------------------------------

struct BaudCase {
    // The multiplier is 2 up to 14400 and 1 from 19200 on. It is counted in milliseconds per byte,
    // so a 16-byte read at 9600 with a constant of 100 may take 16 * 2 + 100 = 132 ms in all.
    int32_t code;
    uint32_t rate;
    uint32_t multiplier;
};

TEST_F(FakePortTest, SetBaudPausesThenAppliesTheRateAndItsMultipliers) {
    const BaudCase cases[] = {{20, 115200, 1}, {19, 57600, 1}, {6, 38400, 1}, {5, 19200, 1},
                              {17, 14400, 2},  {4, 9600, 2},   {7, 9600, 2}};
    open_fresh();
    // The read constant is whatever the latest receive set; set_baud keeps it.
    work_timeouts().read_total_constant = 250;
    for (const BaudCase& c : cases) {
        SCOPED_TRACE(c.code);
        fake.calls.clear();
        fake.applied.clear();
        int32_t gap = 0;
        EXPECT_TRUE(set_baud(c.code, &gap));
        EXPECT_EQ(gap, 1);
        const std::string m = std::to_string(c.multiplier);
        // There is no get_state in the sequence, so set_baud works from the settings the driver
        // already holds. The pause comes first, before the rate changes.
        EXPECT_EQ(fake.calls, (Calls{"sleep 10", "set_state " + std::to_string(c.rate),
                                     "set_timeouts 0/" + m + "/250/" + m + "/100"}));
        ASSERT_EQ(fake.applied.size(), 1u);
        expect_work_flags(fake.applied[0].flags);
        EXPECT_EQ(fake.applied[0].byte_size, 8);
    }
    EXPECT_EQ(reported_sio_error(), kUntouched);
}

// The two cases differ in the time-outs the driver holds afterwards. When the rate is refused the
// multiplier stays at 2, but when the time-outs are refused it already reads 1, because the held
// copy is changed before it is applied.
TEST_F(FakePortTest, SetBaudFailuresReportBaudErrorAndStillStoreTheGap) {
    struct Case {
        const char* failing_op;
        Calls calls;
        const char* timeouts_after;
    } cases[] = {
        {"set_state", {"sleep 10", "set_state 115200"}, "0/2/100/2/100"},
        {"set_timeouts",
         {"sleep 10", "set_state 115200", "set_timeouts 0/1/100/1/100"},
         "0/1/100/1/100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing_op);
        FakePort fresh;
        fake = std::move(fresh);
        open_fresh();
        mark_failures();
        // The open has already made one call of each of these ops, so the count plus one picks the
        // call that set_baud makes.
        fail(c.failing_op, fake.seen[c.failing_op] + 1);
        int32_t gap = 0;
        EXPECT_FALSE(set_baud(20, &gap));
        EXPECT_EQ(gap, 1);
        EXPECT_EQ(reported_sio_error(), SIO_ERR_BAUD);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(str(work_timeouts()), c.timeouts_after);
        EXPECT_EQ(port_handle(), kFakeHandle);  // the port stays open
        close_port();
    }
}

TEST_F(FakePortTest, SetBaudWithThePortClosedFailsWithBaudError) {
    int32_t gap = 0;
    EXPECT_FALSE(set_baud(4, &gap));
    EXPECT_EQ(gap, 1);
    EXPECT_EQ(reported_sio_error(), SIO_ERR_BAUD);
    // Unlike send_break and the frame calls, set_baud does not stop early on a closed port. It
    // pauses and tries to apply the rate, and the failure comes from the op refusing the invalid
    // handle.
    EXPECT_EQ(fake.calls, (Calls{"sleep 10", "set_state 9600"}));
}

// ---- send_break and close_port ----------------------------------------------------------------

TEST_F(FakePortTest, SendBreakHoldsTheBreakFor200Ms) {
    open_fresh();
    EXPECT_TRUE(send_break());
    EXPECT_EQ(fake.calls, (Calls{"set_break", "sleep 200", "clear_break"}));
    EXPECT_EQ(reported_sio_error(), kUntouched);
}

// A break that could not be started is not waited for or cleared, so the first sequence ends after
// one call. Opening the port makes neither call, so occurrence 1 is the one made by send_break.
TEST_F(FakePortTest, SendBreakFailuresReportZeroAndLeaveSioErrorAlone) {
    const std::pair<const char*, Calls> cases[] = {
        {"set_break", {"set_break"}},
        {"clear_break", {"set_break", "sleep 200", "clear_break"}},
    };
    for (const auto& [op, calls] : cases) {
        SCOPED_TRACE(op);
        FakePort fresh;
        fake = std::move(fresh);
        open_fresh();
        fail(op, 1);
        EXPECT_FALSE(send_break());
        EXPECT_EQ(fake.calls, calls);
        EXPECT_EQ(reported_sio_error(), kUntouched);
        close_port();
    }
}

TEST_F(FakePortTest, SendBreakAndClosePortWithThePortClosedTouchNothing) {
    EXPECT_FALSE(send_break());
    close_port();
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(port_handle(), platform::kInvalidPort);
}

TEST_F(FakePortTest, ClosePortRestoresSettingsThenTimeoutsThenCloses) {
    open_fresh();
    int32_t gap = 0;
    // Moves the rate and the time-outs away from what the open applied, so the close below has to
    // restore the values found at open, not the previous ones.
    ASSERT_TRUE(set_baud(20, &gap));
    fake.calls.clear();
    fake.applied.clear();
    close_port();
    EXPECT_EQ(fake.calls,
              (Calls{"set_state 19200", "set_timeouts " + str(kFoundTimeouts), "close"}));
    ASSERT_EQ(fake.applied.size(), 1u);
    EXPECT_EQ(fake.applied[0].flags, kFoundFlags);
    EXPECT_EQ(fake.applied[0].byte_size, 7);
    EXPECT_EQ(fake.applied[0].parity, 2);
    EXPECT_EQ(fake.applied[0].stop_bits, 2);
    EXPECT_EQ(port_handle(), platform::kInvalidPort);
}

TEST_F(FakePortTest, ClosePortIgnoresFailuresAndEndsClosed) {
    for (const char* op : {"set_state", "set_timeouts", "close"}) {
        SCOPED_TRACE(op);
        FakePort fresh;
        fake = std::move(fresh);
        open_fresh();
        fail(op, fake.seen[op] + 1);
        close_port();
        // All three restoring calls are made whichever one fails: a refused setting must not keep
        // the port from being closed.
        EXPECT_EQ(fake.calls.size(), 3u);
        EXPECT_EQ(port_handle(), platform::kInvalidPort);
    }
}

TEST_F(FakePortTest, ReopenSavesTheSettingsFoundThenNotThoseOfTheFirstOpen) {
    open_fresh();
    close_port();
    // Another program changes the port while it is closed.
    fake.state.baud_rate = 38400;
    fake.timeouts = PortTimeouts{1, 2, 3, 4, 5};
    open_fresh();
    close_port();
    // open_fresh emptied the log, so these are the calls of the second close alone. Settings saved
    // once at the first open would show up here as 19200 and 7/8/9/10/11.
    EXPECT_EQ(fake.calls, (Calls{"set_state 38400", "set_timeouts 1/2/3/4/5", "close"}));
}

// ---- The frame codec --------------------------------------------------------------------------

// A frame from what lies between its STX and ETX.
std::vector<uint8_t> framed(const std::string& inner) {
    // STX and ETX are separate literals because a hex escape takes in every hex digit that follows
    // it, so "\x02" directly before "3T4" would be read as one larger number. Fourteen characters
    // inside give the 16-byte frame.
    const std::string frame = "\x02" + inner + "\x03";
    return {frame.begin(), frame.end()};
}

// A valid answer with the data "00C0FFEE12", as axis 1, 2, 3 or 9 sends it, written out: 'U',
// the axis digit, the data and the checksum.
std::vector<uint8_t> valid_response(int axis) {
    // The checksum is the two's complement of the low byte of the sum of the characters before it,
    // as two hex digits. For axis 1 the sum is 0x2D2, so the digits are 0x100 - 0xD2 = 2E, and
    // each higher axis digit lowers it by one. The frames are written out so that the codec is not
    // checked against its own arithmetic.
    switch (axis) {
        case 1:
            return framed("U100C0FFEE122E");
        case 2:
            return framed("U200C0FFEE122D");
        case 3:
            return framed("U300C0FFEE122C");
        case 9:
            return framed("U900C0FFEE1226");
    }
    ADD_FAILURE() << "no answer written out for axis " << axis;
    return {};
}

std::vector<uint8_t> trace_rx() {
    uint8_t rx[16];
    uint8_t tx[16];
    // Both buffers are filled in one call, so each helper needs room for both and returns the half
    // it wants.
    get_trx_buf(rx, tx);
    return {rx, rx + 16};
}

std::vector<uint8_t> trace_tx() {
    uint8_t rx[16];
    uint8_t tx[16];
    get_trx_buf(rx, tx);
    return {tx, tx + 16};
}

TEST_F(FakePortTest, SendFrameChecksThePortOnceClearsErrorsPurgesBothQueuesThenWrites) {
    open_fresh();
    EXPECT_TRUE(send_frame(3, "T4000000090"));
    // The purge has to come before the write, as it empties the output queue too and would
    // otherwise drop the frame just sent.
    EXPECT_EQ(fake.calls, (Calls{"verify", "clear_errors", "purge 12", "write 16"}));
    ASSERT_EQ(fake.written.size(), 1u);
    // Written out: the axis digit, the command and the checksum 8C.
    EXPECT_EQ(fake.written[0], framed("3T40000000908C"));
    EXPECT_EQ(trace_tx(), fake.written[0]);
    // The clear_errors before the write did read flags from the fake, but they belong to the time
    // before this frame and are not reported.
    EXPECT_EQ(reported_line_errors(), kUntouchedMask);
}

// Writing 15 of 16 bytes counts as a failure even though the call itself succeeded. The second
// clear_errors, made after the write, supplies the flags that are reported.
TEST_F(FakePortTest, SendFrameFailureRecordsTheLineErrors) {
    struct Case {
        const char* name;
        bool write_fails;
        uint32_t write_done;
    } cases[] = {{"write failed", true, 16}, {"short write", false, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePort fresh;
        fake = std::move(fresh);
        open_fresh();
        if (c.write_fails) fail("write", 1);
        fake.write_done = c.write_done;
        EXPECT_FALSE(send_frame(0, "T4000000090"));
        EXPECT_EQ(fake.calls,
                  (Calls{"verify", "clear_errors", "purge 12", "write 16", "clear_errors"}));
        EXPECT_EQ(reported_line_errors(), kLineMask);
        close_port();
    }
}

TEST_F(FakePortTest, FrameOperationsWithThePortClosedTouchNothing) {
    char out[11] = {};
    EXPECT_FALSE(send_frame(0, "T4000000090"));
    EXPECT_FALSE(receive_frame(0, out, 100));
    EXPECT_FALSE(send_enq_frames());
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(reported_line_errors(), kUntouchedMask);
}

TEST_F(FakePortTest, SendFrameToAnAxisPastFSendsNothing) {
    open_fresh();
    // The axis is sent as one hex digit, so 15 is the last that fits. The refusal comes before the
    // port is checked, as the empty call log shows.
    EXPECT_FALSE(send_frame(16, "T4000000090"));
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(FakePortTest, ReceiveFrameSetsTheReadConstantBeforeReadingAndHandsOutTheData) {
    open_fresh();
    int32_t gap = 0;
    ASSERT_TRUE(set_baud(20, &gap));
    fake.calls.clear();
    fake.to_read = valid_response(9);
    char out[11];
    // The filler makes a missing terminator visible: ten data characters and the zero exactly fill
    // the eleven bytes, and an unterminated result would not compare equal.
    std::memset(out, 'x', sizeof out);
    EXPECT_TRUE(receive_frame(9, out, 1000));
    // Just the read constant changes, to the caller's 1000. The multiplier of 1 is the one
    // set_baud left behind, so the two calls share the same held time-outs.
    EXPECT_EQ(fake.calls, (Calls{"set_timeouts 0/1/1000/1/100", "read 16"}));
    EXPECT_STREQ(out, "00C0FFEE12");
    EXPECT_EQ(work_timeouts().read_total_constant, 1000u);
    EXPECT_EQ(reported_line_errors(), kUntouchedMask);
    // Passed the framing tests: ETX shows as zero in the trace.
    std::vector<uint8_t> shown = fake.to_read;
    shown[15] = 0;
    EXPECT_EQ(trace_rx(), shown);
}

TEST_F(FakePortTest, ReceiveFrameFailuresRecordTheLineErrors) {
    std::vector<uint8_t> wrong_sum = valid_response(2);
    // Index 0 is STX, 1 and 2 are the letter and the axis digit, 3 to 12 the data, 13 and 14 the
    // checksum and 15 ETX. Changing index 14 turns 2D into 20 and leaves the framing intact, so
    // the checksum alone can reject the frame.
    wrong_sum[14] = wrong_sum[14] == '0' ? '1' : '0';
    std::vector<uint8_t> no_etx = valid_response(2);
    no_etx[15] = 'x';
    std::vector<uint8_t> short_frame = valid_response(2);
    short_frame.pop_back();
    // The cases follow the stages of a receive. No bytes at all is a time-out, while some but too
    // few is a rejected frame, and a failed read is reported as such even though the buffer holds
    // a valid answer.
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        bool read_fails;
        const char* out_after;  // what out holds afterwards
        RxOutcome outcome;
        RejectReason reason;
    } cases[] = {
        {"read failed", valid_response(2), true, "untouched", RxOutcome::read_failed,
         RejectReason::none},
        {"short read", short_frame, false, "untouched", RxOutcome::rejected, RejectReason::length},
        {"silence", {}, false, "untouched", RxOutcome::timed_out, RejectReason::none},
        {"wrong axis", valid_response(3), false, "untouched", RxOutcome::rejected,
         RejectReason::axis_digit},
        {"no ETX", no_etx, false, "untouched", RxOutcome::rejected, RejectReason::framing},
        // The data reaches out before the checksum is judged.
        {"wrong checksum", wrong_sum, false, "00C0FFEE12", RxOutcome::rejected,
         RejectReason::checksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePort fresh;
        fake = std::move(fresh);
        open_fresh();
        fake.to_read = c.answer;
        if (c.read_fails) fail("read", 1);
        char out[11] = "untouched";
        EXPECT_FALSE(receive_frame(2, out, 100));
        EXPECT_EQ(fake.calls, (Calls{"set_timeouts 0/2/100/2/100", "read 16", "clear_errors"}));
        EXPECT_EQ(reported_line_errors(), kLineMask);
        EXPECT_STREQ(out, c.out_after);
        EXPECT_EQ(last_receive().outcome, c.outcome);
        EXPECT_EQ(last_receive().reason, c.reason);
        close_port();
    }
}

TEST_F(FakePortTest, ReceiveFrameClearsTheTraceBeforeEachRead) {
    open_fresh();
    char out[11];
    fake.to_read = valid_response(1);
    ASSERT_TRUE(receive_frame(1, out, 100));
    // Five bytes after a complete frame: if the trace were not cleared first, bytes 5 to 15 would
    // still show the previous answer.
    fake.to_read.resize(5);
    EXPECT_FALSE(receive_frame(1, out, 100));
    std::vector<uint8_t> shown(16, 0);
    std::copy(fake.to_read.begin(), fake.to_read.end(), shown.begin());
    EXPECT_EQ(trace_rx(), shown);
}

TEST_F(FakePortTest, SendEnqFramesPurgesOutputThenWritesThreeTimes15MsApart) {
    open_fresh();
    EXPECT_TRUE(send_enq_frames());
    // The pause stands before each write, the first included, and the output queue is purged just
    // once, since a later purge could drop a frame that is still being sent.
    EXPECT_EQ(fake.calls, (Calls{"purge 4", "sleep 15", "write 16", "sleep 15", "write 16",
                                 "sleep 15", "write 16"}));
    std::vector<uint8_t> enq(16, frame::kEnq);
    enq.front() = frame::kStx;
    enq.back() = frame::kEtx;
    ASSERT_EQ(fake.written.size(), 3u);
    for (const auto& w : fake.written) EXPECT_EQ(w, enq);
    EXPECT_EQ(trace_tx(), enq);
}

TEST_F(FakePortTest, SendEnqFramesFailureStopsAndOnlyTheThirdRecordsLineErrors) {
    const Calls all = {"purge 4",  "sleep 15", "write 16", "sleep 15",
                       "write 16", "sleep 15", "write 16"};
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        FakePort fresh;
        fake = std::move(fresh);
        open_fresh();
        fail("write", failing);
        EXPECT_FALSE(send_enq_frames());
        // One purge, then a pause and a write per attempt: failing at the second write gives 1 + 2
        // * 2 = 5 calls. The sequence must end with the failed write, except at the third, where
        // the line errors are read as well.
        Calls expected(all.begin(), all.begin() + 1 + 2 * failing);
        if (failing == 3) expected.push_back("clear_errors");
        EXPECT_EQ(fake.calls, expected);
        EXPECT_EQ(reported_line_errors(), failing == 3 ? kLineMask : kUntouchedMask);
        close_port();
    }
}

TEST_F(FakePortTest, SendEnqFramesDoesNotLookAtTheCountWritten) {
    open_fresh();
    // The same short count makes send_frame fail; here the result of the write call alone decides.
    fake.write_done = 3;
    EXPECT_TRUE(send_enq_frames());
}

// ---- low latency and RS-485 on an adapter that has them ----------------------------------------

// What the adapter's driver holds beyond the DCB, as the fake's extra ops see it.
struct AdapterModes {
    // The RS-485 values start with bit 0x20 and delays of 3 and 4, which the driver has to carry
    // over unchanged. Unlike FakePort::applied, rs485_applied lists just the settings the device
    // accepted.
    bool low_latency = false;
    bool low_latency_refused = false;  // as a device without the flag, a pty
    platform::Rs485Settings rs485 = {0x20, 3, 4, {}, false};
    bool rs485_refused = false;
    std::vector<platform::Rs485Settings> rs485_applied;
};
AdapterModes* g_modes = nullptr;

platform::SerialOps adapter_ops() {
    platform::SerialOps ops = kFakeOps;
    ops.get_low_latency = [](PortHandle port, bool* on) {
        // The call is logged before the refusal, so a test can see that the driver asked and then
        // left the flag alone.
        if (!g_fake->call("get_low_latency", port) || g_modes->low_latency_refused) return false;
        *on = g_modes->low_latency;
        return true;
    };
    ops.set_low_latency = [](PortHandle port, bool on) {
        if (!g_fake->call("set_low_latency", port, on ? "on" : "off")) return false;
        g_modes->low_latency = on;
        return true;
    };
    ops.get_rs485 = [](PortHandle port, platform::Rs485Settings* s) {
        if (!g_fake->call("get_rs485", port) || g_modes->rs485_refused) return false;
        *s = g_modes->rs485;
        return true;
    };
    ops.set_rs485 = [](PortHandle port, const platform::Rs485Settings* s) {
        if (!g_fake->call("set_rs485", port, std::to_string(s->flags))) return false;
        g_modes->rs485_applied.push_back(*s);
        g_modes->rs485 = *s;
        return true;
    };
    return ops;
}

class AdapterTest : public FakePortTest {
protected:
    void SetUp() override {
        // The base class installs the plain ops and marks the failures first; the extended table
        // then replaces the plain one before any port is opened.
        FakePortTest::SetUp();
        g_modes = &modes;
        ops = adapter_ops();
        platform::set_serial_ops(&ops);
    }
    void TearDown() override {
        // Runs first because closing the port may put the low-latency flag and the RS-485 settings
        // back, and those ops still need g_modes. The chosen mode and the environment belong to
        // the whole process and would otherwise reach later tests.
        FakePortTest::TearDown();
        set_rs485_config(kRs485Absent);
        unsetenv("VELKCOM_RS485");
        unsetenv("VELKCOM_LOW_LATENCY");
        g_modes = nullptr;
    }
    AdapterModes modes;
    platform::SerialOps ops{};
};

TEST_F(AdapterTest, LowLatencyIsSetAtOpenAndPutBackAtClose) {
    ASSERT_TRUE(open_port("COM7"));
    // Skips the calls every open makes, so what remains is what the adapter adds: the flag is read
    // and set after the time-outs have been applied.
    const Calls opened(fake.calls.begin() + static_cast<long>(kOpenCalls.size()), fake.calls.end());
    EXPECT_EQ(opened, (Calls{"get_low_latency", "set_low_latency on"}));
    EXPECT_TRUE(modes.low_latency);
    fake.calls.clear();
    close_port();
    EXPECT_EQ(fake.calls, (Calls{"set_state 19200", "set_timeouts " + str(kFoundTimeouts),
                                 "set_low_latency off", "close"}));
    EXPECT_FALSE(modes.low_latency);
}

TEST_F(AdapterTest, LowLatencyAlreadyOnOrUnknownIsLeftAlone) {
    struct Case {
        const char* name;
        bool on;
        bool refused;
        const char* variable;
    } cases[] = {
        {"already on", true, false, nullptr},
        {"no such flag", false, true, nullptr},
        {"turned off by VELKCOM_LOW_LATENCY=0", false, false, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modes.low_latency = c.on;
        modes.low_latency_refused = c.refused;
        if (c.variable != nullptr) setenv("VELKCOM_LOW_LATENCY", c.variable, 1);
        fake.calls.clear();
        ASSERT_TRUE(open_port("COM7"));
        close_port();
        unsetenv("VELKCOM_LOW_LATENCY");
        // Searching backwards from position 0 finds the text just at the start of the entry, so
        // this says that no call begins with set_low_latency, whatever its argument, at open or at
        // close.
        for (const std::string& call : fake.calls) EXPECT_NE(call.rfind("set_low_latency", 0), 0u);
        EXPECT_EQ(modes.low_latency, c.on);
    }
}

TEST_F(AdapterTest, Rs485IsReadChangedAndPutBackWhenChosen) {
    struct Case {
        const char* name;
        int32_t config;
        const char* variable;
        uint32_t found_flags;
        uint32_t applied_flags;  // 0: nothing applied
    } cases[] = {
        // Enabled with RTS raised while sending; the other bits and the delays are kept.
        {"from the file", 1, nullptr, 0x20 | platform::kRs485RtsAfterSend, 0x20 | 0x3},
        {"variable wins over the file", 0, "1", 0x20, 0x23},
        {"turned off", kRs485Absent, "0", 0x23, 0x22},
        {"absent", kRs485Absent, nullptr, 0x20, 0},
        {"already as chosen", 1, nullptr, 0x23, 0},
    };
    // With 0x20 and the after-send bit found, the applied value is 0x23: bits 0 and 1 are set, the
    // after-send bit is cleared and 0x20 is kept. Turning the mode off clears bit 0 alone, so 0x23
    // becomes 0x22. When the port already has the chosen value nothing is written, and the close
    // then has nothing to restore.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modes = AdapterModes{};
        modes.rs485.flags = c.found_flags;
        set_rs485_config(c.config);
        if (c.variable != nullptr) setenv("VELKCOM_RS485", c.variable, 1);
        ASSERT_TRUE(open_port("COM7"));
        // The variable is removed before the close, so the restore must rest on what the open
        // remembered, not on reading the choice again.
        unsetenv("VELKCOM_RS485");
        if (c.applied_flags == 0) {
            EXPECT_TRUE(modes.rs485_applied.empty());
            close_port();
            EXPECT_TRUE(modes.rs485_applied.empty());
            continue;
        }
        ASSERT_EQ(modes.rs485_applied.size(), 1u);
        EXPECT_EQ(modes.rs485_applied[0].flags, c.applied_flags);
        EXPECT_EQ(modes.rs485_applied[0].delay_rts_before_send, 3u);
        EXPECT_EQ(modes.rs485_applied[0].delay_rts_after_send, 4u);
        close_port();
        // The second entry is the restore made by the close, which brings back the flags that were
        // found.
        ASSERT_EQ(modes.rs485_applied.size(), 2u);
        EXPECT_EQ(modes.rs485.flags, c.found_flags);
    }
}

TEST_F(AdapterTest, Rs485RefusedLeavesThePortOpenAndNothingToPutBack) {
    // ftdi_sio refuses to read the RS-485 settings; 8250 reads them and refuses to set them.
    struct Case {
        const char* name;
        bool read_refused;
        bool set_refused;
    } cases[] = {{"as ftdi_sio", true, false}, {"as 8250", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modes = AdapterModes{};
        modes.rs485_refused = c.read_refused;
        fake.calls.clear();
        // The fake is not replaced between these cases, so the occurrence is taken from the
        // running count.
        if (c.set_refused) fail("set_rs485", fake.seen["set_rs485"] + 1);
        set_rs485_config(1);
        ASSERT_TRUE(open_port("COM7"));
        EXPECT_EQ(reported_sio_error(), kUntouched);
        EXPECT_EQ(port_handle(), kFakeHandle) << "the link runs as the device allows";
        // Drops the calls of the open, where a refused set_rs485 is expected, so the loop below
        // judges the close alone.
        fake.calls.clear();
        close_port();
        for (const std::string& call : fake.calls) EXPECT_NE(call.rfind("set_rs485", 0), 0u);
    }
}

// ---- a device that goes away under the port (an unplugged USB adapter)
// ---------------------------

// What an unplugged adapter's tty answers, as the platform reports it: poll finds it hung up,
// reads end with nothing, every other call fails with EIO; a descriptor closed under the
// library fails its check.
platform::PortError g_port_error = {nullptr, 0, false};

// Adds a reason to the plain table. The driver learns from it whether a failed call means that the
// device has gone.
platform::SerialOps gone_ops() {
    platform::SerialOps ops = kFakeOps;
    ops.last_error = [] { return g_port_error; };
    return ops;
}

class GoneDeviceTest : public FakePortTest {
protected:
    void SetUp() override {
        FakePortTest::SetUp();
        ops = gone_ops();
        platform::set_serial_ops(&ops);
    }
    void TearDown() override {
        FakePortTest::TearDown();
        g_port_error = {nullptr, 0, false};
    }
    // Sets just the reason, with error 5 (EIO) and the mark that the device has gone. It makes no
    // call fail, so a test pairs it with fail for the op concerned.
    void unplug(const char* call) { g_port_error = {call, 5, true}; }
    platform::SerialOps ops{};
};

TEST_F(GoneDeviceTest, AReadThatFailsBecauseTheDeviceWentAwayIsToldApartFromOtherFailures) {
    struct Case {
        const char* name;
        platform::PortError error;
        RxOutcome outcome;
    } cases[] = {
        {"device gone (EIO)", {"read", 5, true}, RxOutcome::port_gone},
        {"another failure", {"poll", 12, false}, RxOutcome::read_failed},
    };
    // Both cases script the same failed read, and just the reason differs, so the outcome must
    // come from the mark in the reason. The fake is kept across the loop, which is why the
    // occurrence is counted from seen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_fresh();
        g_port_error = c.error;
        fail("read", fake.seen["read"] + 1);
        char out[11] = "untouched";
        EXPECT_FALSE(receive_frame(2, out, 100));
        EXPECT_EQ(last_receive().outcome, c.outcome);
        EXPECT_STREQ(out, "untouched");
        close_port();
    }
}

TEST_F(GoneDeviceTest, APortThatFailsItsCheckIsNeitherWrittenNorRead) {
    open_fresh();
    unplug("fstat");
    fail("verify", 1);
    EXPECT_FALSE(send_frame(1, "T4000000090"));
    char out[11] = "untouched";
    EXPECT_FALSE(receive_frame(1, out, 100));
    // The single verify belongs to send_frame, which then stops without clearing errors, purging
    // or writing. receive_frame still sets its time-outs but does not read, and it reports the
    // device as gone.
    EXPECT_EQ(fake.calls, (Calls{"verify", "set_timeouts 0/2/100/2/100"}));
    EXPECT_TRUE(fake.written.empty());
    EXPECT_EQ(last_receive().outcome, RxOutcome::port_gone);
}

TEST_F(GoneDeviceTest, ATransactionOnAVanishedDeviceMakesOneAttemptWhateverTheRetryCount) {
    channel_record& r = the_record();
    open_fresh();
    put(r.cur_axis, 1);
    // Three retries are allowed, so more than one write would show that the transaction kept
    // trying on a device that cannot answer.
    put(r.retry_count, 3);
    put(r.gap_ms, 0);
    put(r.slots[1].timeout_ms, 100);
    std::memcpy(r.slots[1].cmd, "R4000001000", kCommandLength);
    unplug("read");
    fail("read", 1);
    // The second term lies 10,000,000 microseconds, ten seconds, ahead of the monotonic clock, so
    // the short transaction here is far from reaching it.
    EXPECT_FALSE(run_transaction({0, platform::monotonic_us() + 10'000'000u, kNoRepoint}));
    EXPECT_EQ(fake.written.size(), 1u);
    EXPECT_EQ(get(r.slots[1].result), 2);
    // The record is shared by all tests in the process, so the fields that would suggest a pending
    // or failed transfer are set back.
    put(r.cur_axis, 0);
    put(r.slots[1].result, 0);
}

TEST_F(GoneDeviceTest, AVanishedDeviceIsKeptAsPortLostWithItsReasonAndClosedWithoutFailing) {
    open_fresh();
    unplug("read");
    mark_failures();
    EXPECT_TRUE(port_still_there()) << "the fake's device is there";
    // The call and error number are not passed in: the report takes them from the last error of
    // the platform, which unplug set to a read that failed with 5.
    report_port_lost("transfer");
    EXPECT_EQ(reported_sio_error(), SIO_ERR_PORT_LOST);
    EXPECT_STREQ(last_port_failure().cause.call, "read");
    EXPECT_EQ(last_port_failure().cause.error, 5);
    // Every restoring call fails on a device that has gone; the port still ends closed.
    for (const char* op : {"set_state", "set_timeouts", "close"}) fail(op, fake.seen[op] + 1);
    close_port();
    EXPECT_EQ(port_handle(), platform::kInvalidPort);
    fail("still_there", fake.seen["still_there"] + 1);
    // still_there is scripted to fail, yet the answer is true, so for a closed port it does not
    // depend on the device.
    EXPECT_TRUE(port_still_there()) << "a closed port has nothing to lose";
}

// Both refusals return the same OpenResult::failed. The mark in the reason decides whether the
// failure is kept: set, the attempt stays silent so that it can be repeated, and clear,
// SIO_ERR_PORT_OPEN is reported.
TEST_F(GoneDeviceTest, AnAbsentDeviceIsTriedAgainWithoutAWordAndAnyOtherRefusalIsKept) {
    fake.open_result = OpenResult::failed;
    g_port_error = {"open", 2, true};  // ENOENT: the node is not back yet
    mark_failures();
    EXPECT_FALSE(reopen_port("COM7"));
    EXPECT_EQ(reported_sio_error(), kUntouched);
    g_port_error = {"open", 13, false};  // EACCES: back, but not for this user
    EXPECT_FALSE(reopen_port("COM7"));
    EXPECT_EQ(reported_sio_error(), SIO_ERR_PORT_OPEN);
    fake.open_result = OpenResult::opened;
    EXPECT_TRUE(reopen_port("COM7"));
}

// ---- what the server thread records -----------------------------------------------------------

// The codec only reports the line errors; the server thread puts them in the record, where
// get_com_errlog finds them, and only after a transfer that failed.
TEST_F(FakePortTest, TheServerThreadRecordsTheLineErrorsOfAFailedTransactionOnly) {
    channel_record& r = the_record();
    open_fresh();
    put(r.cur_axis, 2);
    put(r.retry_count, 0);
    put(r.gap_ms, 0);
    put(r.slots[2].timeout_ms, 100);
    std::memcpy(r.slots[2].cmd, "T4000000090", kCommandLength);
    // Starts from a value the fake never reports, so the check after the successful transfer can
    // tell an untouched field from one overwritten with zero.
    put(r.com_errors, kUntouchedMask);

    const RequestTerms terms = {0, platform::monotonic_us() + 10'000'000u, kNoRepoint};
    fake.to_read = valid_response(2);
    EXPECT_TRUE(run_transaction(terms));
    EXPECT_EQ(get(r.com_errors), kUntouchedMask);

    // With nothing to deliver the read ends with a count of zero, which the codec treats as a
    // time-out. No retries are allowed, so this one silent attempt fails the transaction.
    fake.to_read.clear();  // the drive stays silent
    EXPECT_FALSE(run_transaction(terms));
    EXPECT_EQ(get(r.com_errors), kLineMask);
    EXPECT_EQ(get(r.slots[2].result), 2);

    // Clears the traces of the failed transfer from the shared record, so that later tests do not
    // find its line errors or its result.
    put(r.com_errors, 0);
    put(r.cur_axis, 0);
    put(r.slots[2].result, 0);
}

}  // namespace
}  // namespace velk
