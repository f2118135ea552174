// velkctl's arguments: the numbers of the shared command-line syntax, checked, and the error
// that stands for a bad argument (exit status 2).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "command_line.h"

namespace velkctl {

// A bad argument or input file; main prints it and exits with status 2.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

using velk::tools::parse_number;
using velk::tools::parse_number_list;

// parse_number, throwing a UsageError that names `what`.
int64_t number_arg(const std::string& text, const std::string& what, int64_t low, int64_t high);
int axis_arg(const std::string& text);
// A 32-bit word: any signed 32-bit value, or up to 0xFFFFFFFF taken as its two's complement.
int32_t word_arg(const std::string& text, const std::string& what);

}  // namespace velkctl
