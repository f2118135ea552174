#include "client/answer_decode.h"

#include <gtest/gtest.h>

#include <memory>

namespace velk {
namespace {

// What each answer of the wire cases decodes into is wire_cases_test's; here, what is refused.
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
