// The one record that the caller side and the server thread share.
//
// Fields that one side writes while the other may read them at any time (the getters, the
// status readers) are atomics, read and written one aligned 32-bit value (or byte) at a time.
// The command and answer characters are plain: they change hands only through the request
// mailbox, whose hand-over orders them.
#pragma once

#include <atomic>
#include <cstdint>

#include "serial/wire_limits.h"
#include "velkcom.h"

namespace velk {

using SharedI32 = std::atomic<int32_t>;
using SharedU32 = std::atomic<uint32_t>;
using SharedU8 = std::atomic<uint8_t>;

struct axis_slot {
    char cmd[16];          // first 11 bytes: the command characters of the next transaction
    char rsp[16];          // the 10 answer characters and a zero; meaningful while result is 1
    SharedU8 status[4];    // last captured status word, least significant byte first
    SharedI32 stwrf;       // 1 once status was captured, 0 after reset_stwrf
    SharedI32 timeout_ms;  // receive time-out of each attempt: 100, or 1000 for memcmd_form3
    SharedI32 result;      // 0 pending or not run, 1 answered, 2 failed
};

struct channel_record {
    char port_name[kPortNameSize];
    SharedI32 axis_table[kAxisCount];  // -1 absent, anything else present
    SharedI32 cur_axis;
    SharedI32 retry_count;
    SharedI32 baud_code;
    SharedI32 gap_ms;
    SharedI32 auto_baud;
    SharedI32 scan_axes;
    SharedI32 reset_on_error;
    SharedI32 link_state;
    SharedI32 sio_error;
    SharedU32 com_errors;
    axis_slot slots[kAxisCount];
};

// The process-wide instance: zero when the library is loaded, never copied or freed.
channel_record& the_record();

// Plain loads and stores of the shared fields. Relaxed order is enough for the values
// themselves; hand-overs between the sides are ordered by the events and the mailbox.
inline int32_t get(const SharedI32& field) {
    return field.load(std::memory_order_relaxed);
}
inline uint32_t get(const SharedU32& field) {
    return field.load(std::memory_order_relaxed);
}
inline uint8_t get(const SharedU8& field) {
    return field.load(std::memory_order_relaxed);
}
inline void put(SharedI32& field, int32_t value) {
    field.store(value, std::memory_order_relaxed);
}
inline void put(SharedU32& field, uint32_t value) {
    field.store(value, std::memory_order_relaxed);
}
inline void put(SharedU8& field, uint8_t value) {
    field.store(value, std::memory_order_relaxed);
}

}  // namespace velk
