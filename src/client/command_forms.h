// The value-kind memory commands as the library's own operations use them.
#pragma once

#include <cstdint>

#include "serial/command_class.h"

namespace velk {

// memcmd_form0 and memcmd_form3, also telling through *flagged whether the answer carried the
// drive's error flag: a flagged answer whose error code is 0 wrote no value, and an operation
// must not take it for success. True whenever the drive answered. An operation that knows at
// which address a "W4" writes names it in repoint, so that the write can be resent.
bool memory_value_command(const char* code, int32_t axis, int32_t operand, int32_t* value,
                          int32_t* error, bool* flagged, Repoint repoint = kNoRepoint);
bool table_value_command(const char* code, int32_t axis, int32_t selector, int32_t number,
                         int32_t* value, int32_t* error, bool* flagged);

}  // namespace velk
