#include "serial/command_class.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

constexpr CommandClass kOnce = CommandClass::idempotent;
constexpr CommandClass kAddsUp = CommandClass::cumulative;

struct ClassCase {
    const char* what;
    const char* cmd;  // the 11 characters as they go on the wire
    CommandClass expected;
};

// Every command the library's operations and its initialisation send, and what raw forms can
// send, by the characters on the wire.
const ClassCase kClassCases[] = {
    {"init opening", "ptrw0300000", kOnce},
    {"pointer set", "T4000000090", kOnce},
    {"write at the pointer", "W4000000140", kAddsUp},
    {"write of a negative word", "W4FFFFFFFE0", kAddsUp},
    {"read", "R4000000150", kOnce},
    {"table opening", "Q1010500000", kOnce},
    {"parameter load", "Q3000000000", kOnce},
    {"move to a point", "Q3010700000", kOnce},
    {"preloaded move to a point", "hQ301070000", kOnce},
    {"table closing", "V5000000000", kOnce},
    {"table save", "V6010500000", kOnce},
    {"absolute move", "aFFFFFFFF00", kOnce},
    {"preloaded absolute move", "haFFFFFFFF0", kOnce},
    {"incremental move", "m000003E800", kAddsUp},
    {"preloaded incremental move", "hm000003E80", kAddsUp},
    {"jog", "j000003E800", kOnce},
    {"preloaded jog", "hj000003E80", kOnce},
    {"homing", "o0500000000", kOnce},
    {"preloaded homing", "ho050000000", kOnce},
    {"follow position (stop)", "d0000000000", kOnce},
    {"start of the preloaded commands", "t0000000000", kAddsUp},
    {"status query, preload clearing", "n0000000000", kOnce},
    {"position preset", "b000003E800", kOnce},
    {"in-position window", "i0000006400", kOnce},
    {"torque limits", "l64C8000000", kOnce},
    {"speeds", "v2012C00640", kOnce},
    {"rotation", "v1006400C80", kOnce},
    {"forward zone", "z000003E800", kOnce},
    {"reverse zone", "z000003E810", kOnce},
    {"servo parameter selection", "g3200000000", kOnce},
    {"servo on", "q1000000000", kOnce},
    {"servo off", "q0000000000", kOnce},
    {"alarm reset", "r0300000000", kOnce},
    {"memory reset", "r0200000000", kOnce},
    {"I/O configuration", "s005A000000", kOnce},
    // What nothing describes might add up: never resent blindly.
    {"unknown letter", "x0000000000", kAddsUp},
    {"unknown memory code", "W5000000000", kAddsUp},
    {"code in the wrong case", "w4000000010", kAddsUp},
    {"opening cut short", "ptr00000000", kAddsUp},
    {"preload mark alone", "h0000000000", kAddsUp},
    {"two preload marks", "hhm00003E80", kAddsUp},
    {"preloaded start", "ht000000000", kAddsUp},
    {"preloaded write", "hW400000010", kAddsUp},
    {"control character",
     "\x01"
     "0000000000",
     kAddsUp},
};

TEST(CommandClass, EachCommandByWhatItsResendMakesTheDriveDo) {
    for (const ClassCase& c : kClassCases) {
        EXPECT_EQ(command_class(c.cmd), c.expected) << c.what << ": " << c.cmd;
    }
}

TEST(CommandClass, OnlyTheCommandLetterOrCodeDecides) {
    // The fields after it never change the class, whatever their characters.
    EXPECT_EQ(command_class("mFFFFFFFFFF"), kAddsUp);
    EXPECT_EQ(command_class("m\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"), kAddsUp);
    EXPECT_EQ(command_class("aZZZZZZZZZZ"), kOnce);
    EXPECT_EQ(command_class("T4\x00\x00\x00\x00\x00\x00\x00\x00\x00"), kOnce);
}

TEST(CommandClass, NoCommandIsCumulative) {
    EXPECT_EQ(command_class(nullptr), kAddsUp);
}

TEST(AnswerFlagsError, TheTopBitOfTheStatusWordOrAnUnreadableDigit) {
    const struct {
        const char* data;
        bool flagged;
    } cases[] = {
        {"0000000090", false}, {"0700000000", false}, {"0800000000", true},
        {"08F3000000", true},  {"0F00000000", true},  {"0f00000000", true},
        {"0a00000000", true},  {"0G00000000", true},  {"0 00000000", true},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_flags_error(c.data), c.flagged) << c.data;
    EXPECT_TRUE(answer_flags_error(nullptr));
}

}  // namespace
}  // namespace velk
