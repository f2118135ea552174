// Frames built and checked without a port: the worked examples of the protocol and every way a
// response can be malformed.
#include "serial/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "serial/baud_table.h"
#include "velkcom.h"
#include "velkcom_text.h"

namespace velk::frame {
namespace {

std::vector<uint8_t> bytes(const uint8_t* frame) {
    return {frame, frame + kFrameSize};
}

// A response frame from the text of bytes 1 to 14 (16 characters with STX and ETX around).
std::vector<uint8_t> response(const std::string& body) {
    std::vector<uint8_t> f(kFrameSize, 0);
    f[0] = kStx;
    for (size_t i = 0; i < body.size() && i + 1 < kFrameSize - 1; ++i) {
        f[i + 1] = static_cast<uint8_t>(body[i]);
    }
    f[15] = kEtx;
    return f;
}

TEST(Frame, RequestToAxis0CarriesItsChecksumAsUpperCaseDigits) {
    uint8_t f[kFrameSize] = {};
    ASSERT_TRUE(build_request(f, 0, "T4000000090"));
    const std::vector<uint8_t> expected = {0x02, 0x30, 0x54, 0x34, 0x30, 0x30, 0x30, 0x30,
                                           0x30, 0x30, 0x30, 0x39, 0x30, 0x38, 0x46, 0x03};
    EXPECT_EQ(bytes(f), expected);
    EXPECT_EQ(checksum(f), 0x8F);
}

TEST(Frame, RequestToAxis10CarriesDigitAAndTheChecksumCoversIt) {
    uint8_t f0[kFrameSize] = {};
    uint8_t f10[kFrameSize] = {};
    ASSERT_TRUE(build_request(f0, 0, "T4000000090"));
    ASSERT_TRUE(build_request(f10, 10, "T4000000090"));
    EXPECT_EQ(f10[1], 'A');
    // 'A' is 0x11 more than '0': the checksum is that much less.
    EXPECT_EQ(checksum(f10), static_cast<uint8_t>(0x8F - 0x11));
    EXPECT_EQ(f10[13], '7');
    EXPECT_EQ(f10[14], 'E');
}

TEST(Frame, RequestSendsOnlyTheFirstElevenCommandCharacters) {
    uint8_t f[kFrameSize] = {};
    ASSERT_TRUE(build_request(f, 15, "n0000000000XYZ"));
    EXPECT_EQ(f[1], 'F');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f + 2), 11), "n0000000000");
    EXPECT_EQ(f[15], kEtx);
}

TEST(Frame, RequestToAnAxisPastFIsRefusedInsteadOfShiftingTheFrame) {
    uint8_t f[kFrameSize] = {};
    EXPECT_FALSE(build_request(f, 16, "T4000000090"));
    EXPECT_EQ(bytes(f), std::vector<uint8_t>(kFrameSize, 0));
}

TEST(Frame, EnqFrameIsStxFourteenEnqEtx) {
    uint8_t f[kFrameSize] = {};
    build_enq(f);
    std::vector<uint8_t> expected(kFrameSize, kEnq);
    expected.front() = kStx;
    expected.back() = kEtx;
    EXPECT_EQ(bytes(f), expected);
}

TEST(Frame, ResponseChecksumIsAcceptedInEitherCase) {
    for (const char* body : {"U000000000009B", "U000000000009b"}) {
        const std::vector<uint8_t> f = response(body);
        EXPECT_EQ(check_response(f.data(), 0), Check::ok) << body;
    }
    EXPECT_EQ(checksum(response("U000000000009B").data()), 0x9B);
}

TEST(Frame, ResponseAxisDigitIsAcceptedInEitherCase) {
    for (const char* digit : {"a", "A"}) {
        std::string body = std::string("U") + digit + "000000000";
        std::vector<uint8_t> f = response(body + "00");
        const uint8_t sum = checksum(f.data());
        const char hex[] = "0123456789abcdef";
        f[13] = static_cast<uint8_t>(hex[sum >> 4]);
        f[14] = static_cast<uint8_t>(hex[sum & 15]);
        EXPECT_EQ(check_response(f.data(), 10), Check::ok) << digit;
    }
}

struct Malformed {
    const char* name;
    std::vector<uint8_t> frame;
    int axis;
    Check expected;
};

std::vector<uint8_t> with(std::vector<uint8_t> f, size_t index, uint8_t value) {
    f[index] = value;
    return f;
}

const std::vector<uint8_t> kGood = response("U000000000009B");

TEST(Frame, MalformedResponsesAreRefusedByTheTestTheyFail) {
    const Malformed cases[] = {
        {"axis of another drive", kGood, 1, Check::wrong_axis},
        {"no STX", with(kGood, 0, 'X'), 0, Check::no_stx},
        {"byte 1 not U", with(kGood, 1, 'u'), 0, Check::not_response},
        {"no ETX", with(kGood, 15, 0x00), 0, Check::no_etx},
        {"checksum off by one", with(kGood, 14, 'C'), 0, Check::checksum_wrong},
        {"axis digit not hex", with(kGood, 2, 'G'), 0, Check::axis_not_hex},
        // A scanf conversion would skip the blank and read the digit after it.
        {"axis digit blank", with(kGood, 2, ' '), 0, Check::axis_not_hex},
        // The axis digit is read before the framing bytes are looked at.
        {"no STX and axis not hex", with(with(kGood, 0, 0), 2, 'z'), 0, Check::axis_not_hex},
        {"checksum not hex", with(kGood, 13, 'X'), 0, Check::checksum_not_hex},
        // A scanf conversion would take " B" or "9\0" as a one-digit number.
        {"checksum leading blank", with(kGood, 13, ' '), 0, Check::checksum_not_hex},
        {"checksum one digit", with(kGood, 14, 0x00), 0, Check::checksum_not_hex},
        {"checksum with sign", with(kGood, 13, '+'), 0, Check::checksum_not_hex},
        {"short frame, zeros after byte 9", response("U0000000"), 0, Check::checksum_not_hex},
        {"all zero", std::vector<uint8_t>(kFrameSize, 0), 0, Check::axis_not_hex},
        {"data changed", with(kGood, 5, '1'), 0, Check::checksum_wrong},
    };
    for (const Malformed& c : cases) {
        EXPECT_EQ(check_response(c.frame.data(), c.axis), c.expected)
            << c.name << ": got " << check_name(check_response(c.frame.data(), c.axis));
    }
}

TEST(Frame, FramingTestsIgnoreTheChecksumAndChecksumTestIgnoresEtx) {
    const std::vector<uint8_t> bad_sum = with(kGood, 14, 'C');
    EXPECT_EQ(check_framing(bad_sum.data(), 0), Check::ok);
    // The codec replaces ETX by zero before it tests the checksum.
    const std::vector<uint8_t> no_etx = with(kGood, 15, 0);
    EXPECT_EQ(check_checksum(no_etx.data()), Check::ok);
}

TEST(Frame, EveryBuiltRequestPassesTheResponseChecksumRule) {
    // One checksum rule for both directions.
    for (unsigned axis = 0; axis < 16; ++axis) {
        uint8_t f[kFrameSize] = {};
        ASSERT_TRUE(build_request(f, axis, "hQ1FFFFFFFF"));
        EXPECT_EQ(check_checksum(f), Check::ok) << axis;
    }
}

struct CodeCase {
    int32_t code;
    uint32_t rate;
    uint32_t multiplier;
};

TEST(BaudTable, CodesMapToRateAndMultiplierAndUnknownCodesRunAt9600) {
    const CodeCase cases[] = {{20, 115200, 1}, {19, 57600, 1},   {6, 38400, 1}, {5, 19200, 1},
                              {17, 14400, 2},  {4, 9600, 2},     {7, 9600, 2},  {0, 9600, 2},
                              {-1, 9600, 2},   {115200, 9600, 2}};
    for (const CodeCase& c : cases) {
        const BaudRate baud = baud_for_code(c.code);
        EXPECT_EQ(baud.rate, c.rate) << c.code;
        EXPECT_EQ(baud.multiplier, c.multiplier) << c.code;
    }
}

// The public header's rate of a code, which the tools, the demo and the simulator use, tells an
// unknown code apart (-1) where the library runs it at 9600.
TEST(BaudTable, PublicRateOfACodeAgreesWithTheLibraryAndMarksUnknownCodes) {
    const CodeCase known[] = {{20, 115200, 1}, {19, 57600, 1}, {6, 38400, 1},
                              {5, 19200, 1},   {17, 14400, 2}, {4, 9600, 2}};
    for (const CodeCase& c : known) EXPECT_EQ(velk_baud_rate(c.code), int32_t(c.rate)) << c.code;
    for (int32_t code : {-1, 0, 3, 7, 16, 18, 21, 255, 9600, 115200}) {
        EXPECT_EQ(velk_baud_rate(code), -1) << code;
        EXPECT_EQ(baud_for_code(code).rate, 9600u) << code;
    }
    for (int32_t code = -2; code < 300; ++code) {
        const int32_t rate = velk_baud_rate(code);
        EXPECT_EQ(baud_for_code(code).rate, rate < 0 ? 9600u : uint32_t(rate)) << code;
    }
}

// This process moves no frames, so the trace is as the library was loaded.
TEST(Trace, CopiesAreSixteenZeroBytesBeforeAnyTraffic) {
    uint8_t rx[kFrameSize + 1];
    uint8_t tx[kFrameSize + 1];
    std::memset(rx, 0xEE, sizeof rx);
    std::memset(tx, 0xEE, sizeof tx);
    EXPECT_EQ(get_trx_buf(rx, tx), 1);
    EXPECT_EQ(bytes(rx), std::vector<uint8_t>(kFrameSize, 0));
    EXPECT_EQ(bytes(tx), std::vector<uint8_t>(kFrameSize, 0));
    // No terminating zero is added past the 16 bytes.
    EXPECT_EQ(rx[kFrameSize], 0xEE);
    EXPECT_EQ(tx[kFrameSize], 0xEE);
}

TEST(Trace, NullBufferIsRefusedAndTheOtherIsLeftAlone) {
    uint8_t buffer[kFrameSize];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(get_trx_buf(nullptr, buffer), 0);
    EXPECT_EQ(get_trx_buf(buffer, nullptr), 0);
    EXPECT_EQ(bytes(buffer), std::vector<uint8_t>(kFrameSize, 0xEE));
}

}  // namespace
}  // namespace velk::frame
