// Every drive command the library sends or documents, with what a resend does.
#include "serial/command_class.h"

#include "serial/hex_digits.h"

namespace velk {

namespace {

struct CommandRow {
    const char* name;  // the command's leading characters; no name is the start of another
    CommandClass kind;
};

// Why each row has its class:
constexpr CommandRow kCommands[] = {
    // The opening command of a link's initialisation sets the drive up for the sequence; once
    // more leaves it set up.
    {"ptrw", CommandClass::idempotent},
    // Memory: a read, a pointer set and the table opening leave the same state however often
    // they come. "W4" writes at the pointer and moves it on: a second "W4" writes the next word.
    {"R4", CommandClass::idempotent},
    {"T4", CommandClass::idempotent},
    {"W4", CommandClass::cumulative},
    {"Q1", CommandClass::idempotent},
    // Loading the saved parameter table, or moving to a stored point: the same table, the same
    // destination, however often.
    {"Q3", CommandClass::idempotent},
    // Closing a table changes no word: a second close finds the table closed (the drive may
    // refuse it, which fails the call and changes nothing). Saving a table again stores the
    // same words.
    {"V5", CommandClass::idempotent},
    {"V6", CommandClass::idempotent},
    // An absolute target, a jog or a homing run, a stop at the present position.
    {"a", CommandClass::idempotent},
    {"j", CommandClass::idempotent},
    {"o", CommandClass::idempotent},
    {"d", CommandClass::idempotent},
    // An increment adds to the target: a second one moves the axis as far again.
    {"m", CommandClass::cumulative},
    // The start runs whatever is preloaded, on every drive that hears it. Nothing says that a
    // drive forgets its preloaded command once it has run it (there is a command to clear it),
    // so a second start can run an incremental move again.
    {"t", CommandClass::cumulative},
    // Status (also the clearing of a preloaded command), a position preset, the in-position
    // window, torque limits, speeds or a rotation at a speed, zones, the servo parameter
    // selection, servo on and off, the resets, the I/O configuration: each sets a value.
    {"n", CommandClass::idempotent},
    {"b", CommandClass::idempotent},
    {"i", CommandClass::idempotent},
    {"l", CommandClass::idempotent},
    {"v", CommandClass::idempotent},
    {"z", CommandClass::idempotent},
    {"g", CommandClass::idempotent},
    {"q", CommandClass::idempotent},
    {"r", CommandClass::idempotent},
    {"s", CommandClass::idempotent},
};

bool starts_with(const char* text, int length, const char* name) {
    int i = 0;
    for (; name[i] != '\0'; ++i) {
        if (i >= length || text[i] != name[i]) return false;
    }
    return true;
}

}  // namespace

CommandClass command_class(const char cmd[kCommandLength]) {
    if (cmd == nullptr) return CommandClass::cumulative;
    // A preloaded command does, once started, what the command after the mark does.
    const int mark = cmd[0] == 'h' ? 1 : 0;
    for (const CommandRow& row : kCommands) {
        if (starts_with(cmd + mark, kCommandLength - mark, row.name)) return row.kind;
    }
    return CommandClass::cumulative;
}

bool answer_flags_error(const char* data) {
    if (data == nullptr) return true;
    const int digit = hex_digit_value(static_cast<unsigned char>(data[1]));
    return digit < 0 || digit >= 8;
}

}  // namespace velk
