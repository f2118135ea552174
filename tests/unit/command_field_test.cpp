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

// The layout rules, on parts of every kind. Which parts each command form lays out, and so its
// characters on the wire, is checked by the wire cases through the forms themselves.
TEST(BuildCommand, LaysOutThePartsInOrderAndFillsTheRest) {
    const command_case cases[] = {
        {"a letter alone", {letter_part('t')}, "t0000000000"},
        {"eight digits after a letter", {letter_part('x'), hex_part(8, 0x1234ABCD)}, "x1234ABCD00"},
        {"one digit, then four",
         {letter_part('y'), hex_part(1, 7), hex_part(4, 0xBEEF)},
         "y7BEEF00000"},
        {"two digits, twice",
         {letter_part('k'), hex_part(2, 0x3C), hex_part(2, 0xD4)},
         "k3CD4000000"},
        {"the preload mark first",
         {preload_part(), letter_part('x'), hex_part(4, 9)},
         "hx000900000"},
        {"a code, then eight digits", {code_part("Z9"), hex_part(8, 0x10)}, "Z9000000100"},
        {"preload, code, two and two",
         {preload_part(), code_part("Z9"), hex_part(2, 1), hex_part(2, 2)},
         "hZ901020000"},
        {"a number wider than its field keeps its leading digits",
         {letter_part('x'), hex_part(2, 0x456), hex_part(1, 0x89)},
         "x4580000000"},
        {"a negative number in eight digits", {letter_part('x'), hex_part(8, -16)}, "xFFFFFFF000"},
        {"a negative number in two digits", {letter_part('x'), hex_part(2, -16)}, "xFF00000000"},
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
