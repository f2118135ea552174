#include "serial/port_driver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fork.h"
#include "platform/lock.h"
#include "serial/baud_table.h"
#include "serial/trace.h"
#include "serial/wire_limits.h"
#include "velkcom.h"

namespace velk {

namespace {

using platform::PortHandle;
using platform::PortProps;
using platform::PortSettings;
using platform::PortTimeouts;
using platform::serial_ops;

constexpr uint16_t kPropsLength = 64;  // what COMMPROP's packet length is preset to
constexpr uint32_t kDcbLength = 28;
// Clears parity checking, CTS/DSR flow, DTR and RTS control, DSR sensitivity, XON/XOFF and
// abort-on-error; keeps TX-continue, error char, null stripping and the reserved bits.
constexpr uint32_t kWorkFlagsKeep = 0xFFFF8C81u;
constexpr uint32_t kWorkFlagsSet = platform::kFlagBinary;
constexpr uint32_t kOpenRate = 9600;
constexpr PortTimeouts kWorkTimeouts = {0, 2, 100, 2, 100};
constexpr uint32_t kBaudSettleMs = 10;
constexpr uint32_t kBreakMs = 200;

// The port, what it had before the library changed it, and the latest failure. The handle and
// the RS-485 choice are atomic because application threads read or write them (send_break,
// the configuration); the rest belongs to the server thread, the only one that opens, configures
// and closes the port.
struct DriverState {
    // Written only under `lock`.
    std::atomic<PortHandle> port_handle{platform::kInvalidPort};
    PortProps port_props{};
    PortSettings saved_dcb{};
    PortTimeouts saved_timeouts{};
    PortSettings work_dcb{};
    PortTimeouts work_timeouts{};
    // What open_port changed beyond the DCB, to be put back by close_port.
    bool low_latency_changed = false;
    bool rs485_changed = false;
    platform::Rs485Settings saved_rs485{};
    // The name the port was opened under, for the trace of a later failure.
    char port_name[kPortNameSize] = {};
    PortFailure last_failure{};
    // Keeps send_break, which also runs on application threads, from using the handle while
    // the server thread opens or closes the port. Frames do not take it: they run on the server
    // thread, the only one that opens and closes.
    platform::Lock lock;
    std::atomic<int32_t> rs485_config{kRs485Absent};

    constexpr DriverState() = default;
};

DriverState g_driver;

// The system's reason of a failed call, where it gave one: true when it was added.
bool add_reason(TraceLine& line, const char* port_name, const platform::PortError& error) {
    if (error.call == nullptr || error.error == 0) return false;
    char text[128];
    char reason[320];
    snprintf(reason, sizeof reason, "%s %s: %s", error.call, port_name,
             platform::error_text(error.error, text, sizeof text));
    line.num("errno", error.error).quoted("reason", reason);
    return true;
}

// The trace line of a failed port call, with the system's reason.
void trace_port_failure(const char* event, int32_t sio_error, const char* port_name,
                        const char* step, const platform::PortError& error) {
    if (!tracing()) return;
    if (port_name == nullptr) port_name = "";
    TraceLine line = trace_line(event);
    if (sio_error != 0) line.num("sio", sio_error);
    line.word("step", step).word("port", port_name);
    char hint[256];
    if (add_reason(line, port_name, error) &&
        platform::port_open_hint(port_name, error.error, hint, sizeof hint)) {
        line.quoted("hint", hint);
    }
    emit(line);
}

// Keeps the failure and its reason for the caller, and tells the trace what is kept.
void report(int32_t sio_error, const char* step, const char* port_name = nullptr) {
    PortFailure& kept = g_driver.last_failure;
    kept = PortFailure{sio_error, port_error_now(), kept.count + 1};
    trace_port_failure("port-error", sio_error,
                       port_name != nullptr ? port_name : g_driver.port_name, step, kept.cause);
}

// A name that does not fit is kept empty, as the record keeps it.
void keep_port_name(const char* port_name) {
    const size_t length = port_name != nullptr ? strnlen(port_name, kPortNameSize) : 0;
    const size_t kept = length < kPortNameSize ? length : 0;
    if (kept != 0) std::memcpy(g_driver.port_name, port_name, kept);
    g_driver.port_name[kept] = 0;
}

// "0" or "1" from VELKCOM_RS485 wins over the configuration file's key.
int32_t rs485_choice(const char** from) {
    const char* env = getenv("VELKCOM_RS485");
    if (env != nullptr && (env[0] == '0' || env[0] == '1') && env[1] == 0) {
        *from = "VELKCOM_RS485";
        return env[0] - '0';
    }
    *from = "RS485";
    return g_driver.rs485_config.load(std::memory_order_relaxed);
}

bool low_latency_wanted() {
    const char* env = getenv("VELKCOM_LOW_LATENCY");
    return !(env != nullptr && env[0] == '0' && env[1] == 0);
}

// The serial driver's low-latency flag (a 1 ms latency timer on USB adapters). Devices without
// it, such as a pty, are left as they are without a word.
void apply_low_latency(PortHandle handle, const char* port_name) {
    const platform::SerialOps& ops = serial_ops();
    DriverState& d = g_driver;
    d.low_latency_changed = false;
    if (ops.get_low_latency == nullptr || ops.set_low_latency == nullptr) return;
    if (!low_latency_wanted()) return;
    bool on = false;
    if (!ops.get_low_latency(handle, &on)) return;
    if (on) return;
    if (ops.set_low_latency(handle, true)) {
        d.low_latency_changed = true;
        if (tracing()) emit(trace_line("port").word("port", port_name).word("low-latency", "on"));
    } else {
        trace_port_failure("port-note", 0, port_name, "low-latency", port_error_now());
    }
}

// Kernel RS-485 mode, read, changed and put back at close. A device that refuses it is named
// in the trace; the link then runs as the device allows.
void apply_rs485(PortHandle handle, const char* port_name) {
    const platform::SerialOps& ops = serial_ops();
    DriverState& d = g_driver;
    d.rs485_changed = false;
    const char* from = nullptr;
    const int32_t choice = rs485_choice(&from);
    if (choice == kRs485Absent) return;
    if (ops.get_rs485 == nullptr || ops.set_rs485 == nullptr) {
        if (tracing()) {
            emit(trace_line("port-error")
                     .word("step", "rs485")
                     .word("port", port_name)
                     .quoted("reason", "RS-485 mode is not available on this system"));
        }
        return;
    }
    d.saved_rs485 = platform::Rs485Settings{};
    if (!ops.get_rs485(handle, &d.saved_rs485)) {
        trace_port_failure("port-error", 0, port_name, "rs485", port_error_now());
        return;
    }
    platform::Rs485Settings work = d.saved_rs485;
    if (choice == 1) {
        // The driver raises RTS for the time of sending: the usual wiring of a transceiver.
        work.flags |= platform::kRs485Enabled | platform::kRs485RtsOnSend;
        work.flags &= ~(platform::kRs485RtsAfterSend | platform::kRs485RxDuringTx);
    } else {
        work.flags &= ~platform::kRs485Enabled;
    }
    if (work.flags == d.saved_rs485.flags) return;
    if (!ops.set_rs485(handle, &work)) {
        trace_port_failure("port-error", 0, port_name, "rs485", port_error_now());
        return;
    }
    d.rs485_changed = true;
    if (tracing()) {
        emit(trace_line("port")
                 .word("port", port_name)
                 .word("rs485", choice == 1 ? "on" : "off")
                 .word("from", from));
    }
}

void publish(PortHandle handle) {
    g_driver.port_handle.store(handle, std::memory_order_relaxed);
}

// The fork does not wait for the driver: a break holds it for 200 ms. The child has no port
// (the serial layer closes its copies) and none of the parent's threads, so it starts with a
// lock of its own and nothing open.
void reset_driver_in_child() {
    g_driver.lock.reset();
    publish(platform::kInvalidPort);
}

// Which open_port this is: the open of an init request, or a try at a device that went away.
enum class OpenFor { link_up, device_return };

bool open_port_for(const char* port_name, OpenFor purpose) {
    const platform::SerialOps& ops = serial_ops();
    platform::LockGuard guard(g_driver.lock);
    DriverState& d = g_driver;

    PortHandle handle = platform::kInvalidPort;
    const platform::OpenResult opened = ops.open(port_name, &handle);
    if (opened != platform::OpenResult::opened) {
        publish(platform::kInvalidPort);
        const bool still_away = opened == platform::OpenResult::failed && port_error_now().gone;
        if (purpose == OpenFor::device_return && still_away) return false;
        report(opened == platform::OpenResult::busy ? SIO_ERR_PORT_BUSY : SIO_ERR_PORT_OPEN, "open",
               port_name);
        return false;
    }

    d.port_props = PortProps{};
    d.port_props.packet_length = kPropsLength;
    d.saved_dcb = PortSettings{};
    d.saved_dcb.dcb_length = kDcbLength;
    // Settings are not read from a device whose properties could not be.
    if (!ops.get_properties(handle, &d.port_props) || !ops.get_state(handle, &d.saved_dcb)) {
        ops.close(handle);
        publish(platform::kInvalidPort);
        report(SIO_ERR_PORT_STATE, "settings", port_name);
        return false;
    }

    d.work_dcb = PortSettings{};
    d.work_dcb.dcb_length = kDcbLength;
    (void)ops.get_state(handle, &d.work_dcb);
    d.work_dcb.baud_rate = kOpenRate;
    d.work_dcb.byte_size = 8;
    d.work_dcb.parity = 0;
    d.work_dcb.stop_bits = 0;
    d.work_dcb.flags = (d.work_dcb.flags & kWorkFlagsKeep) | kWorkFlagsSet;
    (void)ops.set_state(handle, &d.work_dcb);

    d.saved_timeouts = PortTimeouts{};
    if (!ops.get_timeouts(handle, &d.saved_timeouts)) {
        (void)ops.set_state(handle, &d.saved_dcb);
        ops.close(handle);
        publish(platform::kInvalidPort);
        report(SIO_ERR_PORT_TIMEOUTS, "time-outs", port_name);
        return false;
    }

    d.work_timeouts = PortTimeouts{};
    (void)ops.get_timeouts(handle, &d.work_timeouts);
    d.work_timeouts = kWorkTimeouts;
    (void)ops.set_timeouts(handle, &d.work_timeouts);
    apply_low_latency(handle, port_name);
    apply_rs485(handle, port_name);

    keep_port_name(port_name);
    publish(handle);
    if (tracing()) emit(trace_line("port").word("port", port_name).word("open", "ok"));
    return true;
}

// Which of close_port's calls failed, for the trace: a device that went away refuses them all.
struct RestoreFailures {
    const char* names[5];
    int count = 0;
    platform::PortError first{};

    void check(bool ok, const char* name) {
        if (ok) return;
        if (count == 0) first = port_error_now();
        names[count++] = name;
    }
};

void trace_close(const RestoreFailures& failed) {
    TraceLine line = trace_line("port");
    line.word("port", g_driver.port_name);
    if (failed.count == 0) {
        emit(line.word("close", "restored"));
        return;
    }
    char list[64] = {};
    size_t used = 0;
    for (int i = 0; i < failed.count; ++i) {
        used += static_cast<size_t>(
            snprintf(list + used, sizeof list - used, "%s%s", i > 0 ? " " : "", failed.names[i]));
    }
    line.word("close", "not-restored").quoted("failed", list);
    add_reason(line, g_driver.port_name, failed.first);
    emit(line);
}

}  // namespace

bool open_port(const char* port_name) {
    return open_port_for(port_name, OpenFor::link_up);
}

bool reopen_port(const char* port_name) {
    return open_port_for(port_name, OpenFor::device_return);
}

bool port_still_there() {
    const platform::SerialOps& ops = serial_ops();
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort || ops.still_there == nullptr) return true;
    return ops.still_there(handle);
}

void report_port_lost(const char* step) {
    report(SIO_ERR_PORT_LOST, step);
}

PortFailure last_port_failure() {
    return g_driver.last_failure;
}

platform::PortError port_error_now() {
    const platform::SerialOps& ops = serial_ops();
    return ops.last_error != nullptr ? ops.last_error() : platform::PortError{nullptr, 0, false};
}

int best_baud_code() {
    return best_code_for(g_driver.port_props.settable_baud);
}

bool set_baud(int32_t code, int32_t* gap_out) {
    if (gap_out != nullptr) *gap_out = 1;
    const platform::SerialOps& ops = serial_ops();
    DriverState& d = g_driver;
    const BaudRate baud = baud_for_code(code);
    const PortHandle handle = port_handle();

    d.work_dcb.baud_rate = baud.rate;
    ops.sleep(kBaudSettleMs);
    if (!ops.set_state(handle, &d.work_dcb)) {
        report(SIO_ERR_BAUD, "baud");
        return false;
    }
    d.work_timeouts.read_total_multiplier = baud.multiplier;
    d.work_timeouts.write_total_multiplier = baud.multiplier;
    if (!ops.set_timeouts(handle, &d.work_timeouts)) {
        report(SIO_ERR_BAUD, "baud");
        return false;
    }
    return true;
}

bool send_break() {
    const platform::SerialOps& ops = serial_ops();
    platform::LockGuard guard(g_driver.lock);
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort) return false;
    if (!ops.set_break(handle)) return false;
    ops.sleep(kBreakMs);
    return ops.clear_break(handle);
}

void close_port() {
    const platform::SerialOps& ops = serial_ops();
    platform::LockGuard guard(g_driver.lock);
    DriverState& d = g_driver;
    const PortHandle handle = port_handle();
    if (handle != platform::kInvalidPort) {
        // What fails here changes nothing in what follows: only the trace is told.
        RestoreFailures failed;
        failed.check(ops.set_state(handle, &d.saved_dcb), "settings");
        failed.check(ops.set_timeouts(handle, &d.saved_timeouts), "time-outs");
        if (d.rs485_changed) failed.check(ops.set_rs485(handle, &d.saved_rs485), "rs485");
        if (d.low_latency_changed) {
            failed.check(ops.set_low_latency(handle, false), "low-latency");
        }
        d.rs485_changed = false;
        d.low_latency_changed = false;
        failed.check(ops.close(handle), "close");
        if (tracing()) trace_close(failed);
    }
    publish(platform::kInvalidPort);
}

void register_port_driver_fork_handlers() {
    platform::at_fork(nullptr, nullptr, reset_driver_in_child);
}

platform::PortHandle port_handle() {
    return g_driver.port_handle.load(std::memory_order_relaxed);
}

platform::PortTimeouts& work_timeouts() {
    return g_driver.work_timeouts;
}

void set_rs485_config(int32_t choice) {
    g_driver.rs485_config.store(choice, std::memory_order_relaxed);
}

}  // namespace velk
