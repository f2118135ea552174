// The server thread: the only code that uses the serial port for requests and answers. It
// waits for init requests, brings the link up, and runs one transaction per transmit request,
// until its process releases the channel.
#pragma once

#include <cstdint>

#include "channel/request_mailbox.h"

namespace velk {

void server_thread();

// Initialises every listed axis (or probes all sixteen) with the five-frame sequence.
bool init_axes(int32_t gap);
// Runs the transaction of the slot of cur_axis on the request's terms: true when answered,
// false when it failed.
bool run_transaction(const RequestTerms& terms);

}  // namespace velk
