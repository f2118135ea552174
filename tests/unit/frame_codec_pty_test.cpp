// The frame codec over a real pty with the drive simulator at the other end: answers accepted
// and refused, what the trace shows of each, the all-ENQ frame on the wire and the time-out of
// a receive nobody answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serial/frame_codec.h"
#include "serial/port_driver.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace velk {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::Fault;

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEnq = 0x05;

Bytes trace_rx() {
    uint8_t rx[16];
    uint8_t tx[16];
    EXPECT_EQ(get_trx_buf(rx, tx), 1);
    return Bytes(rx, rx + 16);
}

Bytes trace_tx() {
    uint8_t rx[16];
    uint8_t tx[16];
    EXPECT_EQ(get_trx_buf(rx, tx), 1);
    return Bytes(tx, tx + 16);
}

// A response as a drive would send it, built here on its own rather than with the library's
// frame code: STX, "U", the axis digit, ten data characters, checksum, ETX.
Bytes answer(char axis_digit, const std::string& data10, bool lower = false) {
    Bytes f = {kStx, 'U', static_cast<uint8_t>(axis_digit)};
    for (char c : data10) f.push_back(static_cast<uint8_t>(c));
    unsigned sum = 0;
    for (size_t i = 1; i <= 12; ++i) sum += f[i];
    const unsigned check = (256 - (sum & 0xFF)) & 0xFF;
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    f.push_back(static_cast<uint8_t>(digits[check >> 4]));
    f.push_back(static_cast<uint8_t>(digits[check & 15]));
    f.push_back(kEtx);
    return f;
}

Bytes with(Bytes f, size_t index, uint8_t value) {
    f[index] = value;
    return f;
}

class CodecPtyTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.start(0x0401));  // axes 0 and 10
        ASSERT_TRUE(open_port(bus.path().c_str()));
    }
    void TearDown() override {
        close_port();
        bus.stop();
    }

    // One exchange as the server thread makes it.
    int exchange(int axis, const char* cmd, char* out, int32_t timeout_ms = 100) {
        send_frame(static_cast<unsigned>(axis), cmd);
        return receive_frame(axis, out, timeout_ms);
    }

    // The line errors the latest frame call read, or kUntouched when it read none.
    static uint32_t reported_line_errors() {
        const LineErrors errors = last_line_errors();
        return errors.read ? errors.flags : kUntouched;
    }

    static constexpr uint32_t kUntouched = 0xDEAD;
    sim::Bus bus;
};

TEST_F(CodecPtyTest, ValidAnswerIsAcceptedAndTheTraceShowsBothFrames) {
    const Bytes reply = answer('0', "0123456789");
    bus.script_raw(0, reply);
    char out[11];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(exchange(0, "n0000000000", out), 1);
    EXPECT_STREQ(out, "0123456789");
    EXPECT_EQ(reported_line_errors(), kUntouched);

    // What went out is what the drive received, byte for byte.
    ASSERT_TRUE(bus.wait_for_frames(1, 2000));
    const std::vector<sim::ReceivedFrame> frames = bus.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Bytes(frames[0].bytes.begin(), frames[0].bytes.end()), trace_tx());
    EXPECT_TRUE(frames[0].checksum_ok);
    EXPECT_EQ(frames[0].axis, 0);
    EXPECT_EQ(frames[0].command, "n0000000000");
    // The answer passed the framing tests: its ETX shows as zero.
    EXPECT_EQ(trace_rx(), with(reply, 15, 0));
}

TEST_F(CodecPtyTest, AnswersInLowerCaseAreAccepted) {
    struct Case {
        const char* name;
        int axis;
        Bytes reply;
    } cases[] = {
        {"checksum digits", 0, answer('0', "000000FF00", true)},
        {"axis digit", 10, answer('a', "0000000000")},
        {"simulator's lower-case answer", 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply.empty()) {
            bus.inject(c.axis, Fault::lower_case);
        } else {
            bus.script_raw(c.axis, c.reply);
        }
        char out[11] = {};
        EXPECT_EQ(exchange(c.axis, "n0000000000", out), 1);
        if (!c.reply.empty()) {
            EXPECT_EQ(trace_rx(), with(c.reply, 15, 0));
        }
    }
}

// Answers whose bytes the test chooses, so that the trace can be checked exactly.
TEST_F(CodecPtyTest, MalformedAnswersAreRefusedAndTheTraceShowsWhatArrived) {
    const Bytes good = answer('0', "0000000000");
    Bytes short_reply(good.begin(), good.begin() + 9);
    struct Case {
        const char* name;
        Bytes reply;
        bool passes_framing;  // ETX then shows as zero and the data reaches out
    } cases[] = {
        {"wrong axis", answer('A', "0000000000"), false},
        {"no STX", with(good, 0, 'S'), false},
        {"byte 1 not U", with(good, 1, 'V'), false},
        {"no ETX", with(good, 15, 0x04), false},
        {"wrong checksum", with(good, 14, good[14] == '0' ? '1' : '0'), true},
        {"axis not hex", with(good, 2, 'G'), false},
        {"axis blank", with(good, 2, ' '), false},
        {"checksum not hex", with(good, 13, 'Z'), true},
        {"checksum with a blank", with(good, 13, ' '), true},
        {"short frame", short_reply, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus.script_raw(0, c.reply);
        char out[11] = "untouched";
        EXPECT_EQ(exchange(0, "n0000000000", out), 0);
        // A pty has no line-error counters: the mask is recorded, and empty.
        EXPECT_EQ(reported_line_errors(), 0u);
        Bytes shown = c.reply;
        shown.resize(16, 0);  // bytes that never arrived are zero
        if (c.passes_framing) shown[15] = 0;
        EXPECT_EQ(trace_rx(), shown);
        EXPECT_STREQ(out, c.passes_framing ? "0000000000" : "untouched");
    }
    // Nothing of the refused answers lingers: the next exchange is clean.
    char out[11] = {};
    EXPECT_EQ(exchange(0, "n0000000000", out), 1);
}

// The simulator's own malformed answers: each is refused, and the line recovers for the next.
TEST_F(CodecPtyTest, InjectedFaultsAreRefused) {
    const Fault faults[] = {Fault::wrong_axis,       Fault::no_stx,       Fault::bad_u,
                            Fault::no_etx,           Fault::bad_checksum, Fault::non_hex_axis,
                            Fault::non_hex_checksum, Fault::short_frame,  Fault::silent};
    for (Fault fault : faults) {
        SCOPED_TRACE(sim::fault_name(fault));
        bus.inject(0, fault);
        char out[11] = {};
        EXPECT_EQ(exchange(0, "n0000000000", out), 0);
        EXPECT_EQ(exchange(0, "n0000000000", out), 1);
    }
}

TEST_F(CodecPtyTest, AllEnqFrameArrivesThreeTimes) {
    EXPECT_TRUE(send_enq_frames());
    ASSERT_TRUE(bus.wait_for_frames(3, 2000));
    Bytes enq(16, kEnq);
    enq.front() = kStx;
    enq.back() = kEtx;
    const std::vector<sim::ReceivedFrame> frames = bus.frames();
    ASSERT_EQ(frames.size(), 3u);
    for (const sim::ReceivedFrame& f : frames) {
        EXPECT_TRUE(f.enq);
        EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.end()), enq);
    }
    EXPECT_EQ(trace_tx(), enq);
}

TEST_F(CodecPtyTest, ReceiveWithNoAnswerReturnsAfterItsTotalTimeout) {
    bus.set_present(0, false);
    send_frame(0, "n0000000000");
    char out[11] = {};
    const auto start = Clock::now();
    EXPECT_FALSE(receive_frame(0, out, 100));
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_GE(elapsed, 132);  // 100 ms + 16 bytes at 2 ms
    EXPECT_LE(elapsed, 132 + 300);
    EXPECT_EQ(reported_line_errors(), 0u);
    EXPECT_EQ(trace_rx(), Bytes(16, 0));
}

TEST_F(CodecPtyTest, TraceCopiesNeverShowAHalfWrittenFrame) {
    // The frames of two exchanges, as complete references.
    char out[11] = {};
    ASSERT_EQ(exchange(0, "n0000000000", out), 1);
    const Bytes tx0 = trace_tx();
    const Bytes rx0 = trace_rx();
    ASSERT_EQ(exchange(10, "R4000000015", out), 1);
    const Bytes tx10 = trace_tx();
    const Bytes rx10 = trace_rx();
    const Bytes zeros(16, 0);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            uint8_t rx[16];
            uint8_t tx[16];
            get_trx_buf(rx, tx);
            const Bytes r(rx, rx + 16);
            const Bytes t(tx, tx + 16);
            if (t != tx0 && t != tx10) ++bad;
            if (r != rx0 && r != rx10 && r != zeros) ++bad;
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(exchange(0, "n0000000000", out), 1);
        EXPECT_EQ(exchange(10, "R4000000015", out), 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace velk
