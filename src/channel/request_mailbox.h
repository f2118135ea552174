// How a command changes hands between a caller and the server thread, so that no caller ever
// takes another command's answer.
//
// One word holds the state of the one request that can be in flight: its sequence number, and
// whether it is idle (answered, failed or withdrawn), posted (written, not yet taken) or
// running. A caller holding the resource lock posts only when nothing runs, and withdraws a
// post that nobody took; the server thread takes a post with one atomic step, so a withdrawn
// request is never run and a running one is never overwritten. The answer a caller accepts is
// the one that carries its own sequence number; a late answer of an earlier caller who gave up
// is recognised and passed over.
//
// Each time the link comes up it gets a new epoch. A request carries the epoch of the link it
// was written for, and the server thread never runs a request of an earlier link.
#pragma once

#include <cstdint>

namespace velk {

// ---- caller side, with the resource lock held --------------------------------------------

// Waits until no transaction runs, at most until deadline_us (monotonic), withdrawing a request
// that was posted and never taken. False when a transaction still runs at the deadline.
bool mailbox_make_idle(uint64_t deadline_us);
// Announces the command written into the slot of cur_axis; returns its sequence number.
uint32_t mailbox_post(uint32_t link_epoch);
// Waits for the answer to request seq until deadline_us. True when the transaction ran and was
// answered; false when it failed, was refused, or did not end in time.
bool mailbox_await(uint32_t seq, uint64_t deadline_us);
// Forgets a request that nobody will finish: a forked child has none of the parent's threads.
void mailbox_forget();

// ---- server side -------------------------------------------------------------------------

// Takes the posted request, if there is one.
bool mailbox_take(uint32_t* seq, uint32_t* link_epoch);
// Ends the request taken: answered (true) or not.
void mailbox_finish(uint32_t seq, bool answered);

// The epoch of the link that is ready now; a new one begins just before each LINK_READY.
uint32_t current_link_epoch();
void begin_link_epoch();

}  // namespace velk
