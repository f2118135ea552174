// The one procedure by which every command reaches the server thread and its answer comes back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/answer_decode.h"
#include "serial/command_class.h"
#include "serial/command_field.h"

namespace velk {

constexpr int32_t kReceiveTimeoutMs = 100;
constexpr int32_t kLongReceiveTimeoutMs = 1000;

// Where an exchange puts what it decoded. `status` is needed by the status kind, `value` by the
// value kind; `error` always.
struct ExchangeOutputs {
    uint8_t* status;
    int32_t* value;
    int32_t* error;
    bool* error_flag = nullptr;  // optional: whether the answer carried the drive's error flag
};

// Builds the command from its parts in the slot of axis, hands it to the server thread, waits
// for its own answer and decodes it. True when the drive answered (also with an error code);
// false otherwise, and then no output is written. Bad input (axis outside 0..15, a missing
// output) fails before anything is sent. A cumulative command (serial/command_class.h) is
// resent only after a "T4" to the repoint address, and not at all without one: a false result
// then means that the drive may have carried it out.
bool exchange_command(int32_t axis, const CommandPart* parts, size_t count, int32_t timeout_ms,
                      DecodeKind kind, const ExchangeOutputs& outputs,
                      Repoint repoint = kNoRepoint);

}  // namespace velk
