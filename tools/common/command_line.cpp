/*
 * Turns words from a command line into checked numbers, axis lists, baud codes and options, and
 * axis sets into text, a mask or a table. Integers pass through parse_digits, which alone applies
 * digits, sign and bounds; parse_number adds prefix handling, and the list, axis and baud parsers
 * build on that. A parser that returns false leaves its output argument untouched, so a caller's
 * default survives a bad word. No state is kept between calls, so they may come in any order.
 */
#include "command_line.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "velkcom_text.h"

namespace velk::tools {

namespace {

// The value of one digit in `base`, or -1.
int digit_value(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digits of text from `at` on, in `base`, with its sign, checked against [low, high].
bool parse_digits(const std::string& text, size_t at, int base, bool negative, int64_t low,
                  int64_t high, int64_t& out) {
    // Catches a lone sign as well as an empty text, since the caller has already stepped past the
    // sign.
    if (at >= text.size()) return false;
    // Accumulated as a magnitude with a ceiling, so that no text can overflow it.
    const uint64_t ceiling = uint64_t{1} << 40;
    uint64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        int digit = digit_value(text[at], base);
        if (digit < 0) return false;
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        // Checked after each digit: the magnitude entering a step is at most 2^40, so even times
        // 16 it stays far below 64 bits. Bounds beyond 2^40 either way could therefore never be
        // reached.
        if (magnitude > ceiling) return false;
    }
    int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < low || value > high) return false;
    out = value;
    return true;
}

std::string range_text(int64_t low, int64_t high) {
    return std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace

bool parse_number(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    int base = 10;
    // More than two characters must remain, so a bare "0x" stays decimal and fails at the x.
    // "-0x10" skips the sign, then the prefix, and gives -16.
    if (text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    return parse_digits(text, at, base, negative, low, high, out);
}

bool parse_decimal(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    return parse_digits(text, 0, 10, false, low, high, out);
}

bool parse_real(const std::string& text, double low, double high, double& out) {
    // strtod would also skip leading spaces and read "nan", "inf" and hex fractions.
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        if (digit_value(c, 10) < 0 && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+')
            return false;
    }
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Leftover text rejects "1-2" and a lone ".", which pass the character filter; the finite test
    // rejects "1e999", which strtod turns into infinity.
    if (*end != 0 || !std::isfinite(value) || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

bool parse_number_list(const std::string& text, int64_t low, int64_t high, size_t limit,
                       std::vector<int64_t>& out, std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    auto bad_number = [&](const std::string& number) {
        return fail("\"" + number + "\" is no number from " + range_text(low, high));
    };
    std::vector<int64_t> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        // Also reached for an empty text and for a trailing comma: in "1," the second entry starts
        // at the end of the text.
        if (item.empty()) return fail("an empty entry");
        // A dash after the first character separates a range (a leading one is a sign).
        size_t dash = item.find('-', 1);
        int64_t first = 0;
        int64_t last = 0;
        if (dash == std::string::npos) {
            if (!parse_number(item, low, high, first)) return bad_number(item);
            last = first;
        } else {
            std::string from = item.substr(0, dash);
            std::string to = item.substr(dash + 1);
            if (!parse_number(from, low, high, first)) return bad_number(from);
            if (!parse_number(to, low, high, last)) return bad_number(to);
            if (last < first) return fail("the range \"" + item + "\" runs backwards");
        }
        for (int64_t n = first; n <= last; ++n) {
            // Ranges are expanded one number at a time, so "0-3,2" fails on the 2. The limit is
            // tested before each append, which stops a huge range early and keeps this linear
            // search short.
            if (std::find(items.begin(), items.end(), n) != items.end())
                return fail(std::to_string(n) + " is listed twice");
            if (items.size() == limit)
                return fail("more than " + std::to_string(limit) + " entries");
            items.push_back(n);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out = items;
    return true;
}

bool parse_axis_list(const std::string& text, std::vector<int>& axes, std::string* why) {
    std::vector<int64_t> list;
    // Sixteen distinct axes fill the limit exactly, so a further valid entry is reported as a
    // duplicate, not as one too many.
    if (!parse_number_list(text, 0, 15, 16, list, why)) return false;
    axes.assign(list.begin(), list.end());
    return true;
}

std::string axis_list_text(const std::vector<int>& axes) {
    std::string text;
    for (int axis : axes) text += (text.empty() ? "" : ",") + std::to_string(axis);
    return text;
}

uint16_t axis_mask(const std::vector<int>& axes) {
    uint16_t mask = 0;
    for (int axis : axes) {
        // The bounds keep the shift defined and inside 16 bits; other axes are dropped silently.
        // Axes 0, 1 and 3 give 0x000B.
        if (axis >= 0 && axis < 16) mask = static_cast<uint16_t>(mask | 1u << axis);
    }
    return mask;
}

std::array<int32_t, 16> axis_table(const std::vector<int>& axes) {
    std::array<int32_t, 16> table;
    table.fill(-1);
    for (int axis : axes) {
        if (axis >= 0 && axis < 16) table[static_cast<size_t>(axis)] = 0;
    }
    return table;
}

bool known_baud_code(int64_t code) {
    // The range is tested before the cast, since narrowing could fold a large number onto a valid
    // code.
    return code >= 0 && code <= 255 && velk_baud_rate(static_cast<int32_t>(code)) > 0;
}

const char kBaudChoices[] =
    "a rate: 9600, 14400, 19200, 38400, 57600, 115200; or its code: 4, 17, 5, 6, 19, 20";

bool parse_baud(const std::string& text, int32_t& code) {
    int64_t number = 0;
    if (!parse_number(text, 0, 115200, number)) return false;
    // Codes are tried first; a rate such as 9600 lies above 255, so it falls through to the search
    // for the code that yields it.
    if (known_baud_code(number)) {
        code = static_cast<int32_t>(number);
        return true;
    }
    for (int32_t candidate = 0; candidate <= 255; ++candidate) {
        if (velk_baud_rate(candidate) == number) {
            code = candidate;
            return true;
        }
    }
    return false;
}

OptionWord split_option(const std::string& word) {
    OptionWord option;
    const size_t equals = word.find('=');
    // An equals sign at index 2 means an empty name, so "--=x" stays whole, as does "-x=1". Only
    // the first one splits: "--a=b=c" has the value "b=c".
    if (word.rfind("--", 0) != 0 || equals == std::string::npos || equals < 3) {
        option.name = word;
        return option;
    }
    option.name = word.substr(0, equals);
    option.value = word.substr(equals + 1);
    option.has_value = true;
    return option;
}

bool valid_port_name(const std::string& name) {
    // The library takes at most 127 characters of a port name.
    return !name.empty() && name.size() <= 127;
}

}  // namespace velk::tools
