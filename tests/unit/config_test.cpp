/*
 * Checks how link settings are read, first through the parsers for single values and then through
 * read_link_config on an INI file in a temporary directory. The parsers take a text and, for
 * numbers, a fallback; the file tests show which default each key falls back to and how sections,
 * duplicates, comments and long lines are treated. The directory is passed through the environment
 * variable VELKCOM_CONFIG_DIR, which is shared by the whole process and so has to be set before a
 * read and unset afterwards. Further tests watch the process's read counter and the configuration
 * note to pin down how much of a file is read and what is reported when it cannot be used.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "client/config_file.h"
#include "client/config_parse.h"
#include "platform/profile.h"
#include "support/test_env.h"

namespace velk {
namespace {

struct number_case {
    const char* text;
    int32_t expected;
};

// The text is hexadecimal, so "14" is 1 * 16 + 4 = 20. Reading stops at the first other character
// or after two digits: "123" gives 0x12, and "0x14" gives 0 because the x ends it. The fallback -7
// cannot come from any digits, so it marks the texts that do not start with one.
TEST(ParseBaudValue, ReadsAtMostTwoLeadingHexDigits) {
    const number_case cases[] = {
        {"14", 20},  {"5", 5},    {"13", 19},  {"11", 17},    {"4", 4},  {"6", 6},     {"0", 0},
        {"ff", 255}, {"Ff", 255}, {"aB", 171}, {"123", 0x12}, {"5x", 5}, {"1 ", 1},    {"", -7},
        {"x5", -7},  {" 5", -7},  {"-1", -7},  {"0x14", 0},   {"g", -7}, {"\xff", -7},
    };
    for (const number_case& c : cases) {
        EXPECT_EQ(parse_baud_value(c.text, -7), c.expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(parse_baud_value(nullptr, -7), -7);
}

// Just the first character counts, so "10" gives 1 and "7z" gives 7, while a sign or a leading
// space gives the fallback.
TEST(ParseDigitValue, ReadsOneLeadingDecimalDigit) {
    const number_case cases[] = {
        {"0", 0}, {"1", 1},  {"9", 9},   {"10", 1},  {"7z", 7},
        {"", -7}, {"a", -7}, {" 1", -7}, {"-1", -7}, {"+1", -7},
    };
    for (const number_case& c : cases) {
        EXPECT_EQ(parse_digit_value(c.text, -7), c.expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(parse_digit_value(nullptr, -7), -7);
}

using axis_set = std::array<int32_t, kAxisCount>;

// Builds the expected list: the slot of each listed axis holds 0 and the others -1. The numbers
// index the array unchecked, so they must be 0 to 15.
axis_set axes(std::initializer_list<int> listed) {
    axis_set list;
    list.fill(-1);
    for (int axis : listed) list[axis] = 0;
    return list;
}

axis_set parsed(const char* text) {
    axis_set list;
    // 12345 is neither 0 nor -1, so a slot that parse_axis_value fails to write makes the
    // comparison fail.
    list.fill(12345);
    parse_axis_value(text, list.data());
    return list;
}

struct axis_case {
    const char* text;
    axis_set expected;
};

// The text is cut into pairs from the left and each pair is read by itself: "013" is "01" and "3",
// so axes 1 and 3. In "ab0216zz07" the pairs "ab" and "zz" hold no number and "16" is out of
// range, which leaves 2 and 7. The last row is two adjacent literals because a hex escape would
// otherwise take the following "03" as more digits.
TEST(ParseAxisValue, ReadsTwoCharacterNumbersAndNamesOnlyAxesZeroToFifteen) {
    const axis_case cases[] = {
        {"00", axes({0})},
        {"0", axes({0})},
        {"", axes({})},
        {"0115", axes({1, 15})},
        {"013", axes({1, 3})},
        {"0103", axes({1, 3})},
        {"15", axes({15})},
        {"1", axes({1})},
        {"000102030405060708091011121314151617",
         axes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
        {"0505", axes({5})},
        {"16", axes({})},
        {"99", axes({})},
        {"-1", axes({})},
        {"-0", axes({0})},
        {"+5", axes({5})},
        {" 5", axes({5})},
        {"5 ", axes({5})},
        {"5x", axes({5})},
        {"x5", axes({})},
        {"ab", axes({})},
        {"  ", axes({})},
        {"- ", axes({})},
        {" ", axes({})},
        {"-", axes({})},
        {"ab0216zz07", axes({2, 7})},
        {"1 2", axes({1, 2})},
        {"\xff\x80"
         "03",
         axes({3})},
    };
    for (const axis_case& c : cases) {
        EXPECT_EQ(parsed(c.text), c.expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(parsed(nullptr), axes({}));
}

TEST(ParseAxisValue, FullBufferOfNumbersStaysInsideTheList) {
    std::string text;
    // These 31 pairs are twice what the list has slots for, and 99 would lie far outside it as an
    // index. The 4 at the end must still be read, so bad pairs may not stop the parse.
    for (int i = 0; i < 31; ++i) text += "99";
    text += "4";  // 63 characters, the most the key's buffer holds
    EXPECT_EQ(parsed(text.c_str()), axes({4}));
}

// Each test gets a directory of its own as VELKCOM_CONFIG_DIR.
class ReadLinkConfig : public testing::Test {
protected:
    void SetUp() override { setenv("VELKCOM_CONFIG_DIR", dir_.path().c_str(), 1); }
    // The variable would otherwise outlive the fixture and point later tests in this process at
    // its directory.
    void TearDown() override { unsetenv("VELKCOM_CONFIG_DIR"); }

    LinkConfig read(const std::string& content, ConfigKeys keys = ConfigKeys::all) {
        dir_.write_file("ZINTSIO.INI", content);
        return read_existing(keys);
    }
    LinkConfig read_existing(ConfigKeys keys = ConfigKeys::all) {
        LinkConfig config;
        // Filling the struct with 0x5A makes a field that read_link_config leaves unset show up as
        // garbage, where a zero could pass for a default.
        std::memset(&config, 0x5A, sizeof config);
        read_link_config(keys, &config);
        return config;
    }
    // Copies the plain array into a std::array, so that EXPECT_EQ compares the elements and not
    // two addresses.
    static axis_set list_of(const LinkConfig& config) {
        axis_set list;
        std::copy(std::begin(config.axis_list), std::end(config.axis_list), list.begin());
        return list;
    }

    test::TempDir dir_;
};

TEST_F(ReadLinkConfig, NoFileGivesTheDefaults) {
    // The flags default to 0, so both key sets must give the same result when there is no file.
    for (ConfigKeys keys : {ConfigKeys::all, ConfigKeys::without_flags}) {
        LinkConfig c = read_existing(keys);
        EXPECT_STREQ(c.port, "COM1");
        EXPECT_EQ(c.baud_code, 20);
        EXPECT_EQ(c.retry_count, 2);
        EXPECT_EQ(c.reset_on_error, 0);
        EXPECT_EQ(c.auto_baud, 0);
        EXPECT_EQ(list_of(c), axes({0}));
    }
}

TEST_F(ReadLinkConfig, ReadsEveryKey) {
    LinkConfig c =
        read("[SYSTEM]\nPORT=/dev/ttyUSB0\nBRSL=13\nNRT=5\nRESET=1\nAUTOMATIC=1\nAXIS=0115\n");
    EXPECT_STREQ(c.port, "/dev/ttyUSB0");
    // BRSL is hexadecimal, so 13 in the file is code 19.
    EXPECT_EQ(c.baud_code, 19);
    EXPECT_EQ(c.retry_count, 5);
    EXPECT_EQ(c.reset_on_error, 1);
    EXPECT_EQ(c.auto_baud, 1);
    EXPECT_EQ(list_of(c), axes({1, 15}));
}

// NRT is read as usual, which shows that this key set leaves out the two flags and not the rest.
TEST_F(ReadLinkConfig, WithoutFlagsTheFlagsAreZeroWhateverTheFile) {
    LinkConfig c = read("[SYSTEM]\nRESET=1\nAUTOMATIC=1\nNRT=3\n", ConfigKeys::without_flags);
    EXPECT_EQ(c.reset_on_error, 0);
    EXPECT_EQ(c.auto_baud, 0);
    EXPECT_EQ(c.retry_count, 3);
}

TEST_F(ReadLinkConfig, AxisValues) {
    // An AXIS key with an empty value selects no axis at all, unlike a missing key, which selects
    // axis 0. Quotes around a value are removed before it is parsed.
    const axis_case cases[] = {
        {"0115", axes({1, 15})}, {"013", axes({1, 3})},      {"0", axes({0})},
        {"", axes({})},          {"16", axes({})},           {"-1", axes({})},
        {"ab", axes({})},        {"\"0203\"", axes({2, 3})},
    };
    for (const axis_case& c : cases) {
        EXPECT_EQ(list_of(read(std::string("[SYSTEM]\nAXIS=") + c.text + "\n")), c.expected)
            << c.text;
    }
}

TEST_F(ReadLinkConfig, BaudValues) {
    // "zz" and the empty value give the default 20, whereas "1234" is cut to its first two digits,
    // 0x12.
    const number_case cases[] = {{"5", 5},   {"13", 19}, {"11", 17},    {"14", 20},
                                 {"zz", 20}, {"", 20},   {"1234", 0x12}};
    for (const number_case& c : cases) {
        EXPECT_EQ(read(std::string("[SYSTEM]\nBRSL=") + c.text + "\n").baud_code, c.expected)
            << c.text;
    }
}

TEST_F(ReadLinkConfig, DigitValuesAreCutToOneCharacter) {
    EXPECT_EQ(read("[SYSTEM]\nNRT=0\n").retry_count, 0);
    EXPECT_EQ(read("[SYSTEM]\nNRT=10\n").retry_count, 1);
    EXPECT_EQ(read("[SYSTEM]\nNRT=9\n").retry_count, 9);
}

TEST_F(ReadLinkConfig, UnparsableValuesFallBackToTheKeysDefault) {
    LinkConfig c = read("[SYSTEM]\nBRSL=zz\nNRT=x\nRESET=-\nAUTOMATIC=on\n");
    EXPECT_EQ(c.baud_code, 20);
    EXPECT_EQ(c.retry_count, 2);
    EXPECT_EQ(c.reset_on_error, 0);
    EXPECT_EQ(c.auto_baud, 0);
    // For these four keys an empty value counts as unparsable and gives the default, as if the key
    // were missing.
    LinkConfig empty = read("[SYSTEM]\nBRSL=\nNRT=\nRESET=\nAUTOMATIC=\n");
    EXPECT_EQ(empty.baud_code, 20);
    EXPECT_EQ(empty.retry_count, 2);
    EXPECT_EQ(empty.reset_on_error, 0);
    EXPECT_EQ(empty.auto_baud, 0);
}

TEST_F(ReadLinkConfig, PortIsCutToItsBuffer) {
    std::string port(100, 'p');
    LinkConfig c = read("[SYSTEM]\nPORT=" + port + "\n");
    // One byte of the buffer is kept for the terminating zero.
    EXPECT_EQ(std::string(c.port), port.substr(0, kPortValueSize - 1));
}

TEST_F(ReadLinkConfig, FilesThatHoldNoSystemSectionGiveTheDefaults) {
    std::string binary;
    // 37 is odd, so 256 steps in a row pass through all byte values, zeros and line breaks among
    // them. The fixed formula gives the same file on every run.
    for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 37 + 11) & 0xFF);
    for (const std::string& content :
         {std::string(), binary, std::string("[OTHER]\nPORT=X\nAXIS=05\n"),
          std::string("PORT=X\nAXIS=05\n")}) {
        LinkConfig c = read(content);
        EXPECT_STREQ(c.port, "COM1");
        EXPECT_EQ(c.baud_code, 20);
        EXPECT_EQ(c.retry_count, 2);
        EXPECT_EQ(list_of(c), axes({0}));
    }
}

TEST_F(ReadLinkConfig, VeryLongLinesDoNotHideLaterKeys) {
    // As an AXIS value the filler holds no digit, so the expected list is empty. The default {0}
    // would mean that the key had been lost among the long lines.
    std::string filler(200000, 'L');
    LinkConfig c =
        read("[SYSTEM]\nNOTE=" + filler + "\n" + filler + "\nAXIS=" + filler + "\r\nPORT=COM7\n");
    EXPECT_STREQ(c.port, "COM7");
    EXPECT_EQ(list_of(c), axes({}));
}

TEST_F(ReadLinkConfig, FirstOfDuplicateKeysWins) {
    // The second [SYSTEM] section is ignored as a whole, even for a key that the first one lacks,
    // so NRT=7 has no effect and the default 2 stays.
    LinkConfig c = read("[SYSTEM]\nPORT=COM5\nPORT=COM6\nAXIS=02\nAXIS=03\n[SYSTEM]\nNRT=7\n");
    EXPECT_STREQ(c.port, "COM5");
    EXPECT_EQ(list_of(c), axes({2}));
    EXPECT_EQ(c.retry_count, 2);
}

TEST_F(ReadLinkConfig, CrlfFileWithCommentsAndOddCase) {
    // Section and key names match in any case, and blanks around the key and the value are
    // dropped. The indented comment contains BRSL=4, which must not win over the real brsl=6.
    LinkConfig c = read(
        "; drives of cell 3\r\n[system]\r\n  port = COM4 \r\n ; old: BRSL=4\r\nbrsl=6\r\n"
        "Axis=0002\r\n");
    EXPECT_STREQ(c.port, "COM4");
    EXPECT_EQ(c.baud_code, 6);
    EXPECT_EQ(list_of(c), axes({0, 2}));
}

// Bytes this process has read through read() so far.
uint64_t bytes_read_so_far() {
    // Linux keeps these counters per process. The rchar field counts bytes returned by read calls
    // even when they come from the page cache, so a cached file is still counted.
    std::ifstream io("/proc/self/io");
    std::string field;
    uint64_t value = 0;
    while (io >> field >> value) {
        if (field == "rchar:") return value;
    }
    // 0 stands for a counter that could not be read; the caller asserts on it so that a missing
    // counter is not taken for a small read.
    return 0;
}

TEST_F(ReadLinkConfig, TheFileIsReadOncePerCall) {
    // The keys sit at the end, so a reader that rescans per key reads the file six times.
    std::string filler(400000, 'L');
    dir_.write_file("ZINTSIO.INI", "[SYSTEM]\nNOTE=" + filler +
                                       "\nAXIS=03\nAUTOMATIC=1\nRESET=1\n"
                                       "NRT=5\nBRSL=6\nPORT=COM9\n");
    uint64_t before = bytes_read_so_far();
    LinkConfig c = read_existing();
    uint64_t read_bytes = bytes_read_so_far() - before;
    EXPECT_STREQ(c.port, "COM9");
    EXPECT_EQ(c.baud_code, 6);
    EXPECT_EQ(c.retry_count, 5);
    EXPECT_EQ(c.reset_on_error, 1);
    EXPECT_EQ(c.auto_baud, 1);
    EXPECT_EQ(list_of(c), axes({3}));
    ASSERT_GT(before, 0u) << "no read counter in /proc/self/io";
    // One pass over the file is slightly more than 400000 bytes and two passes would be over
    // 800000, so the result must lie between those bounds. The few bytes of reading the counter
    // itself do not matter.
    EXPECT_GE(read_bytes, filler.size());
    EXPECT_LT(read_bytes, 2 * filler.size());
}

TEST_F(ReadLinkConfig, FileLargerThanTheBoundIsReadAsMissingWithANote) {
    const std::string keys = "[SYSTEM]\nPORT=COM9\nNRT=5\n";
    // The padding opens with a line break and a semicolon, so it parses as one comment and cannot
    // disturb the keys. It is longer than the bound, so either size below can be cut from it.
    const std::string padding = "\n;" + std::string(platform::kMaxProfileFileSize, 'x');
    char note[512];

    // Keys and padding together are exactly kMaxProfileFileSize bytes, the largest file that is
    // still read.
    LinkConfig at_bound =
        read(keys + padding.substr(0, platform::kMaxProfileFileSize - keys.size()));
    EXPECT_STREQ(at_bound.port, "COM9");
    EXPECT_EQ(platform::last_config_note(note, sizeof note), 0u) << note;

    uint64_t before = bytes_read_so_far();
    LinkConfig over =
        read(keys + padding.substr(0, platform::kMaxProfileFileSize - keys.size() + 1));
    // A limit of 64 KiB, far below the size of the file, shows that it is turned down before its
    // content is read.
    EXPECT_LT(bytes_read_so_far() - before, 65536u) << "the oversized file was read";
    EXPECT_STREQ(over.port, "COM1");
    EXPECT_EQ(over.retry_count, 2);
    ASSERT_GT(platform::last_config_note(note, sizeof note), 0u);
    EXPECT_NE(std::strstr(note, "ZINTSIO.INI"), nullptr) << note;
    EXPECT_NE(std::strstr(note, "larger than 1 MiB"), nullptr) << note;

    // The note names what stands in the way and clears once the file is fine again.
    LinkConfig fine = read(keys);
    EXPECT_STREQ(fine.port, "COM9");
    EXPECT_EQ(platform::last_config_note(note, sizeof note), 0u) << note;
    unlink((dir_.path() + "/ZINTSIO.INI").c_str());
    // The returned settings are dropped here, since this read serves to replace the note.
    read_existing();
    platform::last_config_note(note, sizeof note);
    EXPECT_NE(std::strstr(note, "cannot be opened"), nullptr) << note;
}

TEST(ProfileStrings, KeysBeyondTheLimitGetTheirDefaults) {
    test::TempDir dir;
    dir.write_file("T.INI", "[S]\nK0=a\nK8=b\n");
    setenv("VELKCOM_CONFIG_DIR", dir.path().c_str(), 1);
    char out[platform::kMaxProfileKeys + 1][8];
    platform::ProfileKey keys[platform::kMaxProfileKeys + 1];
    const char* names[] = {"K0", "K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8"};
    // The array sizes follow kMaxProfileKeys but the names are written out, so a changed limit has
    // to stop the build here and not leave names missing.
    static_assert(sizeof names / sizeof names[0] == platform::kMaxProfileKeys + 1, "");
    for (size_t i = 0; i <= platform::kMaxProfileKeys; ++i)
        keys[i] = {names[i], "d", out[i], 8, 0, false};
    platform::profile_strings("S", keys, platform::kMaxProfileKeys + 1, "T.INI");
    unsetenv("VELKCOM_CONFIG_DIR");
    EXPECT_STREQ(out[0], "a");
    EXPECT_STREQ(out[1], "d");
    // The file does hold K8=b, so the default here comes from the limit and not from a missing
    // key, as it does for K1.
    EXPECT_STREQ(out[platform::kMaxProfileKeys], "d");
    // The count is the length of "a" without its terminating zero.
    EXPECT_EQ(keys[0].copied, 1u);
}

}  // namespace
}  // namespace velk
