// Claiming a channel, starting and stopping its server thread, and the small operations through
// which the rest of the library reaches the channel.
#pragma once

#include <atomic>
#include <cstdint>

#include "channel/channel_record.h"
#include "platform/named_objects.h"

namespace velk {

// The library's load and unload handlers, which the shared object's entry points call
// (src/load_entry_posix.cpp, src/load_entry_win32.cpp): attach claims a channel and starts its
// server thread, detach stops them.
void on_process_attach();
void on_process_detach();

// Claims the first free channel and starts its server thread; the caller handles are opened
// once the thread runs.
void start_channel();
// Releases the channel, waits until the server thread has finished and closes the caller
// handles. The record, the binding and `connected` stay as they are.
void stop_channel();
// True while this process holds a channel or runs a server thread.
bool channel_held();
// The row of the first channel whose claim name was free, now held; -1 when all were taken.
int claim_channel();

// Why the latest claim found no channel, kept beside the claim for the diagnostics: how many
// names other processes held, how many could not be had at all, and for the last of those the
// platform's reason (its problem and errno) and its own account of it. All zero and empty
// after a claim that succeeded.
struct ClaimFailure {
    int taken;
    int unusable;
    platform::NameFailure failure;
    char detail[320];
};
const ClaimFailure& last_claim_failure();

// Binds the caller side to the server thread's record once the thread has announced itself;
// true once bound.
bool connect_server();
// True when a channel is held, the caller side is bound and the link is ready.
bool link_ready();
// The same, also handing out the epoch of the ready link (see request_mailbox.h).
bool link_ready_epoch(uint32_t* epoch);
// The caller side's binding: nullptr until the first successful connect_server.
channel_record* bound_record();
// True while this process holds no channel.
bool no_channel();
// True between a successful connect_server and the next start_channel.
bool is_connected();
// The claimed row, -1 while none is held.
int claimed_row();

// The resource lock, 300 ms. It is had only once no transaction of the server thread is still
// running, so that whoever holds it may write cur_axis and the slots. True once had.
bool lock_record();
// The same for a request to axis, also waiting out the axis's quiet period within the 300 ms
// without holding the lock (C5 in request_mailbox.h); *granted_us tells when the lock was had.
bool lock_record_for_axis(int32_t axis, uint64_t* granted_us);
void unlock_record();
// Sets the init event and marks the request pending until the server thread takes it up.
void signal_init();
// True from signal_init until the server thread has begun the initialisation (its state is
// LINK_INITIALIZING by then): the configuration must not be written meanwhile, as the server
// thread may already be reading it.
bool init_request_pending();
void signal_tx();
// Waits up to ms for the receive event.
platform::WaitResult wait_rx_for(uint32_t ms);

// Server side. True while this process holds its claim and has not begun to release it.
bool client_alive();
// The init request is taken up; called once link_state is LINK_INITIALIZING.
void init_request_taken();
// Non-zero once the channel is being released; the server thread's waits end at once then.
const std::atomic<int>& release_requested();
void publish_record(channel_record* record);

}  // namespace velk
