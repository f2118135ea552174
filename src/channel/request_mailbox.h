// How a command changes hands between a caller and the server thread, so that no caller ever
// takes another command's answer, no command is carried out twice by a resend, and a drive
// that does not answer holds up only its own callers. This is the one place where the rule is
// written down; the places named at the end rely on it.
//
// The state. One atomic word holds the one request that can be in flight: its sequence number,
// whether it is idle (answered, failed or withdrawn), posted (written, not yet taken) or
// running, and for an idle one whether it was answered. A second word counts link epochs: each
// time the link comes up it gets a new one. A request carries terms beside its slot: the epoch
// of the link it was written for, its stop time (the moment its caller got the resource lock,
// plus kTransactionWindowMs), and for a "W4" whose address the caller knows, that address.
// Per axis, the moment until which the axis is quiet after a transaction that got no answer.
//
// What a caller keeps (C1 and C5 before it takes the resource lock, the others with it held):
//  C1. It reads the epoch before the link state. A link that drops and comes back between
//      the two reads leaves it with the older epoch, so its request is refused rather than
//      run on the new link; a ready state seen after a new epoch is that link's own.
//  C2. It takes the resource lock only once no transaction runs: a request that was posted and
//      never taken is withdrawn (posted to idle, one atomic step). So nobody writes cur_axis
//      or a slot while the server thread reads them.
//  C3. It writes cur_axis and the slot, then the request's terms, then posts (a release
//      store), then sets the transmit event. It posts only into an idle word, never over a
//      running one.
//  C4. It accepts only an idle word that carries its own sequence number. A receive event of an
//      earlier transaction (a late answer to a caller who gave up, a withdrawn request) wakes
//      it too and is passed over. Sequence numbers are touched only under the resource lock.
//  C5. It waits out its axis's quiet period without the lock, within its 300 ms for the lock;
//      holding the lock it looks again (a transaction to the axis may have failed meanwhile)
//      and gives the lock back to wait once more. So a request to a quiet axis never holds the
//      line, and requests to other axes go between.
//
// What the server thread keeps:
//  S1. It takes a post with one atomic step (posted to running). That step and a caller's
//      withdrawal race on the same word and exactly one wins: a withdrawn request never runs,
//      and a transmit event with nothing posted is skipped.
//  S2. It reads the request's terms after the take and runs the request only when its epoch
//      is the current one; a request written for an earlier link ends unanswered.
//  S3. It ends the request (idle, answered or not) before it sets the receive event, so the
//      waiter that wakes sees the result; an axis's quiet period is set before that end.
//  S4. It begins a new epoch after the link is up and before it publishes LINK_READY; a new
//      link has no quiet axis.
//  S5. It sends nothing once the request's stop time has passed, and a resend reads its answer
//      no longer than until then. The first attempt reads its whole time-out. So a transaction
//      to a silent drive ends about kTransactionWindowMs after its caller got the lock, and a
//      caller queued behind it, whose 300 ms began no earlier, gets the lock in time.
//  S6. A cumulative command (serial/command_class.h) goes out again only when the request
//      names its re-point address, and then only after a "T4" to that address was answered
//      without the error flag: the pair is the resend. Without one it goes out once, and its
//      trace line says that it may have been carried out.
//  S7. After a transaction without an answer, its axis stays quiet until 150 ms after the
//      latest moment an answer to one of its attempts was due, so that a late answer is
//      dropped by the next request's purge instead of being taken for its answer.
//
// Who relies on it: client/command_exchange.cpp (exchange_command: C1 to C4, and C5 through
// lock_record_for_axis), channel/channel_lifecycle.cpp (link_ready_epoch: C1; lock_record: C2,
// so that client/link_control.cpp and ops/status.cpp may touch the record under the lock;
// lock_record_for_axis: C5), channel/server_thread.cpp (serve_transactions and
// run_transaction: S1 to S3 and S5 to S7; bring_link_up: S4), ops/tables.cpp (the re-point
// addresses of write_svmem, write_param and write_point).
#pragma once

#include <cstdint>

#include "serial/command_class.h"

namespace velk {

// How long after its caller got the resource lock a transaction may still send or read: the
// 300 ms that the next caller waits for the lock, less 30 ms for handing the lock over, which
// takes two thread wake-ups.
constexpr uint32_t kTransactionWindowMs = 270;
// How long an axis stays quiet after the last moment an answer to its failed transaction was
// due.
constexpr uint32_t kQuietAfterSilenceMs = 150;

// What a request carries beside the command in its slot (the rule above).
struct RequestTerms {
    uint32_t link_epoch;
    uint64_t stop_us;  // monotonic
    Repoint repoint;
};

// ---- caller side, with the resource lock held --------------------------------------------

// Waits until no transaction runs, at most until deadline_us (monotonic), withdrawing a request
// that was posted and never taken. False when a transaction still runs at the deadline.
bool mailbox_make_idle(uint64_t deadline_us);
// Announces the command written into the slot of cur_axis; returns its sequence number.
uint32_t mailbox_post(const RequestTerms& terms);
// Waits for the answer to request seq until deadline_us. True when the transaction ran and was
// answered; false when it failed, was refused, or did not end in time.
bool mailbox_await(uint32_t seq, uint64_t deadline_us);
// Forgets a request that nobody will finish: a forked child has none of the parent's threads.
void mailbox_forget();

// ---- caller side, with or without the lock -------------------------------------------------

// Until when (monotonic) the axis is quiet (C5); 0 or a past moment when it is not.
uint64_t axis_quiet_until(int32_t axis);

// ---- server side -------------------------------------------------------------------------

// Takes the posted request, if there is one.
bool mailbox_take(uint32_t* seq, RequestTerms* terms);
// Keeps the axis quiet until the moment given (monotonic); set before the request ends.
void keep_axis_quiet(int32_t axis, uint64_t until_us);
// Ends the request taken: answered (true) or not.
void mailbox_finish(uint32_t seq, bool answered);

// The epoch of the link that is ready now; a new one begins just before each LINK_READY, and
// with it no axis is quiet.
uint32_t current_link_epoch();
void begin_link_epoch();

}  // namespace velk
