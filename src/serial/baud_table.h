// The library's baud codes: the rate each stands for, the time-out multiplier that goes with
// it, and the fastest code a port offers. Pure functions, no I/O.
#pragma once

#include <cstdint>

namespace velk {

struct BaudRate {
    uint32_t rate;        // bits per second
    uint32_t multiplier;  // read and write total time-out per byte, ms
};

// The rate of a code; a code not in the table runs the port at 9600.
BaudRate baud_for_code(int32_t code);
// The code of the fastest rate among the BAUD_ bits given, tested from 115200 down to 14400;
// 4 (9600) when none of them is set.
int32_t best_code_for(uint32_t settable_baud);

}  // namespace velk
