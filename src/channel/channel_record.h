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

using shared_i32 = std::atomic<int32_t>;
using shared_u32 = std::atomic<uint32_t>;
using shared_u8 = std::atomic<uint8_t>;

struct axis_slot {
    char cmd[16];           // first 11 bytes: the command characters of the next transaction
    char rsp[16];           // the 10 answer characters and a zero; meaningful while result is 1
    shared_u8 status[4];    // last captured status word, least significant byte first
    shared_i32 stwrf;       // 1 once status was captured, 0 after reset_stwrf
    shared_i32 timeout_ms;  // receive time-out of each attempt: 100, or 1000 for memcmd_form3
    shared_i32 result;      // 0 pending or not run, 1 answered, 2 failed
};

struct channel_record {
    char port_name[kPortNameSize];
    shared_i32 axis_table[kAxisCount];  // -1 absent, anything else present
    shared_i32 cur_axis;
    shared_i32 retry_count;
    shared_i32 baud_code;
    shared_i32 gap_ms;
    shared_i32 auto_baud;
    shared_i32 scan_axes;
    shared_i32 reset_on_error;
    shared_i32 link_state;
    shared_i32 sio_error;
    shared_u32 com_errors;
    axis_slot slots[kAxisCount];
};

// The process-wide instance: zero when the library is loaded, never copied or freed.
channel_record& the_record();

// Plain loads and stores of the shared fields. Relaxed order is enough for the values
// themselves; hand-overs between the sides are ordered by the events and the mailbox.
inline int32_t get(const shared_i32& field) {
    return field.load(std::memory_order_relaxed);
}
inline uint32_t get(const shared_u32& field) {
    return field.load(std::memory_order_relaxed);
}
inline uint8_t get(const shared_u8& field) {
    return field.load(std::memory_order_relaxed);
}
inline void put(shared_i32& field, int32_t value) {
    field.store(value, std::memory_order_relaxed);
}
inline void put(shared_u32& field, uint32_t value) {
    field.store(value, std::memory_order_relaxed);
}
inline void put(shared_u8& field, uint8_t value) {
    field.store(value, std::memory_order_relaxed);
}

}  // namespace velk
