// Request and response frames on the port, the all-ENQ frame, and the trace copy of the last
// frames that get_trx_buf hands out.
#pragma once

#include <cstdint>

#include "serial/frame.h"

namespace velk {

// `attempt` (1 for the first) only labels the frame in the trace.
//
// Sends the request frame for axis (0 to 15) with the first 11 characters of cmd.
// True when all 16 bytes were written; false when the port is closed or the write failed (its
// line errors read, see below).
bool send_frame(unsigned axis, const char* cmd, int attempt = 0);
// Reads one response frame from axis within timeout_ms plus the byte time of the rate, and
// copies its 10 data characters and a zero into out (11 bytes). True for a valid answer of that
// axis.
bool receive_frame(int axis, char* out, int32_t timeout_ms, int attempt = 0);

// What the latest receive_frame found: the 0 it returned, told apart.
enum class RxOutcome {
    answered,
    port_closed,
    read_failed,  // the port itself failed
    port_gone,    // the device went away (unplugged), or the descriptor is no longer ours
    timed_out,    // nothing arrived
    rejected,     // something arrived and was refused: see RxVerdict::reason
};

// Why a frame was refused, by what the user can do about it.
enum class RejectReason { none, length, framing, axis_digit, checksum };

struct RxVerdict {
    RxOutcome outcome;
    RejectReason reason;
    frame::Check check;  // the first test that failed, for a frame of full length
    uint32_t received;   // bytes that arrived
};

RxVerdict last_receive();

const char* outcome_name(RxOutcome outcome);
const char* reject_reason_name(RejectReason reason);
// The reason a check belongs to (none for ok).
RejectReason reason_of(frame::Check check);
// Writes the all-ENQ frame three times, 15 ms apart. True when all three were written.
bool send_enq_frames();

// The port's line-error flags as the latest send_frame, receive_frame or send_enq_frames read
// them after a failure; `read` is false when that call read none (it succeeded, or the port was
// closed). The caller records them.
struct LineErrors {
    bool read;
    uint32_t flags;
};
LineErrors last_line_errors();
// Keeps a fork from leaving the child the trace lock held. Once, at load.
void register_codec_fork_handlers();

}  // namespace velk
