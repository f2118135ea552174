/*
 * Turns command-line text into range-checked numbers and throws UsageError for bad text; axis_arg
 * goes through number_arg, while word_arg has its own wider check.
 */
#include "cli.h"

namespace velkctl {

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
    // Through unsigned, so both spellings of a word give the same bits: 4294967295 and -1 both
    // return -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace velkctl
