// What the programs (velkctl, velkcom-sim, the demo, the benchmarks) accept on their command
// lines: numbers, lists of numbers and axes, baud codes and port names. Pure: nothing here
// talks to the library, so that the simulator can use it too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::tools {

// Decimal with an optional sign, or 0x hex (also after a sign), within [low, high]. False for
// anything else: an empty text, spaces, a number outside the range.
bool parse_number(const std::string& text, int64_t low, int64_t high, int64_t& out);

// Decimal digits only (no sign, no 0x), within [low, high]: for values where hex would more
// likely be a slip than a choice.
bool parse_decimal(const std::string& text, int64_t low, int64_t high, int64_t& out);

// A decimal fraction such as "0.05" or "2.5e1", within [low, high]; never NaN or infinity.
bool parse_real(const std::string& text, double low, double high, double& out);

// Entries separated by commas, each a number or a range "first-last" (first <= last) as
// parse_number reads them: "0,1,2", "0-3,7", "0x100-0x10F". The numbers, in the order given,
// must be distinct, within [low, high] and at most `limit`. On a fault returns false and, when
// `why` is given, says what is wrong with which entry.
bool parse_number_list(const std::string& text, int64_t low, int64_t high, size_t limit,
                       std::vector<int64_t>& out, std::string* why = nullptr);

// An axis list: parse_number_list of axes 0 to 15, in the order given.
bool parse_axis_list(const std::string& text, std::vector<int>& axes, std::string* why = nullptr);

// Axes as a list reads them back: "0,1,3"; "" for none.
std::string axis_list_text(const std::vector<int>& axes);

// The same set as a bit mask, bit n for axis n (as the simulated bus takes it).
uint16_t axis_mask(const std::vector<int>& axes);

// The library's axis list for a set of axes: 0 for each one listed, -1 for the others.
std::array<int32_t, 16> axis_table(const std::vector<int>& axes);

// One of the baud codes that the library runs at their own rate (4, 5, 6, 17, 19, 20); any
// other code would run the port at 9600 baud, so the programs refuse it.
bool known_baud_code(int64_t code);

// A baud rate by its rate (9600, 14400, 19200, 38400, 57600, 115200) or by its code (4, 17, 5,
// 6, 19, 20; decimal or 0x hex, as parse_number reads it): the code. The two sets share no
// number, so either reads one way only. False for anything else.
bool parse_baud(const std::string& text, int32_t& code);

// What parse_baud takes, for a refusal: "a rate: 9600, ... or its code: 4, ...".
extern const char kBaudChoices[];

// An option word as GNU programs read it: "--name=value" is "--name" with its value in the
// same word; any other word is its own name without a value.
struct OptionWord {
    std::string name;
    std::string value;
    bool has_value = false;  // the word carried "=value" (perhaps empty)
};
OptionWord split_option(const std::string& word);

// A port name the library takes: 1 to 127 characters.
bool valid_port_name(const std::string& name);

}  // namespace velk::tools
