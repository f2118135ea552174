#include "serial/frame_codec.h"

#include <cstring>

#include "channel/channel_record.h"
#include "platform/fork.h"
#include "platform/lock.h"
#include "serial/frame.h"
#include "serial/port_driver.h"

namespace velk {

namespace {

using platform::PortHandle;
using platform::serial_ops;

constexpr uint32_t kEnqPauseMs = 15;
constexpr int kEnqRepeats = 3;

// The last frame sent and the last frame read, for get_trx_buf. The server thread is their only
// writer; the lock keeps an application thread from copying one while it changes. It is never
// held across a port transfer.
uint8_t g_tx_frame[frame::kFrameSize + 1];
uint8_t g_rx_frame[2 * frame::kFrameSize];
platform::Lock g_trace_lock;

class TraceLock : platform::LockGuard {
public:
    TraceLock() : platform::LockGuard(g_trace_lock) {}
};

void lock_trace() { g_trace_lock.acquire(); }
void unlock_trace() { g_trace_lock.release(); }

void trace_tx(const uint8_t* frame_bytes) {
    TraceLock lock;
    std::memcpy(g_tx_frame, frame_bytes, frame::kFrameSize);
    g_tx_frame[frame::kFrameSize] = 0;
}

void trace_rx(const uint8_t* buffer) {
    TraceLock lock;
    std::memcpy(g_rx_frame, buffer, sizeof g_rx_frame);
}

void record_line_errors(PortHandle handle) {
    uint32_t errors = 0;
    (void)serial_ops().clear_errors(handle, &errors);
    put(the_record().com_errors, errors);
}

}  // namespace

void register_codec_fork_handlers() { platform::at_fork(lock_trace, unlock_trace, unlock_trace); }

int send_frame(unsigned axis, const char* cmd) {
    const platform::SerialOps& ops = serial_ops();
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort) return 0;
    uint8_t request[frame::kFrameSize];
    // An axis past F would shift the frame and reach another drive: nothing is sent.
    if (!frame::build_request(request, axis, cmd)) return 0;
    trace_tx(request);

    uint32_t ignored = 0;
    (void)ops.clear_errors(handle, &ignored);
    (void)ops.purge(handle, platform::kPurgeTxClear);
    (void)ops.purge(handle, platform::kPurgeRxClear);

    uint32_t written = 0;
    if (ops.write(handle, request, frame::kFrameSize, &written) && written == frame::kFrameSize) {
        return 1;
    }
    record_line_errors(handle);
    return 0;
}

int receive_frame(int axis, char* out, int32_t timeout_ms) {
    const platform::SerialOps& ops = serial_ops();
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort) return 0;

    platform::PortTimeouts& timeouts = work_timeouts();
    timeouts.read_total_constant = static_cast<uint32_t>(timeout_ms);
    (void)ops.set_timeouts(handle, &timeouts);

    // Read into a buffer of our own, so that the trace lock is not held while the line is slow.
    uint8_t buffer[sizeof g_rx_frame] = {};
    trace_rx(buffer);
    uint32_t received = 0;
    const bool read_ok = ops.read(handle, buffer, frame::kFrameSize, &received);
    if (!read_ok || received != frame::kFrameSize) {
        trace_rx(buffer);
        record_line_errors(handle);
        return 0;
    }
    if (frame::check_framing(buffer, axis) != frame::Check::ok) {
        trace_rx(buffer);
        record_line_errors(handle);
        return 0;
    }
    // The data goes out before the checksum is judged; the trace then shows the frame as a
    // zero-terminated text.
    std::memcpy(out, buffer + 3, frame::kDataLength);
    out[frame::kDataLength] = 0;
    buffer[frame::kFrameSize - 1] = 0;
    trace_rx(buffer);
    if (frame::check_checksum(buffer) != frame::Check::ok) {
        record_line_errors(handle);
        return 0;
    }
    return 1;
}

int send_enq_frames() {
    const platform::SerialOps& ops = serial_ops();
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort) return 0;
    uint8_t enq[frame::kFrameSize];
    frame::build_enq(enq);
    trace_tx(enq);
    (void)ops.purge(handle, platform::kPurgeTxClear);
    for (int i = 0; i < kEnqRepeats; ++i) {
        ops.sleep(kEnqPauseMs);
        uint32_t written = 0;
        if (ops.write(handle, enq, frame::kFrameSize, &written)) continue;
        if (i == kEnqRepeats - 1) record_line_errors(handle);
        return 0;
    }
    return 1;
}

}  // namespace velk

extern "C" VELKCOM_API int32_t VELKCOM_CALL get_trx_buf(uint8_t* rx_copy, uint8_t* tx_copy) {
    // Refused like every other exported call handed a null buffer.
    if (rx_copy == nullptr || tx_copy == nullptr) return 0;
    velk::TraceLock lock;
    std::memcpy(rx_copy, velk::g_rx_frame, velk::frame::kFrameSize);
    std::memcpy(tx_copy, velk::g_tx_frame, velk::frame::kFrameSize);
    return 1;
}
