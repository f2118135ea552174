#include "serial/port_driver.h"

#include <atomic>

#include "channel/channel_record.h"
#include "platform/fork.h"
#include "platform/lock.h"
#include "serial/baud_table.h"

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

struct DriverState {
    // Atomic because send_break reads it on an application thread; written only under g_lock.
    std::atomic<PortHandle> port_handle{platform::kInvalidPort};
    PortProps port_props{};
    PortSettings saved_dcb{};
    PortTimeouts saved_timeouts{};
    PortSettings work_dcb{};
    PortTimeouts work_timeouts{};
};

DriverState g_driver;

// Keeps send_break, which also runs on application threads, from using the handle while the
// server thread opens or closes the port. Frames do not take it: they run on the server thread,
// the only one that opens and closes.
platform::Lock g_lock;

class DriverLock : platform::LockGuard {
public:
    DriverLock() : platform::LockGuard(g_lock) {}
};

void report(int32_t sio_error) { put(the_record().sio_error, sio_error); }

void publish(PortHandle handle) { g_driver.port_handle.store(handle, std::memory_order_relaxed); }

// The fork does not wait for the driver: a break holds it for 200 ms. The child has no port
// (the serial layer closes its copies) and none of the parent's threads, so it starts with a
// lock of its own and nothing open.
void reset_driver_in_child() {
    g_lock.reset();
    publish(platform::kInvalidPort);
}

}  // namespace

int open_port(const char* port_name) {
    const platform::SerialOps& ops = serial_ops();
    DriverLock lock;
    DriverState& d = g_driver;

    PortHandle handle = platform::kInvalidPort;
    const platform::OpenResult opened = ops.open(port_name, &handle);
    if (opened != platform::OpenResult::opened) {
        publish(platform::kInvalidPort);
        report(opened == platform::OpenResult::busy ? SIO_ERR_PORT_BUSY : SIO_ERR_PORT_OPEN);
        return 0;
    }

    d.port_props = PortProps{};
    d.port_props.packet_length = kPropsLength;
    d.saved_dcb = PortSettings{};
    d.saved_dcb.dcb_length = kDcbLength;
    // Settings are not read from a device whose properties could not be.
    if (!ops.get_properties(handle, &d.port_props) || !ops.get_state(handle, &d.saved_dcb)) {
        ops.close(handle);
        publish(platform::kInvalidPort);
        report(SIO_ERR_PORT_STATE);
        return 0;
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
        report(SIO_ERR_PORT_TIMEOUTS);
        return 0;
    }

    d.work_timeouts = PortTimeouts{};
    (void)ops.get_timeouts(handle, &d.work_timeouts);
    d.work_timeouts = kWorkTimeouts;
    (void)ops.set_timeouts(handle, &d.work_timeouts);

    publish(handle);
    return 1;
}

int best_baud_code() { return best_code_for(g_driver.port_props.settable_baud); }

int set_baud(int32_t code, int32_t* gap_out) {
    if (gap_out != nullptr) *gap_out = 1;
    const platform::SerialOps& ops = serial_ops();
    DriverState& d = g_driver;
    const BaudRate baud = baud_for_code(code);
    const PortHandle handle = port_handle();

    d.work_dcb.baud_rate = baud.rate;
    ops.sleep(kBaudSettleMs);
    if (!ops.set_state(handle, &d.work_dcb)) {
        report(SIO_ERR_BAUD);
        return 0;
    }
    d.work_timeouts.read_total_multiplier = baud.multiplier;
    d.work_timeouts.write_total_multiplier = baud.multiplier;
    if (!ops.set_timeouts(handle, &d.work_timeouts)) {
        report(SIO_ERR_BAUD);
        return 0;
    }
    return 1;
}

int send_break() {
    const platform::SerialOps& ops = serial_ops();
    DriverLock lock;
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort) return 0;
    if (!ops.set_break(handle)) return 0;
    ops.sleep(kBreakMs);
    return ops.clear_break(handle) ? 1 : 0;
}

void close_port() {
    const platform::SerialOps& ops = serial_ops();
    DriverLock lock;
    DriverState& d = g_driver;
    const PortHandle handle = port_handle();
    if (handle != platform::kInvalidPort) {
        (void)ops.set_state(handle, &d.saved_dcb);
        (void)ops.set_timeouts(handle, &d.saved_timeouts);
        (void)ops.close(handle);
    }
    publish(platform::kInvalidPort);
}

void register_port_driver_fork_handlers() {
    platform::at_fork(nullptr, nullptr, reset_driver_in_child);
}

platform::PortHandle port_handle() { return g_driver.port_handle.load(std::memory_order_relaxed); }

platform::PortTimeouts& work_timeouts() { return g_driver.work_timeouts; }

}  // namespace velk
