// How a command changes hands between a caller and the server thread, so that no caller ever
// takes another command's answer. This is the one place where the rule is written down; the
// places named at the end rely on it.
//
// The state. One atomic word holds the one request that can be in flight: its sequence number,
// whether it is idle (answered, failed or withdrawn), posted (written, not yet taken) or
// running, and for an idle one whether it was answered. A second word counts link epochs: each
// time the link comes up it gets a new one. A request carries the epoch of the link it was
// written for.
//
// What a caller keeps (C1 before it takes the resource lock, the others with it held):
//  C1. It reads the epoch before the link state. A link that drops and comes back between
//      the two reads leaves it with the older epoch, so its request is refused rather than
//      run on the new link; a ready state seen after a new epoch is that link's own.
//  C2. It takes the resource lock only once no transaction runs: a request that was posted and
//      never taken is withdrawn (posted to idle, one atomic step). So nobody writes cur_axis
//      or a slot while the server thread reads them.
//  C3. It writes cur_axis and the slot, then the request's epoch, then posts (a release store),
//      then sets the transmit event. It posts only into an idle word, never over a running one.
//  C4. It accepts only an idle word that carries its own sequence number. A receive event of an
//      earlier transaction (a late answer to a caller who gave up, a withdrawn request) wakes
//      it too and is passed over. Sequence numbers are touched only under the resource lock.
//
// What the server thread keeps:
//  S1. It takes a post with one atomic step (posted to running). That step and a caller's
//      withdrawal race on the same word and exactly one wins: a withdrawn request never runs,
//      and a transmit event with nothing posted is skipped.
//  S2. It reads the request's epoch after the take and runs the request only when that epoch
//      is the current one; a request written for an earlier link ends unanswered.
//  S3. It ends the request (idle, answered or not) before it sets the receive event, so the
//      waiter that wakes sees the result.
//  S4. It begins a new epoch after the link is up and before it publishes LINK_READY.
//
// Who relies on it: client/command_exchange.cpp (exchange_command: C1 to C4),
// channel/channel_lifecycle.cpp (link_ready_epoch: C1; lock_record: C2, so that
// client/link_control.cpp and ops/status.cpp may touch the record under the lock),
// channel/server_thread.cpp (serve_transactions: S1 to S3; bring_link_up: S4).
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
