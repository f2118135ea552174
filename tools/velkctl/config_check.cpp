/*
 * Reads one key out of INI text and judges whether a BRSL value was written in the wrong notation.
 * ini_value extracts the value, and brsl_warning compares its decimal and hexadecimal readings
 * against a small table of baud codes. Everything works on strings in memory, and an empty warning
 * means there is nothing to report.
 */
#include "config_check.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "host.h"

namespace velkctl {

namespace {

// Parallel to kRates: a code and its rate share an index, so both arrays must be extended together
// and in the same order. Code 17 at index 3 is 14400 baud.
const int kCodes[] = {4, 5, 6, 17, 19, 20};
const int kRates[] = {9600, 19200, 38400, 14400, 57600, 115200};

// Gives 0 for a code not in the table; callers use that as the test for a known code.
int rate_of(int code) {
    for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i)
        if (kCodes[i] == code) return kRates[i];
    return 0;
}

// The \r is stripped as well because getline leaves it on the lines of a CRLF file.
std::string trim(const std::string& s) {
    size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool all_digits(const std::string& s, int base) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                         : std::isdigit(static_cast<unsigned char>(c))))
            return false;
    return true;
}

std::string hex_code(int code) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", code);
    return text;
}

}  // namespace

std::string config_path() {
    return velk::host::config_file();
}

bool ini_value(const std::string& text, const std::string& section, const std::string& key,
               std::string& value) {
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    bool seen_section = false;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            if (close == std::string::npos) continue;
            if (inside) return false;  // only the first section of the name counts
            inside = !seen_section && same_name(trim(t.substr(1, close - 1)), section);
            seen_section = seen_section || inside;
            continue;
        }
        size_t equals = t.find('=');
        if (!inside || equals == std::string::npos) continue;
        if (!same_name(trim(t.substr(0, equals)), key)) continue;
        // The value runs from the first '=' to the end of the line, so a later '=' or ';' stays
        // part of it.
        value = trim(t.substr(equals + 1));
        size_t nul = value.find('\0');
        if (nul != std::string::npos) value.resize(nul);
        // Two characters are required so that a lone quote is not taken for both the opening and
        // the closing one.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        return true;
    }
    return false;
}

std::string brsl_warning(const std::string& value) {
    // A rate where a code belongs.
    if (all_digits(value, 10) && value.size() >= 4) {
        // Six digits hold the largest rate, 115200, and keep atoi within range. BRSL=9600 matches
        // code 4 and suggests BRSL=4; 115200 matches code 20 and suggests BRSL=14. A number that
        // is no listed rate goes on to the two-digit check.
        int rate = std::atoi(value.substr(0, 6).c_str());
        for (int code : kCodes)
            if (rate_of(code) == rate)
                return "BRSL=" + value + " looks like a baud rate; BRSL holds a baud code in " +
                       "hexadecimal: " + std::to_string(rate) + " baud is BRSL=" + hex_code(code);
    }
    // The library reads at most two hexadecimal digits.
    std::string digits = value.substr(0, 2);
    if (!all_digits(digits, 10)) return "";
    int as_hex = static_cast<int>(std::strtol(digits.c_str(), nullptr, 16));
    int as_decimal = std::atoi(digits.c_str());
    // Warns when the hexadecimal reading is unknown but the decimal one is a code. BRSL=20 reads
    // as 0x20 = 32, no code, while decimal 20 is 115200 baud, so the advice is BRSL=14. BRSL=14
    // itself reads as 20 and passes.
    if (rate_of(as_hex) != 0 || rate_of(as_decimal) == 0) return "";
    return "BRSL=" + value + " is read as hexadecimal: baud code 0x" + hex_code(as_hex) + " (" +
           std::to_string(as_hex) + "), which is no known code and runs the port at 9600 baud; " +
           "for code " + std::to_string(as_decimal) + " (" + std::to_string(rate_of(as_decimal)) +
           " baud) write BRSL=" + hex_code(as_decimal);
}

}  // namespace velkctl
