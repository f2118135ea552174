#include "serial/frame_codec.h"

#include <cstring>

#include "platform/fork.h"
#include "platform/lock.h"
#include "serial/frame.h"
#include "serial/port_driver.h"
#include "serial/trace.h"
#include "velkcom.h"

namespace velk {

namespace {

using platform::PortHandle;
using platform::serial_ops;

constexpr uint32_t kEnqPauseMs = 15;
constexpr int kEnqRepeats = 3;

// What the codec keeps between calls. The server thread is the only writer of all of it.
struct CodecState {
    // The last frame sent and the last frame read, for get_trx_buf; trace_lock keeps an
    // application thread from copying one while it changes. It is never held across a port
    // transfer.
    uint8_t tx_frame[frame::kFrameSize + 1] = {};
    uint8_t rx_frame[2 * frame::kFrameSize] = {};
    platform::Lock trace_lock;
    // What the latest receive found and what the latest call read of the line errors: read by
    // the server thread (and tests) only.
    RxVerdict last_receive = {RxOutcome::port_closed, RejectReason::none, frame::Check::ok, 0};
    LineErrors line_errors = {false, 0};
    // The port failed the check that begins an exchange: the answer is not read from it.
    bool exchange_refused = false;

    constexpr CodecState() = default;
};

// The constexpr constructor makes this constant-initialised, so it is ready before any dynamic
// initialiser runs.
CodecState g_codec;

void lock_trace() {
    g_codec.trace_lock.acquire();
}
void unlock_trace() {
    g_codec.trace_lock.release();
}

void trace_tx(const uint8_t* frame_bytes) {
    platform::LockGuard guard(g_codec.trace_lock);
    std::memcpy(g_codec.tx_frame, frame_bytes, frame::kFrameSize);
    g_codec.tx_frame[frame::kFrameSize] = 0;
}

// Copies the whole of rx_frame, so the buffer must be 32 bytes long, not just one frame.
void trace_rx(const uint8_t* buffer) {
    platform::LockGuard guard(g_codec.trace_lock);
    std::memcpy(g_codec.rx_frame, buffer, sizeof g_codec.rx_frame);
}

// The system's reason for the failed transfer (a device that went away reads EIO).
void add_port_reason(TraceLine& line) {
    const platform::PortError error = port_error_now();
    if (error.call == nullptr || error.error == 0) return;
    char text[128];
    line.word("call", error.call)
        .num("errno", error.error)
        .quoted("reason", platform::error_text(error.error, text, sizeof text));
}

// Checks, once for the request and its answer, that the port is still the device it opened
// (see SerialOps::verify); a port that cannot tell needs no check.
bool port_verified(PortHandle handle) {
    const platform::SerialOps& ops = serial_ops();
    return ops.verify == nullptr || ops.verify(handle);
}

// An axis below 0 or an attempt of 0 is left out of the line; the ENQ frames pass -1 because they
// address no single axis.
void trace_sent(const char* kind, int axis, int attempt, const uint8_t* bytes, bool written) {
    TraceLine line = trace_line("tx");
    if (axis >= 0) line.num("axis", axis);
    if (attempt > 0) line.num("try", attempt);
    line.word("frame", kind).bytes("bytes", bytes, frame::kFrameSize);
    if (!written) add_port_reason(line.word("outcome", "write-failed"));
    emit(line);
}

void trace_received(int axis, int attempt, const uint8_t* bytes, const RxVerdict& verdict) {
    TraceLine line = trace_line("rx");
    line.num("axis", axis);
    if (attempt > 0) line.num("try", attempt);
    line.word("outcome", outcome_name(verdict.outcome));
    if (verdict.outcome == RxOutcome::rejected) {
        line.word("reason", reject_reason_name(verdict.reason));
        if (verdict.reason != RejectReason::length)
            line.word("check", frame::check_name(verdict.check));
    }
    line.num("len", verdict.received);
    if (verdict.received > 0) line.bytes("bytes", bytes, verdict.received);
    if (verdict.outcome == RxOutcome::read_failed || verdict.outcome == RxOutcome::port_gone) {
        add_port_reason(line);
    }
    emit(line);
}

// Records the verdict, traces it, and passes on the result.
bool judged(int axis, int attempt, const uint8_t* bytes, RxOutcome outcome, frame::Check check,
            uint32_t received) {
    RejectReason reason = RejectReason::none;
    if (outcome == RxOutcome::rejected) {
        // Length is decided first: 7 bytes arrive with check ok, which reason_of would turn into
        // none.
        reason = received < frame::kFrameSize ? RejectReason::length : reason_of(check);
    }
    g_codec.last_receive = RxVerdict{outcome, reason, check, received};
    if (tracing()) trace_received(axis, attempt, bytes, g_codec.last_receive);
    return outcome == RxOutcome::answered;
}

// Flags start at 0, so a call that writes nothing back records 0.
void read_line_errors(PortHandle handle) {
    uint32_t errors = 0;
    (void)serial_ops().clear_errors(handle, &errors);
    g_codec.line_errors = LineErrors{true, errors};
}

}  // namespace

// The lock is taken before the fork and released on both sides of it, so the fork cannot fall in
// the middle of a trace copy.
void register_codec_fork_handlers() {
    platform::at_fork(lock_trace, unlock_trace, unlock_trace);
}

bool send_frame(unsigned axis, const char* cmd, int attempt) {
    g_codec.line_errors = LineErrors{false, 0};
    g_codec.exchange_refused = false;
    const platform::SerialOps& ops = serial_ops();
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort) return false;
    uint8_t request[frame::kFrameSize];
    // An axis past F would shift the frame and reach another drive: nothing is sent.
    if (!frame::build_request(request, axis, cmd)) return false;
    trace_tx(request);
    if (!port_verified(handle)) {
        g_codec.exchange_refused = true;
        if (tracing()) trace_sent("request", static_cast<int>(axis), attempt, request, false);
        return false;
    }

    uint32_t ignored = 0;
    (void)ops.clear_errors(handle, &ignored);
    // Both queues in one call: what the drive answered late and whatever waits to go out.
    (void)ops.purge(handle, platform::kPurgeTxClear | platform::kPurgeRxClear);

    uint32_t written = 0;
    const bool sent =
        ops.write(handle, request, frame::kFrameSize, &written) && written == frame::kFrameSize;
    if (tracing()) trace_sent("request", static_cast<int>(axis), attempt, request, sent);
    if (sent) return true;
    read_line_errors(handle);
    return false;
}

bool receive_frame(int axis, char* out, int32_t timeout_ms, int attempt) {
    g_codec.line_errors = LineErrors{false, 0};
    const platform::SerialOps& ops = serial_ops();
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort) {
        g_codec.last_receive =
            RxVerdict{RxOutcome::port_closed, RejectReason::none, frame::Check::ok, 0};
        return false;
    }

    platform::PortTimeouts& timeouts = work_timeouts();
    timeouts.read_total_constant = static_cast<uint32_t>(timeout_ms);
    (void)ops.set_timeouts(handle, &timeouts);

    // Read into a buffer of our own, so that the trace lock is not held while the line is slow.
    uint8_t buffer[sizeof g_codec.rx_frame] = {};
    trace_rx(buffer);
    if (g_codec.exchange_refused) {
        g_codec.exchange_refused = false;
        return judged(axis, attempt, buffer, RxOutcome::port_gone, frame::Check::ok, 0);
    }
    uint32_t received = 0;
    const bool read_ok = ops.read(handle, buffer, frame::kFrameSize, &received);
    if (!read_ok || received != frame::kFrameSize) {
        trace_rx(buffer);
        read_line_errors(handle);
        const RxOutcome outcome =
            !read_ok ? (port_error_now().gone ? RxOutcome::port_gone : RxOutcome::read_failed)
            : received == 0 ? RxOutcome::timed_out
                            : RxOutcome::rejected;
        return judged(axis, attempt, buffer, outcome, frame::Check::ok, received);
    }
    const frame::Check framing = frame::check_framing(buffer, axis);
    if (framing != frame::Check::ok) {
        trace_rx(buffer);
        read_line_errors(handle);
        return judged(axis, attempt, buffer, RxOutcome::rejected, framing, received);
    }
    // Kept for the trace: the copy for get_trx_buf loses its ETX below.
    const uint8_t etx = buffer[frame::kFrameSize - 1];
    // The data goes out before the checksum is judged; the trace then shows the frame as a
    // zero-terminated text.
    std::memcpy(out, buffer + 3, frame::kDataLength);
    out[frame::kDataLength] = 0;
    buffer[frame::kFrameSize - 1] = 0;
    trace_rx(buffer);
    const frame::Check sum = frame::check_checksum(buffer);
    buffer[frame::kFrameSize - 1] = etx;
    if (sum != frame::Check::ok) {
        read_line_errors(handle);
        return judged(axis, attempt, buffer, RxOutcome::rejected, sum, received);
    }
    return judged(axis, attempt, buffer, RxOutcome::answered, sum, received);
}

bool send_enq_frames() {
    g_codec.line_errors = LineErrors{false, 0};
    const platform::SerialOps& ops = serial_ops();
    const PortHandle handle = port_handle();
    if (handle == platform::kInvalidPort) return false;
    uint8_t enq[frame::kFrameSize];
    frame::build_enq(enq);
    trace_tx(enq);
    (void)ops.purge(handle, platform::kPurgeTxClear);
    // The pause comes before each write, the first included, so a full run takes at least 45 ms.
    // The first failed write ends it.
    for (int i = 0; i < kEnqRepeats; ++i) {
        ops.sleep(kEnqPauseMs);
        uint32_t written = 0;
        // Each write checked for itself: the pauses between them are no part of an exchange.
        const bool sent = ops.write(handle, enq, frame::kFrameSize, &written);
        if (tracing()) trace_sent("enq", -1, i + 1, enq, sent);
        if (sent) continue;
        if (i == kEnqRepeats - 1) read_line_errors(handle);
        return false;
    }
    return true;
}

LineErrors last_line_errors() {
    return g_codec.line_errors;
}

// Sending does not touch the verdict, so it stands until the next receive_frame.
RxVerdict last_receive() {
    return g_codec.last_receive;
}

const char* outcome_name(RxOutcome outcome) {
    switch (outcome) {
        case RxOutcome::answered:
            return "answered";
        case RxOutcome::port_closed:
            return "port-closed";
        case RxOutcome::read_failed:
            return "read-failed";
        case RxOutcome::port_gone:
            return "port-gone";
        case RxOutcome::timed_out:
            return "time-out";
        case RxOutcome::rejected:
            return "rejected";
    }
    return "unknown";
}

const char* reject_reason_name(RejectReason reason) {
    switch (reason) {
        case RejectReason::none:
            return "none";
        case RejectReason::length:
            return "length";
        case RejectReason::framing:
            return "framing";
        case RejectReason::axis_digit:
            return "axis-digit";
        case RejectReason::checksum:
            return "checksum";
    }
    return "unknown";
}

// Groups the checks by cause: an answer from axis 3 when 2 was asked is wrong_axis, and so
// axis_digit, just like a digit that cannot be read.
RejectReason reason_of(frame::Check check) {
    switch (check) {
        case frame::Check::ok:
            return RejectReason::none;
        case frame::Check::axis_not_hex:
        case frame::Check::wrong_axis:
            return RejectReason::axis_digit;
        case frame::Check::no_stx:
        case frame::Check::not_response:
        case frame::Check::no_etx:
            return RejectReason::framing;
        case frame::Check::checksum_not_hex:
        case frame::Check::checksum_wrong:
            return RejectReason::checksum;
    }
    return RejectReason::none;
}

}  // namespace velk

// Each buffer needs 16 bytes. The lock keeps each frame whole but does not pair them: between a
// send and the receive after it, the new request stands beside the previous response.
extern "C" VELKCOM_API int32_t VELKCOM_CALL get_trx_buf(uint8_t* rx_copy, uint8_t* tx_copy) {
    // Refused like every other exported call handed a null buffer.
    if (rx_copy == nullptr || tx_copy == nullptr) return 0;
    velk::platform::LockGuard guard(velk::g_codec.trace_lock);
    // Takes the first half of rx_frame. A response that passed framing has a zero in byte 15 here
    // in place of ETX.
    std::memcpy(rx_copy, velk::g_codec.rx_frame, velk::frame::kFrameSize);
    std::memcpy(tx_copy, velk::g_codec.tx_frame, velk::frame::kFrameSize);
    return 1;
}
