// Channel claiming and the library's lifecycle.
//
// Divisions: caller-side state; claim, start and stop; binding and readiness; the resource lock
// and the events; what the server thread asks of this side.
#include "channel/channel_lifecycle.h"

#include <cerrno>

#include "channel/channel_names.h"
#include "channel/request_mailbox.h"
#include "channel/server_thread.h"
#include "platform/fork.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"
#include "serial/frame_codec.h"
#include "serial/port_driver.h"
#include "serial/trace.h"

namespace velk {

namespace {

using platform::kNoHandle;
using platform::NamedHandle;

constexpr uint32_t kLockWaitMs = 300;

// Caller-side state. Only start_channel and stop_channel change the row, the handles and the
// thread, and the application must not run them beside any other call of the library.
std::atomic<int32_t> no_channel_flag{1};
std::atomic<int32_t> connected{0};
std::atomic<channel_record*> binding{nullptr};
std::atomic<int> row{-1};
NamedHandle client_exist = kNoHandle;
platform::ThreadHandle server = {0, false};
NamedHandle caller_handles[kChannelObjects];  // indexed by channel_object; only the four used

// What the server thread shares with this side.
std::atomic<channel_record*> server_record{nullptr};
std::atomic<int> release_flag{0};
std::atomic<int> init_pending{0};

NamedHandle handle(channel_object which) {
    return caller_handles[which];
}

const char* name_of(channel_object which) {
    return channel_names(row.load()).names[which];
}

}  // namespace

// ---- load and unload ---------------------------------------------------------------------

namespace {

// A forked child runs none of our threads and holds none of our names (the named objects let go
// of them in the child): it has no channel, and every call fails cleanly there.
void forget_channel_in_child() {
    server.running = false;
    client_exist = kNoHandle;
    for (NamedHandle& h : caller_handles) h = kNoHandle;
    no_channel_flag.store(1);
    connected.store(0);
    row.store(-1);
    mailbox_forget();
}

}  // namespace

void on_process_attach() {
    platform::at_fork(nullptr, nullptr, forget_channel_in_child);
    register_port_driver_fork_handlers();
    register_codec_fork_handlers();
    start_channel();
}

void on_process_detach() {
    stop_channel();
    platform::stop_signal_close();
}

// ---- claim, start and stop ---------------------------------------------------------------

namespace {

// Why no channel could be had: every name taken, or the reason the names could not be had.
void trace_claim_failed(int taken, int unusable) {
    if (!tracing()) return;
    TraceLine line = trace_line("claim");
    line.word("result", "failed").num("taken", taken).num("unusable", unusable);
    if (unusable > 0) {
        const platform::NameFailure failure = platform::last_name_failure();
        line.quoted("reason", platform::name_problem_text(failure.problem));
        char detail[320];
        if (platform::name_failure_detail(detail, sizeof detail) > 0) {
            line.quoted("detail", detail);
        }
        if (failure.error != 0) {
            char text[128];
            line.num("errno", failure.error)
                .quoted("error", platform::error_text(failure.error, text, sizeof text));
        }
    } else {
        line.quoted("reason", "all 16 channels are held by other processes");
    }
    emit(line);
}

}  // namespace

int claim_channel() {
    int taken = 0;
    int unusable = 0;
    for (int n = 0; n < kChannelCount; ++n) {
        bool existed = false;
        NamedHandle claim = platform::create_mutex(channel_names(n).names[kClientExist], &existed);
        if (claim == kNoHandle) {  // the name cannot be had at all: not ours either
            ++unusable;
            continue;
        }
        if (existed) {
            platform::close_handle(claim);  // keep nothing of another holder's channel
            ++taken;
            continue;
        }
        client_exist = claim;
        no_channel_flag.store(0);
        row.store(n);
        if (tracing()) emit(trace_line("claim").word("result", "ok").num("channel", n));
        return n;
    }
    no_channel_flag.store(1);
    row.store(-1);
    trace_claim_failed(taken, unusable);
    return -1;
}

bool channel_held() {
    return client_exist != kNoHandle || server.running;
}

namespace {

// A channel that cannot be started is given back whole: a claim kept without a working server
// thread or without its handles would refuse every call and keep the row from other processes.
void give_back_claim(const char* why, int error) {
    if (tracing()) {
        TraceLine line = trace_line("claim");
        line.word("result", "failed").num("channel", row.load()).quoted("reason", why);
        char text[128];
        line.num("errno", error).quoted("error", platform::error_text(error, text, sizeof text));
        emit(line);
    }
    stop_channel();
    no_channel_flag.store(1);
    row.store(-1);
}

}  // namespace

void start_channel() {
    server.running = false;
    connected.store(0);
    if (claim_channel() < 0) return;
    release_flag.store(0, std::memory_order_release);
    init_pending.store(0, std::memory_order_release);
    platform::stop_signal_clear();
    if (!platform::thread_start(server_thread, &server)) {
        give_back_claim("the server thread cannot be started", errno);
        return;
    }
    caller_handles[kResource] = platform::create_mutex(name_of(kResource), nullptr);
    caller_handles[kInitEvent] = platform::create_event(name_of(kInitEvent), nullptr);
    caller_handles[kTxEvent] = platform::create_event(name_of(kTxEvent), nullptr);
    caller_handles[kRxEvent] = platform::create_event(name_of(kRxEvent), nullptr);
    static const channel_object opened[] = {kResource, kInitEvent, kTxEvent, kRxEvent};
    for (channel_object which : opened) {
        if (caller_handles[which] == kNoHandle) {
            const platform::NameFailure failure = platform::last_name_failure();
            give_back_claim(platform::name_problem_text(failure.problem), failure.error);
            return;
        }
    }
}

void stop_channel() {
    if (client_exist != kNoHandle) {
        platform::close_handle(client_exist);
        client_exist = kNoHandle;
    }
    // Tell the server thread at once instead of at its next liveness test: its waits, pauses
    // and port transfers end now.
    release_flag.store(1, std::memory_order_release);
    platform::stop_signal_fire();
    platform::wake_waiters(handle(kInitEvent));
    platform::wake_waiters(handle(kTxEvent));
    if (no_channel_flag.load() != 0 || !server.running) return;
    platform::thread_join(&server);
    static const channel_object close_order[] = {kRxEvent, kTxEvent, kInitEvent, kResource};
    for (channel_object which : close_order) {
        if (caller_handles[which] != kNoHandle) platform::close_handle(caller_handles[which]);
        caller_handles[which] = kNoHandle;
    }
}

// ---- binding and readiness ---------------------------------------------------------------

int connect_server() {
    if (no_channel_flag.load() != 0) return 0;
    if (connected.load() == 1) return 1;
    int claimed = row.load();
    if (claimed < 0 || !platform::name_held_here(channel_names(claimed).names[kServerExist])) {
        return 0;
    }
    channel_record* record = server_record.load(std::memory_order_acquire);
    if (!record) return 0;
    binding.store(record, std::memory_order_release);
    connected.store(1);
    return 1;
}

int link_ready_epoch(uint32_t* epoch) {
    if (no_channel_flag.load() != 0 || connected.load() != 1) return 0;
    channel_record* record = binding.load(std::memory_order_acquire);
    if (!record) return 0;
    // The epoch before the link state (C1 in request_mailbox.h).
    uint32_t seen = current_link_epoch();
    if (record->link_state.load(std::memory_order_acquire) != LINK_READY) return 0;
    if (epoch) *epoch = seen;
    return 1;
}

int link_ready() {
    return link_ready_epoch(nullptr);
}

channel_record* bound_record() {
    return binding.load(std::memory_order_acquire);
}

int no_channel() {
    return no_channel_flag.load();
}

int is_connected() {
    return connected.load();
}

int claimed_row() {
    return row.load();
}

// ---- resource lock and events ------------------------------------------------------------

int lock_record() {
    uint64_t deadline = platform::monotonic_us() + kLockWaitMs * 1000u;
    if (platform::wait_object(handle(kResource), kLockWaitMs) != platform::WaitResult::signaled) {
        return 0;
    }
    if (mailbox_make_idle(deadline)) return 1;
    platform::release_mutex(handle(kResource));
    return 0;
}

void unlock_record() {
    platform::release_mutex(handle(kResource));
}

void signal_init() {
    init_pending.store(1, std::memory_order_release);
    platform::set_event(handle(kInitEvent));
}

bool init_request_pending() {
    return init_pending.load(std::memory_order_acquire) != 0;
}

void signal_tx() {
    platform::set_event(handle(kTxEvent));
}

platform::WaitResult wait_rx_for(uint32_t ms) {
    return platform::wait_object(handle(kRxEvent), ms);
}

// ---- the server side ---------------------------------------------------------------------

int client_alive() {
    // Our own claim, not the name: another process may hold a channel of the same number
    // once ours is released, and that must not keep our thread running.
    if (release_flag.load(std::memory_order_acquire) != 0) return 0;
    int claimed = row.load();
    return claimed >= 0 && platform::name_held_here(channel_names(claimed).names[kClientExist]);
}

const std::atomic<int>& release_requested() {
    return release_flag;
}

void init_request_taken() {
    init_pending.store(0, std::memory_order_release);
}

void publish_record(channel_record* record) {
    server_record.store(record, std::memory_order_release);
}

}  // namespace velk
