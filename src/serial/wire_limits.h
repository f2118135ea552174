// The sizes that the line and the drives fix: how many axes one line carries, how many command
// characters a request holds, and how long a port name may be.
#pragma once

#include <cstdint>

namespace velk {

constexpr int kAxisCount = 16;
constexpr int kCommandLength = 11;
// Terminator included; a longer name is refused, never cut down to another port's name.
constexpr int kPortNameSize = 128;

inline bool valid_axis(int32_t axis) {
    return axis >= 0 && axis < kAxisCount;
}

}  // namespace velk
