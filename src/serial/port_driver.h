// The library's one serial port: open with fixed line settings at 9600 baud, switch rates,
// send a break, and on closing put back what the port had when it was opened. The latest failure
// is kept, with the system's reason, for the caller to record and the trace to tell.
#pragma once

#include <cstdint>

#include "platform/serial_port.h"

namespace velk {

// What the latest failed open_port or set_baud left behind: the library's code for it
// (SIO_ERR_*) and the system call that failed with its error number, when the system named one.
// Only the server thread opens the port and sets its rate, and only it reads this.
struct PortFailure {
    int32_t sio_error;
    platform::PortError cause;
    uint32_t count;  // failures so far: tells a new failure from an earlier one of the same code
};
PortFailure last_port_failure();
// The system's reason of the serial call that failed last (none where the ports keep none).
platform::PortError port_error_now();

// True when open and configured; false when it failed (see last_port_failure), the port then
// closed. Only while closed.
bool open_port(const char* port_name);
// open_port for a device that went away and may be back: while its name leads to no device
// (the platform's error says gone) it fails without a word, so that it can be tried again and
// again while the device is away; any other failure is kept and traced as by open_port.
bool reopen_port(const char* port_name);
// False once the device of the open port has gone away while nobody used it (an unplugged
// adapter); it waits for nothing. True while the port is closed or the device cannot tell.
bool port_still_there();
// Keeps SIO_ERR_PORT_LOST with the system's reason for the vanished device (a transfer that
// failed with a gone error, or port_still_there) and traces it, with `step` where it was seen.
void report_port_lost(const char* step);
// The code of the fastest rate the port offered at the latest open (4 when none of the tested).
int best_baud_code();
// Applies the rate of the code and its time-out multipliers. Stores 1 through gap_out first,
// whatever follows. True when applied; false when it failed (last_port_failure: SIO_ERR_BAUD).
bool set_baud(int32_t code, int32_t* gap_out);
// Holds a break for 200 ms. Safe from any thread: it never uses the port while the server
// thread opens or closes it. False when the port is closed or the break failed.
bool send_break();
// Puts the saved settings and time-outs back and closes the port; nothing when closed. The
// trace says which of the restoring calls failed (all of them, on a device that has gone).
void close_port();

// The RS-485 choice of the configuration file, for the next open: kRs485Absent leaves the
// device as it is, 0 turns the kernel's RS-485 mode off, 1 on. VELKCOM_RS485 ("0" or "1")
// wins over it. What open_port changes is put back by close_port.
constexpr int32_t kRs485Absent = -1;
void set_rs485_config(int32_t choice);

// Makes a forked child start with the port closed and the driver free, whatever the parent's
// threads were doing with it. Once, at load.
void register_port_driver_fork_handlers();

// For the frame codec: the open port (kInvalidPort while closed) and the working time-outs.
platform::PortHandle port_handle();
platform::PortTimeouts& work_timeouts();

}  // namespace velk
