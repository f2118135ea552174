/*
 * Translates speed codes to a rate and multiplier, and picks the fastest code that a port's mask
 * of settable rates allows; both searches walk one table and fall back to 9600.
 */
#include "serial/baud_table.h"

#include "platform/serial_port.h"
#include "velkcom_text.h"

namespace velk {

namespace {

struct CodeEntry {
    int32_t code;
    uint32_t settable_bit;
    uint32_t multiplier;
};

// Fastest first: best_code_for walks it in this order. The rates are velk_baud_rate's.
constexpr CodeEntry kCodes[] = {
    {20, platform::kBaud115200, 1}, {19, platform::kBaud57600, 1}, {6, platform::kBaud38400, 1},
    {5, platform::kBaud19200, 1},   {17, platform::kBaud14400, 2},
};

constexpr int32_t kCode9600 = 4;
constexpr BaudRate kBaud9600 = {9600, 2};

}  // namespace

BaudRate baud_for_code(int32_t code) {
    for (const CodeEntry& entry : kCodes) {
        if (entry.code == code)
            return {static_cast<uint32_t>(velk_baud_rate(code)), entry.multiplier};
    }
    // Code 4 has no row and ends here, as do unknown codes.
    return kBaud9600;
}

int32_t best_code_for(uint32_t settable_baud) {
    for (const CodeEntry& entry : kCodes) {
        // With the 38400 and 19200 bits set this returns 6, the earlier row.
        if ((settable_baud & entry.settable_bit) != 0) return entry.code;
    }
    return kCode9600;
}

}  // namespace velk
