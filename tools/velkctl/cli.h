// What velkctl accepts on its command line: numbers in decimal or 0x hex, axis lists, and the
// error that stands for a bad argument (exit status 2).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkctl {

// A bad argument or input file; main prints it and exits with status 2.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// Decimal with an optional sign, or 0x hex (also after a sign). False for anything else,
// for an empty text and for a number outside [low, high].
bool parse_number(const std::string& text, int64_t low, int64_t high, int64_t& out);

// The same, throwing a UsageError that names `what`.
int64_t number_arg(const std::string& text, const std::string& what, int64_t low, int64_t high);
int axis_arg(const std::string& text);
// A 32-bit word: any signed 32-bit value, or up to 0xFFFFFFFF taken as its two's complement.
int32_t word_arg(const std::string& text, const std::string& what);

// "0,1,2", ranges "0-3" and hex "0x0-0xF"; distinct numbers in [low, high], at most `limit`,
// kept in the order given. False on any fault.
bool parse_list(const std::string& text, int64_t low, int64_t high, size_t limit,
                std::vector<int64_t>& out);

}  // namespace velkctl
