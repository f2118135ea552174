// The serial-port services, in the shape the port driver and the frame codec use them: the
// Windows communications calls, with their structures reduced to the fields the library
// touches. Every call goes through one table of function pointers, so that a test can put a
// fake port in its place and see each call and provoke each failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/replaceable_table.h"

namespace velk::platform {

using PortHandle = intptr_t;
constexpr PortHandle kInvalidPort = -1;

// BAUD_ bits of PortProps::settable_baud (Windows values).
constexpr uint32_t kBaud9600 = 0x00000800;
constexpr uint32_t kBaud14400 = 0x00001000;
constexpr uint32_t kBaud19200 = 0x00002000;
constexpr uint32_t kBaud38400 = 0x00004000;
constexpr uint32_t kBaud57600 = 0x00040000;
constexpr uint32_t kBaud115200 = 0x00020000;

// Line-error bits of clear_errors (Windows CE_ values).
constexpr uint32_t kLineRxOver = 0x0001;
constexpr uint32_t kLineOverrun = 0x0002;
constexpr uint32_t kLineParity = 0x0004;
constexpr uint32_t kLineFrame = 0x0008;
constexpr uint32_t kLineBreak = 0x0010;

// purge flags (Windows PURGE_ values).
constexpr uint32_t kPurgeTxClear = 0x0004;
constexpr uint32_t kPurgeRxClear = 0x0008;

// COMMPROP: only the settable rates are used.
struct PortProps {
    uint16_t packet_length;  // set by the caller before get_properties (64)
    uint32_t settable_baud;
};

// Flag word bits of PortSettings::flags (the DCB bit fields).
constexpr uint32_t kFlagBinary = 1u << 0;
constexpr uint32_t kFlagParity = 1u << 1;
constexpr uint32_t kFlagOutxCtsFlow = 1u << 2;
constexpr uint32_t kFlagOutxDsrFlow = 1u << 3;
constexpr uint32_t kFlagDtrControlShift = 4;  // 2 bits: 0 disable, 1 enable, 2 handshake
constexpr uint32_t kFlagDsrSensitivity = 1u << 6;
constexpr uint32_t kFlagTxContinueOnXoff = 1u << 7;
constexpr uint32_t kFlagOutX = 1u << 8;
constexpr uint32_t kFlagInX = 1u << 9;
constexpr uint32_t kFlagErrorChar = 1u << 10;
constexpr uint32_t kFlagNull = 1u << 11;
constexpr uint32_t kFlagRtsControlShift = 12;  // 2 bits: 0 disable, 1 enable, 2 handshake, 3 toggle
constexpr uint32_t kFlagAbortOnError = 1u << 14;

// DCB, with the system's own settings kept beside the fields: applying a PortSettings puts the
// fields over the native settings it carries, so that settings read from a port and applied
// again restore that port exactly, also in what the fields cannot express.
struct PortSettings {
    uint32_t dcb_length;  // set by the caller before get_state (28)
    uint32_t baud_rate;
    uint32_t flags;  // the DCB bit fields, bits as above
    uint16_t xon_lim;
    uint16_t xoff_lim;
    uint8_t byte_size;  // 5 to 8
    uint8_t parity;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stop_bits;  // 0 one, 1 one and a half, 2 two
    char xon_char;
    char xoff_char;
    char error_char;
    char eof_char;
    char evt_char;
    alignas(8) unsigned char native[64];  // the system's settings as read
    bool native_valid;
};

// COMMTIMEOUTS, in milliseconds. A read or write of n bytes ends at the latest after
// multiplier * n + constant; an interval of 0 sets no limit between bytes.
struct PortTimeouts {
    uint32_t read_interval;
    uint32_t read_total_multiplier;
    uint32_t read_total_constant;
    uint32_t write_total_multiplier;
    uint32_t write_total_constant;
};

enum class OpenResult { opened, busy, failed };

// The system's reason for the latest failed port call: which call, and its error number (0 when
// the system gave none). `gone` when the failure means that the device itself has gone away (an
// unplugged adapter, a descriptor closed under the library): nothing but a close helps then, and
// the name opens again only once the device is back.
struct PortError {
    const char* call;
    int error;
    bool gone;
};

// The kernel's RS-485 settings of a port (Linux struct serial_rs485), kept whole so that what is
// put back at close is exactly what was found.
constexpr uint32_t kRs485Enabled = 1u << 0;
constexpr uint32_t kRs485RtsOnSend = 1u << 1;
constexpr uint32_t kRs485RtsAfterSend = 1u << 2;
constexpr uint32_t kRs485RxDuringTx = 1u << 4;

struct Rs485Settings {
    uint32_t flags;
    uint32_t delay_rts_before_send;  // ms
    uint32_t delay_rts_after_send;   // ms
    alignas(8) unsigned char native[32];
    bool native_valid;
};

struct SerialOps {
    // Exclusive open of the device named, handed over unchanged. `busy` when another user
    // holds the port (the sharing violation).
    OpenResult (*open)(const char* name, PortHandle* out);
    bool (*get_properties)(PortHandle port, PortProps* props);
    bool (*get_state)(PortHandle port, PortSettings* settings);
    bool (*set_state)(PortHandle port, const PortSettings* settings);
    bool (*get_timeouts)(PortHandle port, PortTimeouts* timeouts);
    bool (*set_timeouts)(PortHandle port, const PortTimeouts* timeouts);
    bool (*set_break)(PortHandle port);
    bool (*clear_break)(PortHandle port);
    // Returns the line errors since the previous call and clears them.
    bool (*clear_errors)(PortHandle port, uint32_t* errors);
    // Either queue or both at once (kPurgeTxClear | kPurgeRxClear).
    bool (*purge)(PortHandle port, uint32_t flags);
    // Synchronous transfers, ended by the total time-out; *done is the count moved.
    bool (*read)(PortHandle port, void* buffer, uint32_t size, uint32_t* done);
    bool (*write)(PortHandle port, const void* buffer, uint32_t size, uint32_t* done);
    void (*sleep)(uint32_t ms);
    bool (*close)(PortHandle port);
    // Optional (nullptr: the device has none of it): the reason of the latest failure, the
    // serial driver's low-latency flag, the kernel's RS-485 mode.
    PortError (*last_error)();
    bool (*get_low_latency)(PortHandle port, bool* on);
    bool (*set_low_latency)(PortHandle port, bool on);
    bool (*get_rs485)(PortHandle port, Rs485Settings* settings);
    bool (*set_rs485)(PortHandle port, const Rs485Settings* settings);
    // Optional (nullptr: a handle always names its port, as on Windows). Checks that the handle
    // still names the device it opened, once for one exchange: clear_errors, purge, write and
    // the read that follow it then trust that check instead of making their own, until that
    // read has ended (every call made without a verify still checks for itself).
    bool (*verify)(PortHandle port);
    // Optional: false when the device has hung up or gone away while nobody used the port
    // (last_error then tells why); it waits for nothing.
    bool (*still_there)(PortHandle port);
};

// Advice for an open refused with `error`: where the device belongs to a group the user is not
// in (dialout, as a rule), says so. Writes a terminated text into out; false when there is none.
bool port_open_hint(const char* name, int error, char* out, size_t size);

namespace serial_ops_detail {
// Defined beside the system's own ports (serial_posix.cpp, serial_win32.cpp).
extern ReplaceableTable<SerialOps> g_serial_ops;
}  // namespace serial_ops_detail

// The table in use: the system's own ports unless a test has put another in place.
inline const SerialOps& serial_ops() {
    return serial_ops_detail::g_serial_ops.in_use();
}
// Puts a table in place; nullptr puts the system's own back.
inline void set_serial_ops(const SerialOps* ops) {
    serial_ops_detail::g_serial_ops.replace(ops);
}
// The system's own table.
inline const SerialOps& system_serial_ops() {
    return serial_ops_detail::g_serial_ops.system();
}

}  // namespace velk::platform
