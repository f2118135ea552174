/*
 * Checks how decode_answer turns a drive's ten-character answer into status bytes, an error code
 * and a value, and what it refuses. Tables of answers run through one loop each, with the answer
 * text printed on failure. Refused input must leave the output untouched, and the digit helper is
 * tested by itself at the end.
 */
#include "client/answer_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace velk {
namespace {

// One answer and what it must decode to. The status bytes are listed with the lowest first, and
// value counts only when has_value is set.
struct answer_case {
    const char* rsp;
    DecodeKind kind;
    std::array<uint8_t, 4> status;
    bool error_flag;
    int32_t error_code;
    bool has_value;
    int32_t value;
};

TEST(DecodeAnswer, StatusWordValueAndErrorCode) {
    using k = DecodeKind;
    // Counting from 0, the status word is characters 1 to 8 and the value characters 2 to 9, so
    // the two overlap. "000000002A" read as a value thus gives the word 00000002 and the value 2A,
    // which is 42. In "080F300000" the word is 80F30000: its top bit is the error flag and F3 the
    // code, 243. With that flag set, a value answer yields no value. The x and z rows show that
    // character 0, and for a status also character 9, may be anything.
    const answer_case cases[] = {
        {"01A2B3C4D0", k::status, {0x4D, 0x3C, 0x2B, 0x1A}, false, 0, false, 0},
        {"080F300000", k::status, {0x00, 0x00, 0xF3, 0x80}, true, 243, false, 0},
        {"000000002A", k::value, {0x02, 0x00, 0x00, 0x00}, false, 0, true, 42},
        {"00FFFFFFFF", k::value, {0xFF, 0xFF, 0xFF, 0x0F}, false, 0, true, -1},
        {"08012ABCD0", k::value, {0xCD, 0xAB, 0x12, 0x80}, true, 18, false, 0},
        {"08012ABCD0", k::status_capture, {0xCD, 0xAB, 0x12, 0x80}, true, 18, false, 0},
        {"01A2B3C4D0", k::status_capture, {0x4D, 0x3C, 0x2B, 0x1A}, false, 0, false, 0},
        {"x0a0b0c0d0", k::status, {0x0D, 0x0C, 0x0B, 0x0A}, false, 0, false, 0},
        {"0ffffffffz", k::status, {0xFF, 0xFF, 0xFF, 0xFF}, true, 255, false, 0},
        {"07fffffffe", k::value, {0xFF, 0xFF, 0xFF, 0x7F}, false, 0, true, -2},
        {"0080000000", k::value, {0x00, 0x00, 0x00, 0x08}, false, 0, true, INT32_MIN},
        {"0800000000", k::status, {0x00, 0x00, 0x00, 0x80}, true, 0, false, 0},
    };
    for (const answer_case& c : cases) {
        DecodedAnswer d{};
        ASSERT_TRUE(decode_answer(c.rsp, c.kind, &d)) << c.rsp;
        EXPECT_EQ((std::array<uint8_t, 4>{d.status[0], d.status[1], d.status[2], d.status[3]}),
                  c.status)
            << c.rsp;
        EXPECT_EQ(d.error_flag, c.error_flag) << c.rsp;
        EXPECT_EQ(d.error_code, c.error_code) << c.rsp;
        EXPECT_EQ(d.has_value, c.has_value) << c.rsp;
        // What value holds without has_value is left open, so it is not compared.
        if (c.has_value) {
            EXPECT_EQ(d.value, c.value) << c.rsp;
        }
    }
}

TEST(DecodeAnswer, RefusesCharactersThatAreNoHexDigits) {
    using k = DecodeKind;
    // Bad digits sit at different places within the range that is read, and the short rows end
    // inside it. "080000000x" is refused although its error flag means that no value would be
    // returned: the last digit is checked all the same. The literal with \xff is split because the
    // 0 after it would otherwise be taken as part of the escape.
    const struct {
        const char* rsp;
        DecodeKind kind;
    } cases[] = {
        {"0G00000000", k::status},
        {"00000000 0", k::status},
        {"0-00000000", k::status},
        {"0000000", k::status},
        {"", k::status},
        {"0", k::status_capture},
        {"000000000x", k::value},
        {"080000000x", k::value},
        {"000000000", k::value},
        {"0 00000000", k::value},
        {"00000000\xff"
         "0",
         k::status_capture},
    };
    for (const auto& c : cases) {
        DecodedAnswer d{};
        // A marker that must survive, proving that nothing is written before the whole answer has
        // been accepted.
        d.error_code = 77;
        EXPECT_FALSE(decode_answer(c.rsp, c.kind, &d)) << '"' << c.rsp << '"';
        EXPECT_EQ(d.error_code, 77) << "wrote the output of a refused answer";
    }
}

TEST(DecodeAnswer, NullArgumentsAreRefused) {
    DecodedAnswer d{};
    EXPECT_FALSE(decode_answer(nullptr, DecodeKind::status, &d));
    EXPECT_FALSE(decode_answer("0000000000", DecodeKind::status, nullptr));
}

// Sized to the byte, so that the address sanitizer sees a read past the terminator.
TEST(DecodeAnswer, EmptyAnswerIsRefusedWithoutReadingPastItsEnd) {
    std::unique_ptr<char[]> empty(new char[1]{'\0'});
    DecodedAnswer d{};
    for (DecodeKind kind : {DecodeKind::status, DecodeKind::value, DecodeKind::status_capture}) {
        EXPECT_FALSE(decode_answer(empty.get(), kind, &d));
    }
}

TEST(HexDigitValue, BothCasesAndNothingElse) {
    const char* digits = "0123456789abcdef";
    const char* upper = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(hex_digit_value(digits[i]), i);
        EXPECT_EQ(hex_digit_value(upper[i]), i);
    }
    // Most of these are direct neighbours of the valid ranges, such as '/' before '0' and ':'
    // after '9'. '\xff' is negative where char is signed, which would upset a plain table lookup.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff', 'x'}) {
        EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
    }
}

}  // namespace
}  // namespace velk
