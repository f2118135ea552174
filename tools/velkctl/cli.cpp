#include "cli.h"

#include <algorithm>

namespace velkctl {

bool parse_number(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    int base = 10;
    if (text.size() - at > 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at >= text.size()) return false;
    // Accumulated as a magnitude with a ceiling, so that no text can overflow it.
    const uint64_t ceiling = uint64_t{1} << 40;
    uint64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (magnitude > ceiling) return false;
    }
    int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (value < low || value > high) return false;
    out = value;
    return true;
}

int64_t number_arg(const std::string& text, const std::string& what, int64_t low, int64_t high) {
    int64_t value = 0;
    if (!parse_number(text, low, high, value))
        throw UsageError("bad " + what + " \"" + text + "\" (a number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", decimal or 0x hex)");
    return value;
}

int axis_arg(const std::string& text) {
    return static_cast<int>(number_arg(text, "axis", 0, 15));
}

int32_t word_arg(const std::string& text, const std::string& what) {
    int64_t value = 0;
    if (!parse_number(text, INT32_MIN, UINT32_MAX, value))
        throw UsageError("bad " + what + " \"" + text +
                         "\" (a 32-bit number: -2147483648 to 4294967295, decimal or 0x hex)");
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

bool parse_list(const std::string& text, int64_t low, int64_t high, size_t limit,
                std::vector<int64_t>& out) {
    std::vector<int64_t> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        // A dash after the first character separates a range (a leading one is a sign).
        size_t dash = item.find('-', 1);
        int64_t first = 0;
        int64_t last = 0;
        if (dash == std::string::npos) {
            if (!parse_number(item, low, high, first)) return false;
            last = first;
        } else if (!parse_number(item.substr(0, dash), low, high, first) ||
                   !parse_number(item.substr(dash + 1), low, high, last) || last < first) {
            return false;
        }
        for (int64_t n = first; n <= last; ++n) {
            if (std::find(items.begin(), items.end(), n) != items.end()) return false;
            if (items.size() == limit) return false;
            items.push_back(n);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out = items;
    return true;
}

}  // namespace velkctl
