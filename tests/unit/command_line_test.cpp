// The command-line syntax that velkctl, velkcom-sim, the demo and the benchmarks share: what
// each of them accepted before is read the same way, and every refusal says what is wrong.
#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::test {
namespace {

using testing::HasSubstr;
using velk::tools::parse_axis_list;

// One input for parse_axis_list. When error is set, axes stays empty and is not compared, because
// a refused list is checked against the sentinel in the test body.
struct AxisListCase {
    const char* text;
    std::vector<int> axes;  // in the order given
    const char* error;      // nullptr: accepted; else part of the reason
};

// A minus at the start of an entry belongs to the number, so "-1" and "-" are refused as whole
// entries. A later minus splits a range, so "1-" is refused for its empty upper end, and "0-16"
// names just the 16.
const AxisListCase kAxisListCases[] = {
    {"0", {0}, nullptr},
    {"0,1,3", {0, 1, 3}, nullptr},
    {"0-3", {0, 1, 2, 3}, nullptr},
    {"0-3,7", {0, 1, 2, 3, 7}, nullptr},
    {"1,3-4", {1, 3, 4}, nullptr},
    {"3,1", {3, 1}, nullptr},
    {"15-15", {15}, nullptr},
    {"0-15", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, nullptr},
    {"0x0-0xF", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, nullptr},
    {"0xa,0XB", {10, 11}, nullptr},
    {"+2", {2}, nullptr},
    {"010", {10}, nullptr},  // decimal, never octal
    {"", {}, "an empty entry"},
    {",1", {}, "an empty entry"},
    {"0,", {}, "an empty entry"},
    {"0,,1", {}, "an empty entry"},
    {"16", {}, "\"16\" is no number from 0 to 15"},
    {"0,16", {}, "\"16\" is no number from 0 to 15"},
    {"-1", {}, "\"-1\" is no number from 0 to 15"},
    {"2-1", {}, "the range \"2-1\" runs backwards"},
    {"3-1", {}, "the range \"3-1\" runs backwards"},
    {"1-", {}, "\"\" is no number from 0 to 15"},
    {"-", {}, "\"-\" is no number from 0 to 15"},
    {"0-16", {}, "\"16\" is no number from 0 to 15"},
    {"1,1", {}, "1 is listed twice"},
    {"0-3,2", {}, "2 is listed twice"},
    {"a", {}, "\"a\" is no number"},
    {" 1", {}, "\" 1\" is no number"},
    {"1 ", {}, "\"1 \" is no number"},
    {"0x", {}, "\"0x\" is no number"},
    {"1.5", {}, "\"1.5\" is no number"},
    {"99999999999999999999", {}, "is no number from 0 to 15"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the input text on
// failure. Without it the report would show the raw bytes of the struct.
void PrintTo(const AxisListCase& c, std::ostream* os) {
    *os << "\"" << c.text << "\"";
}

class AxisList : public testing::TestWithParam<AxisListCase> {};

TEST_P(AxisList, AcceptsTheSharedSyntaxAndNamesTheFault) {
    const AxisListCase& c = GetParam();
    // 99 is no valid axis, so an output that was cleared, appended to or partly filled by a
    // refused parse can be told from an untouched one.
    std::vector<int> axes{99};
    std::string why;
    bool ok = parse_axis_list(c.text, axes, &why);
    if (c.error == nullptr) {
        ASSERT_TRUE(ok) << why;
        // Vector equality includes the order, so "3,1" has to come back as 3 then 1, not sorted.
        EXPECT_EQ(axes, c.axes);
        // Written back as text, the list reads the same again.
        std::vector<int> again;
        ASSERT_TRUE(parse_axis_list(velk::tools::axis_list_text(axes), again));
        EXPECT_EQ(again, axes);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_THAT(why, HasSubstr(c.error));
        EXPECT_EQ(axes, std::vector<int>{99}) << "a refused list leaves the output alone";
    }
}

// GoogleTest allows only letters, digits and underscores in these names, so the index is used and
// not the text. A row inserted in the middle renumbers the cases after it.
INSTANTIATE_TEST_SUITE_P(Cases, AxisList, testing::ValuesIn(kAxisListCases),
                         [](const testing::TestParamInfo<AxisListCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST(NumberList, KeepsItsLimitAndRangeForOtherLists) {
    std::vector<int64_t> out;
    std::string why;
    // The arguments after the text are the lowest value, the highest value and the most entries
    // allowed. The range yields four entries and the 5 makes five, in the order written.
    EXPECT_TRUE(velk::tools::parse_number_list("0x100-0x103,5", 0, 0x3FF, 32, out, &why));
    EXPECT_EQ(out, (std::vector<int64_t>{0x100, 0x101, 0x102, 0x103, 5}));
    // 0 to 32 is 33 entries, all of them inside 0 to 0x3FF, so the count is the one thing that can
    // refuse this list.
    EXPECT_FALSE(velk::tools::parse_number_list("0-32", 0, 0x3FF, 32, out, &why));
    EXPECT_THAT(why, HasSubstr("more than 32 entries"));
    EXPECT_FALSE(velk::tools::parse_number_list("0-3", 1, 10, 10, out, &why));
    EXPECT_THAT(why, HasSubstr("\"0\" is no number from 1 to 10"));
    // Without a place for the reason the answer is the same.
    EXPECT_FALSE(velk::tools::parse_number_list("1,1", 1, 10, 10, out));
}

// One value serves both parsers, as they must agree wherever both accept: "007" is 7 for either.
// It is not compared for a parser that refuses the text.
struct NumberCase {
    const char* text;
    bool number_ok;   // parse_number: decimal or 0x hex, with a sign
    bool decimal_ok;  // parse_decimal: digits only
    int64_t value;
};

TEST(Numbers, DecimalOrHexWithASignAndDigitsOnly) {
    const NumberCase cases[] = {
        {"0", true, true, 0},
        {"27", true, true, 27},
        {"007", true, true, 7},
        {"0x14", true, false, 20},
        {"0X1f", true, false, 31},
        {"-5", true, false, -5},
        {"+5", true, false, 5},
        {"-0x10", true, false, -16},
        {"", false, false, 0},
        {"-", false, false, 0},
        {"0x", false, false, 0},
        {"12a", false, false, 0},
        {" 1", false, false, 0},
        {"1e3", false, false, 0},
        {"1099511627777", false, false, 0},  // past the ceiling, never overflowing
    };
    // The range reaches below zero, so parse_decimal has to refuse "-5" for its sign and not for
    // its size.
    for (const NumberCase& c : cases) {
        int64_t value = -99;
        EXPECT_EQ(velk::tools::parse_number(c.text, -100, 1000, value), c.number_ok) << c.text;
        if (c.number_ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
        // Reset so that a result left over from parse_number cannot pass for one of parse_decimal.
        value = -99;
        EXPECT_EQ(velk::tools::parse_decimal(c.text, -100, 1000, value), c.decimal_ok) << c.text;
        if (c.decimal_ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    int64_t value = 0;
    // 28 and 0 lie one step outside either end of 1 to 27, which shows that the bounds are
    // enforced on both sides.
    EXPECT_FALSE(velk::tools::parse_number("28", 1, 27, value));
    EXPECT_FALSE(velk::tools::parse_number("0", 1, 27, value));
    // These bounds span signed and unsigned 32-bit values together, which needs the 64-bit result:
    // 0xFFFFFFFF must arrive as 4294967295, not as -1.
    EXPECT_TRUE(velk::tools::parse_number("-2147483648", INT32_MIN, UINT32_MAX, value));
    EXPECT_TRUE(velk::tools::parse_number("0xFFFFFFFF", INT32_MIN, UINT32_MAX, value));
    EXPECT_EQ(value, 0xFFFFFFFFLL);
}

TEST(Numbers, FractionsAreFiniteAndWithinTheirRange) {
    // NaN compares false with both bounds, so a plain test for too small or too large would let it
    // through. "0x0.8p0" is 0.5 as a hexadecimal float and within range, so it must be refused for
    // its form.
    struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"0.05", true, 0.05}, {"1", true, 1},     {"0", true, 0},     {"1e-1", true, 0.1},
        {"1.5", false, 0},    {"-0.1", false, 0}, {"nan", false, 0},  {"NAN", false, 0},
        {"inf", false, 0},    {"", false, 0},     {" 0.5", false, 0}, {"0x0.8p0", false, 0},
        {"0.5x", false, 0},   {".", false, 0},
    };
    for (const auto& c : cases) {
        double value = -1;
        EXPECT_EQ(velk::tools::parse_real(c.text, 0, 1, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

TEST(CommandLine, BaudCodesPortNamesAndTheAxisTable) {
    for (int64_t code : {4, 5, 6, 17, 19, 20}) EXPECT_TRUE(velk::tools::known_baud_code(code));
    // 0x100000004 has 4 in its low 32 bits, so a check that narrowed the code first would wrongly
    // accept it.
    for (int64_t code : {int64_t{-1}, int64_t{0}, int64_t{3}, int64_t{7}, int64_t{14}, int64_t{18},
                         int64_t{21}, int64_t{255}, int64_t{256}, int64_t{0x100000004}})
        EXPECT_FALSE(velk::tools::known_baud_code(code)) << code;

    EXPECT_FALSE(velk::tools::valid_port_name(""));
    EXPECT_TRUE(velk::tools::valid_port_name("/dev/ttyUSB0"));
    // 127 characters is the longest name accepted; the next line adds one more.
    EXPECT_TRUE(velk::tools::valid_port_name(std::string(127, 'p')));
    EXPECT_FALSE(velk::tools::valid_port_name(std::string(128, 'p')));

    // The table has one slot per axis, 0 for a listed axis and -1 for the rest, so the order of
    // the list is lost here but kept by axis_list_text.
    std::array<int32_t, 16> table = velk::tools::axis_table({3, 0, 15});
    for (int axis = 0; axis < 16; ++axis)
        EXPECT_EQ(table[axis], axis == 0 || axis == 3 || axis == 15 ? 0 : -1) << axis;
    // Each axis sets the bit of its own number: 1 << 3 is 8, 1 << 0 is 1 and 1 << 15 is 0x8000,
    // together 0x8009.
    EXPECT_EQ(velk::tools::axis_mask({3, 0, 15}), 0x8009);
    EXPECT_EQ(velk::tools::axis_mask({}), 0);
    EXPECT_EQ(velk::tools::axis_list_text({3, 0, 15}), "3,0,15");
    EXPECT_EQ(velk::tools::axis_list_text({}), "");
    table = velk::tools::axis_table({});
    for (int32_t entry : table) EXPECT_EQ(entry, -1);
}

TEST(CommandLine, BaudByRateOrByCode) {
    const struct {
        const char* text;
        int32_t code;  // -1: refused
    } cases[] = {
        {"9600", 4},    {"14400", 17}, {"19200", 5}, {"38400", 6}, {"57600", 19},
        {"115200", 20}, {"4", 4},      {"17", 17},   {"20", 20},   {"0x14", 20},
        {"7", -1},      {"14", -1},    {"0x15", -1}, {"0", -1},    {"4800", -1},
        {"230400", -1}, {"-4", -1},    {"", -1},     {"20 ", -1},  {"115200x", -1},
    };
    for (const auto& c : cases) {
        int32_t code = -99;
        EXPECT_EQ(velk::tools::parse_baud(c.text, code), c.code >= 0) << c.text;
        EXPECT_EQ(code, c.code >= 0 ? c.code : -99) << c.text;
    }
}

TEST(CommandLine, GnuOptionsCarryTheirValueAfterAnEqualsSign) {
    const struct {
        const char* word;
        const char* name;
        const char* value;
        bool has_value;
    } cases[] = {
        {"--port=/dev/ttyUSB0", "--port", "/dev/ttyUSB0", true},
        {"--port", "--port", "", false},
        {"--port=", "--port", "", true},
        {"--fault=silent,rate=0.5", "--fault", "silent,rate=0.5", true},
        {"--json", "--json", "", false},
        {"-h", "-h", "", false},
        {"a=b", "a=b", "", false},  // an argument, not an option
        {"--=x", "--=x", "", false},
        {"-", "-", "", false},
    };
    for (const auto& c : cases) {
        velk::tools::OptionWord option = velk::tools::split_option(c.word);
        EXPECT_EQ(option.name, c.name) << c.word;
        EXPECT_EQ(option.value, c.value) << c.word;
        EXPECT_EQ(option.has_value, c.has_value) << c.word;
    }
}

}  // namespace
}  // namespace velk::test
