// Request and response frames on the port, the all-ENQ frame, and the trace copy of the last
// frames that get_trx_buf hands out.
#pragma once

#include <cstdint>

namespace velk {

// Sends the request frame for axis (0 to 15) with the first 11 characters of cmd.
// 1 = all 16 bytes written; 0 = port closed or write failed (com_errors set when it failed).
int send_frame(unsigned axis, const char* cmd);
// Reads one response frame from axis within timeout_ms plus the byte time of the rate, and
// copies its 10 data characters and a zero into out (11 bytes). 1 = a valid answer of that axis.
int receive_frame(int axis, char* out, int32_t timeout_ms);
// Writes the all-ENQ frame three times, 15 ms apart. 1 = all three written.
int send_enq_frames();
// Keeps a fork from leaving the child the trace lock held. Once, at load.
void register_codec_fork_handlers();

}  // namespace velk
