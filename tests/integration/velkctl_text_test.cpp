// velkctl's pure pieces: its JSON text is read back whole by a strict reader, whatever bytes a
// frame held, and the check of a BRSL value and the INI lookup behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config_check.h"
#include "integration/json_reader.h"
#include "json.h"

namespace velk::test {
namespace {

using testing::HasSubstr;
using velkctl::Json;

TEST(VelkctlJson, EveryByteOfAStringReadsBackAsJson) {
    std::string all;
    // NUL is left out, so a zero byte inside a string is not covered here. Bytes from 0x80 up
    // follow each other in plain order, which is not valid UTF-8.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    Json j;
    j.begin_object().field("text", all).field("n", int64_t{-5}).field("ok", true);
    j.null_field("none").field("ms", 1.25).begin_array("list").value(1).value(2).end_array();
    j.end_object();
    JsonValue v;
    std::string error;
    // Fatal on failure, since the checks below would otherwise look at a value that was never
    // fully parsed.
    ASSERT_TRUE(JsonReader::parse(j.text(), v, error)) << error << ": " << j.text();
    // Printable ASCII comes back as it went; the rest is escaped, never raw.
    for (int b = 0x20; b < 0x7F; ++b)
        EXPECT_NE(v["text"].text.find(static_cast<char>(b)), std::string::npos) << b;
    EXPECT_EQ(v["n"].number, -5);
    EXPECT_TRUE(v["ok"].boolean);
    EXPECT_EQ(v["none"].kind, JsonValue::Kind::null);
    // 1.25 has an exact binary form, so the comparison can be exact; a value such as 0.1 would
    // also test rounding.
    EXPECT_EQ(v["ms"].number, 1.25);
    ASSERT_EQ(v["list"].items.size(), 2u);
}

TEST(VelkctlJson, AnEmptyObjectAndNestedObjectsStayValid) {
    // Whitespace aside, the texts are {} and {"a":{},"b":[]}: the second needs a comma after a
    // member that is itself empty.
    for (const std::string& text :
         {Json().begin_object().end_object().text(), Json()
                                                         .begin_object()
                                                         .begin_object("a")
                                                         .end_object()
                                                         .begin_array("b")
                                                         .end_array()
                                                         .end_object()
                                                         .text()}) {
        JsonValue v;
        std::string error;
        EXPECT_TRUE(JsonReader::parse(text, v, error)) << error << ": " << text;
    }
}

struct BrslCase {
    const char* value;
    const char* warning;  // expected in the warning; nullptr: no warning
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BrslCase; without it a failure shows the raw bytes of the struct.
void PrintTo(const BrslCase& c, std::ostream* os) {
    *os << "BRSL=" << c.value;
}

class BrslCheck : public testing::TestWithParam<BrslCase> {};

TEST_P(BrslCheck, WarnsOnlyAboutValuesThatLookMeantOtherwise) {
    const BrslCase& c = GetParam();
    std::string warning = velkctl::brsl_warning(c.value);
    // Silence needs its own exact comparison: every string contains the empty one, so a substring
    // check would pass on an unwanted warning.
    if (c.warning)
        EXPECT_THAT(warning, HasSubstr(c.warning));
    else
        EXPECT_EQ(warning, "");
}

// The first three rows are decimal numbers whose hex form is the advice: 20 is 0x14, 19 is 0x13,
// 17 is 0x11. The values the warnings recommend (14, 13, 11, 4) have rows of their own without a
// warning, so following the advice ends it.
const BrslCase kBrsl[] = {
    {"20", "write BRSL=14"},
    {"19", "write BRSL=13"},
    {"17", "write BRSL=11"},
    {"9600", "9600 baud is BRSL=4"},
    {"115200", "115200 baud is BRSL=14"},
    {"14", nullptr},
    {"13", nullptr},
    {"11", nullptr},
    {"4", nullptr},
    {"5", nullptr},
    {"6", nullptr},
    {"", nullptr},
    {"zz", nullptr},
    {"99", nullptr},
    {"1F", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Values, BrslCheck, testing::ValuesIn(kBrsl),
                         [](const testing::TestParamInfo<BrslCase>& info) {
                             // Test names must be unique and made of letters, digits and
                             // underscores, so a repeated value or one such as "-1" would need a
                             // different mapping.
                             std::string name = std::string("brsl_") + info.param.value;
                             return info.param.value[0] ? name : std::string("brsl_empty");
                         });

TEST(VelkctlIni, FindsTheKeyAsTheLibraryDoes) {
    // Each wrong pick gives its own number: 1 for ignoring the section, 13 for the last key in the
    // section, 5 for the last section of that name. The header and key that count differ from the
    // request in case and spacing, and end in CRLF.
    const std::string text =
        "; comment\n"
        "[other]\nBRSL=1\n"
        "[ system ]\r\n"
        "  brsl =  \"20\"  \r\n"
        "BRSL=13\n"
        "[SYSTEM]\nBRSL=5\n";
    std::string value;
    ASSERT_TRUE(velkctl::ini_value(text, "SYSTEM", "BRSL", value));
    EXPECT_EQ(value, "20") << "the first key of the first section, trimmed and unquoted";
    EXPECT_FALSE(velkctl::ini_value(text, "SYSTEM", "PORT", value));
    // A key ahead of any section header belongs to no section, so it is not found.
    EXPECT_FALSE(velkctl::ini_value("BRSL=20\n", "SYSTEM", "BRSL", value));
}

}  // namespace
}  // namespace velk::test
