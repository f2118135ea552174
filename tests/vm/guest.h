// What the tests in the virtual machine share: the port under test, the host's help with the
// adapter, the library's trace and the device's own view of the port (its termios, its serial
// flags, the USB adapter's sysfs files), read past the library.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace velk::vm {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The port under test: /dev/ttyUSB0 (the kernel's ftdi_sio) or /dev/ttyS1 (8250).
struct Guest {
    std::string driver;  // "usb" or "uart"
    std::string port;
    bool usb() const { return driver == "usb"; }
};
const Guest& guest();
void set_guest(const Guest& g);

double ms_since(Clock::time_point start);

// The axis list of drives 0 to count - 1.
std::vector<int32_t> first_axes(int count);
// Calls init_velk_config until it returns 1 or the time is up; returns the last result.
int32_t bring_up(int32_t baud_code, int32_t reset_on_error, int axes, int timeout_ms = 10000);
// close_velk, then reopen_velk.
void fresh_channel();
bool wait_for_state(int32_t state, int timeout_ms);
// Polls until the device node exists (true) or not (false); false when the time ran out.
bool wait_for_node(const std::string& path, bool present, int timeout_ms);

// Asks the host to pull the adapter out ("unplug") or put it back ("replug"): one line on the
// console, which the host's script watches.
void ask_host(const char* what);

// The trace file (VELKCOM_TRACE) from `from` on, one line each; its size now.
std::vector<std::string> trace_lines(size_t from);
size_t trace_size();

// The port as its driver reports it, read through a descriptor of the test's own.
struct PortView {
    bool ok = false;
    termios attrs{};
    int serial_flags = 0;  // TIOCGSERIAL's, -1 when refused
};
PortView view_port(const std::string& path);
bool same_settings(const termios& a, const termios& b);
// The FTDI latency timer in ms (sysfs), -1 when there is none; writes it.
int latency_timer(const std::string& path);
bool set_latency_timer(const std::string& path, int ms);
// The process's descriptors that lead to path (also once its node is gone).
using test::descriptors_of;

}  // namespace velk::vm
