/*
 * Supplies the helpers that the virtual machine tests share: one process-wide record of the port
 * under test, polling loops bounded by the steady clock, and direct looks at the device and the
 * trace past the library. The record has to be set before bring_up, which takes its port from
 * there; the node, port and latency helpers take a path instead. A test notes trace_size before it
 * acts and hands that offset to trace_lines afterwards, so it reads only what was added since.
 */
#include "guest.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "velkcom.h"

namespace velk::vm {

namespace {

Guest g_guest;

// Keeps what follows the last slash: /dev/ttyUSB0 gives
// /sys/bus/usb-serial/devices/ttyUSB0/latency_timer. Without a slash, npos + 1 wraps to 0 and the
// whole string is used.
std::string sysfs_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return "/sys/bus/usb-serial/devices/" + path.substr(slash + 1) + "/latency_timer";
}

}  // namespace

const Guest& guest() {
    return g_guest;
}

void set_guest(const Guest& g) {
    g_guest = g;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An axis in use is 0 and the rest are -1, so count 2 gives 0, 0 and fourteen times -1. The index
// is unchecked: count must not exceed 16.
std::vector<int32_t> first_axes(int count) {
    std::vector<int32_t> list(16, -1);
    for (int axis = 0; axis < count; ++axis) list[static_cast<size_t>(axis)] = 0;
    return list;
}

int32_t bring_up(int32_t baud_code, int32_t reset_on_error, int axes, int timeout_ms) {
    const auto deadline = Clock::now() + milliseconds(timeout_ms);
    int32_t result = 0;
    std::vector<int32_t> list = first_axes(axes);
    while (Clock::now() < deadline) {
        // Each try gets its own copy, so nothing a call might write into the list carries over to
        // the next.
        std::vector<int32_t> copy = list;
        result =
            init_velk_config(guest().port.c_str(), baud_code, 2, reset_on_error, 0, copy.data());
        if (result == 1) break;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return result;
}

void fresh_channel() {
    close_velk();
    reopen_velk();
}

bool wait_for_state(int32_t state, int timeout_ms) {
    const auto deadline = Clock::now() + milliseconds(timeout_ms);
    while (get_velk_state() != state) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

bool wait_for_node(const std::string& path, bool present, int timeout_ms) {
    const auto deadline = Clock::now() + milliseconds(timeout_ms);
    for (;;) {
        struct stat st;
        if ((stat(path.c_str(), &st) == 0) == present) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

void ask_host(const char* what) {
    std::printf("velk-vm-host: %s\n", what);
    // Without the flush the line could stay in a buffered stdout while the test already waits for
    // the host to act.
    std::fflush(stdout);
}

size_t trace_size() {
    struct stat st;
    const char* path = getenv("VELKCOM_TRACE");
    return path != nullptr && stat(path, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::vector<std::string> trace_lines(size_t from) {
    std::vector<std::string> lines;
    const char* path = getenv("VELKCOM_TRACE");
    if (path == nullptr) return lines;
    std::ifstream in(path);
    in.seekg(static_cast<std::streamoff>(from));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

PortView view_port(const std::string& path) {
    PortView view;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return view;
    view.ok = tcgetattr(fd, &view.attrs) == 0;
    serial_struct info{};
    view.serial_flags = ioctl(fd, TIOCGSERIAL, &info) == 0 ? info.flags : -1;
    close(fd);
    return view;
}

// Compares field by field, since a memcmp of the whole structure would also take in any padding.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

int latency_timer(const std::string& path) {
    std::ifstream in(sysfs_of(path));
    int ms = -1;
    if (!(in >> ms)) return -1;
    return ms;
}

bool set_latency_timer(const std::string& path, int ms) {
    std::ofstream out(sysfs_of(path));
    out << ms << "\n";
    // Flushing here makes a write the kernel rejects show up in the return value; in the
    // destructor it would go unnoticed.
    return static_cast<bool>(out.flush());
}

}  // namespace velk::vm
