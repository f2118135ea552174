/*
 * Checks the fixed-length command text sent to a drive, first the single hex field and then whole
 * commands assembled from parts. Both tests surround the output with '#' marks to catch a write
 * past its end. The command table pairs lists of parts with the exact eleven characters expected,
 * including parts that are too long, empty or null.
 */
#include "serial/command_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk {
namespace {

struct hex_case {
    int32_t value;
    int width;
    const char* expected;
};

TEST(PutHexField, UpperCaseZeroPaddedAndLeadingDigitsKept) {
    // A value with more digits than the field keeps its leading ones, not its lowest: 300 is 12C,
    // so four places give "012C" and two give "12". Negative values count as 32-bit two's
    // complement, so -1 in two places is "FF".
    const hex_case cases[] = {
        {0, 1, "0"},
        {0, 8, "00000000"},
        {5, 2, "05"},
        {90, 2, "5A"},
        {500, 8, "000001F4"},
        {300, 4, "012C"},
        {300, 2, "12"},
        {-1, 2, "FF"},
        {16, 1, "1"},
        {15, 1, "F"},
        {-2, 8, "FFFFFFFE"},
        {-1, 8, "FFFFFFFF"},
        {0x7FFFFFFF, 8, "7FFFFFFF"},
        {INT32_MIN, 8, "80000000"},
        {INT32_MIN, 1, "8"},
        {0xABCDEF, 4, "ABCD"},
        {-1, 4, "FFFF"},
        {255, 2, "FF"},
        {256, 2, "10"},
    };
    for (const hex_case& c : cases) {
        // Nine marks and a terminator: even the widest field, eight digits, leaves a mark behind
        // it to check.
        char out[10] = "#########";
        put_hex_field(out, static_cast<uint32_t>(c.value), c.width);
        EXPECT_EQ(std::string(out, c.width), c.expected) << c.value << " in " << c.width;
        EXPECT_EQ(out[c.width], '#') << "wrote past the field";
    }
}

struct command_case {
    const char* name;
    std::vector<CommandPart> parts;
    const char* expected;
};

// Builds a command in a buffer one character longer than needed, whose last place must keep its
// mark. The result is cut by length, since the check does not rely on a terminator.
std::string built(const std::vector<CommandPart>& parts) {
    char out[kCommandLength + 1];
    out[kCommandLength] = '#';
    build_command(out, parts.data(), parts.size());
    EXPECT_EQ(out[kCommandLength], '#') << "wrote past the command";
    return std::string(out, kCommandLength);
}

TEST(BuildCommand, LaysOutTheFormsCommands) {
    // Parts are laid down from left to right and the rest is filled with '0'. A preload part puts
    // 'h' in front and shifts everything by one place, so "a000001F400" becomes "ha000001F40" with
    // one filler fewer. A code part takes two places even when it is short, empty or null, which
    // is why the null code followed by 'x' gives "00x". At the end of the command a part is cut in
    // the middle: after eight F's only "123" of 12345678 still fits. Later parts are dropped.
    const command_case cases[] = {
        {"dircmd_form0", {letter_part('a'), hex_part(8, 500)}, "a000001F400"},
        {"hdircmd_form0", {preload_part(), letter_part('a'), hex_part(8, 500)}, "ha000001F40"},
        {"dircmd_form1", {letter_part('d')}, "d0000000000"},
        {"dircmd_form4", {letter_part('o'), hex_part(2, 5)}, "o0500000000"},
        {"hdircmd_form4", {preload_part(), letter_part('o'), hex_part(2, 5)}, "ho050000000"},
        {"dircmd_form4 wide", {letter_part('o'), hex_part(2, 300)}, "o1200000000"},
        {"dircmd_form4 negative", {letter_part('o'), hex_part(2, -1)}, "oFF00000000"},
        {"dircmd_form6", {letter_part('s'), hex_part(2, 0), hex_part(2, 90)}, "s005A000000"},
        {"dircmd_form7",
         {letter_part('v'), hex_part(1, 2), hex_part(4, 300), hex_part(4, 100)},
         "v2012C00640"},
        {"dircmd_form8", {letter_part('z'), hex_part(8, 1000), hex_part(1, 1)}, "z000003E810"},
        {"dircmd_form2", {letter_part('g'), hex_part(1, 3), hex_part(2, 32)}, "g3200000000"},
        {"dircmd_form3", {letter_part('l'), hex_part(2, 100), hex_part(2, 200)}, "l64C8000000"},
        {"dircmd_form5", {letter_part('q'), hex_part(1, 1)}, "q1000000000"},
        {"memcmd_form0", {code_part("T4"), hex_part(8, 12)}, "T40000000C0"},
        {"memcmd_form0 negative", {code_part("W4"), hex_part(8, -2)}, "W4FFFFFFFE0"},
        {"memcmd_form1", {code_part("Q3"), hex_part(2, 1), hex_part(2, 5)}, "Q3010500000"},
        {"hmemcmd_form1",
         {preload_part(), code_part("Q3"), hex_part(2, 1), hex_part(2, 5)},
         "hQ301050000"},
        {"memcmd_form2", {code_part("Q1"), hex_part(2, 3)}, "Q1030000000"},
        {"code takes two characters", {code_part("V6xyz"), hex_part(2, 1)}, "V6010000000"},
        {"short code leaves filler", {code_part("Q")}, "Q0000000000"},
        {"empty code leaves filler", {code_part("")}, "00000000000"},
        {"null code leaves filler", {code_part(nullptr), letter_part('x')}, "00x00000000"},
        {"letter copied as given",
         {letter_part('\x7f')},
         "\x7f"
         "0000000000"},
        {"no parts is all filler", {}, "00000000000"},
        {"part past position 10 cut", {hex_part(8, -1), hex_part(8, 0x12345678)}, "FFFFFFFF123"},
        {"parts after the end dropped",
         {hex_part(8, 0), hex_part(2, 0xAB), letter_part('x'), letter_part('y'), code_part("ZZ")},
         "00000000ABx"},
    };
    for (const command_case& c : cases) EXPECT_EQ(built(c.parts), c.expected) << c.name;
}

TEST(BuildCommand, NullPartsGiveFiller) {
    char out[kCommandLength];
    // The count of 3 claims parts that the null pointer cannot supply, so the count alone must not
    // lead to a read.
    build_command(out, nullptr, 3);
    EXPECT_EQ(std::string(out, kCommandLength), "00000000000");
}

}  // namespace
}  // namespace velk
