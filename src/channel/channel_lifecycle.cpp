// Channel claiming and the library's lifecycle.
//
// Divisions: caller-side state; claim, start and stop; binding and readiness; the resource lock
// and the events; what the server thread asks of this side.
#include "channel/channel_lifecycle.h"

#include <string.h>

#include <cerrno>
#include <cstdio>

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

// What a channel is on this side: the claim and its row, the caller side's binding to the
// server thread's record, the caller handles, the server thread, and the flags that the two
// sides share. Only start_channel and stop_channel change the row, the handles and the thread,
// and the application must not run them beside any other call of the library; whatever another
// thread reads is atomic.
struct ChannelState {
    std::atomic<bool> no_channel{true};
    std::atomic<bool> connected{false};
    std::atomic<channel_record*> binding{nullptr};
    std::atomic<int> row{-1};
    NamedHandle client_exist = kNoHandle;
    platform::ThreadHandle server = {0, false};
    NamedHandle caller_handles[kChannelObjects] = {};  // indexed by ChannelObject; four used

    // What the server thread shares with this side.
    std::atomic<channel_record*> server_record{nullptr};
    std::atomic<int> release{0};  // the server thread's waits end once it is non-zero
    std::atomic<bool> init_pending{false};

    // Written by the claim only, which runs on the thread of start_channel.
    ClaimFailure claim_failure = {};
    // Why this process has no channel, for a person: told on stderr once, at the first call
    // that finds no channel (not at load, where a program that only looks at its arguments, or
    // starts itself again, would say it for nothing). Empty while a channel is held.
    char no_channel_why[sizeof ClaimFailure::detail + 64] = {};
    std::atomic<bool> note_told{false};

    // Ready at load, before any constructor runs: the load handler claims the channel.
    constexpr ChannelState() = default;
};

ChannelState g_channel;

NamedHandle handle(ChannelObject which) {
    return g_channel.caller_handles[which];
}

const char* name_of(ChannelObject which) {
    return channel_names(g_channel.row.load()).names[which];
}

}  // namespace

// ---- load and unload ---------------------------------------------------------------------

namespace {

// A forked child runs none of our threads and holds none of our names (the named objects let go
// of them in the child): it has no channel, and every call fails cleanly there.
void forget_channel_in_child() {
    g_channel.server.running = false;
    g_channel.client_exist = kNoHandle;
    for (NamedHandle& h : g_channel.caller_handles) h = kNoHandle;
    g_channel.no_channel.store(true);
    g_channel.connected.store(false);
    g_channel.row.store(-1);
    g_channel.no_channel_why[0] = 0;  // the parent's reason is not the child's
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
    platform::trace_sink_close();  // a load cycle leaves no descriptor behind
}

// ---- claim, start and stop ---------------------------------------------------------------

namespace {

// Keeps, for a person, why no channel could be had, with the system's error where there is one.
void keep_no_channel_note(const char* why, int error) {
    char text[128];
    const char* reason = error != 0 ? platform::error_text(error, text, sizeof text) : nullptr;
    snprintf(g_channel.no_channel_why, sizeof g_channel.no_channel_why, "%s%s%s%s", why,
             reason != nullptr ? " (" : "", reason != nullptr ? reason : "",
             reason != nullptr ? ")" : "");
}

// What the kept failure means for a person: the platform's own account where it has one,
// else the kind of problem with the system's error.
void keep_claim_note(const ClaimFailure& kept) {
    if (kept.unusable == 0) {
        keep_no_channel_note("all 16 channels are taken by other processes", 0);
    } else if (kept.detail[0] != 0) {
        keep_no_channel_note(kept.detail, 0);
    } else {
        keep_no_channel_note(platform::name_problem_text(kept.failure.problem), kept.failure.error);
    }
}

// Why no channel could be had: every name taken, or the reason the names could not be had.
void trace_claim_failed(const ClaimFailure& kept) {
    if (!tracing()) return;
    TraceLine line = trace_line("claim");
    line.word("result", "failed").num("taken", kept.taken).num("unusable", kept.unusable);
    if (kept.unusable > 0) {
        line.quoted("reason", platform::name_problem_text(kept.failure.problem));
        if (kept.detail[0] != 0) line.quoted("detail", kept.detail);
        if (kept.failure.error != 0) {
            char text[128];
            line.num("errno", kept.failure.error)
                .quoted("error", platform::error_text(kept.failure.error, text, sizeof text));
        }
    } else {
        line.quoted("reason", "all 16 channels are held by other processes");
    }
    emit(line.quoted("account", g_channel.no_channel_why));
}

// The platform's reason why a name could not be had, taken while it is still the latest.
void keep_name_failure(ClaimFailure& kept) {
    ++kept.unusable;
    kept.failure = platform::last_name_failure();
    if (platform::name_failure_detail(kept.detail, sizeof kept.detail) == 0) kept.detail[0] = 0;
}

}  // namespace

int claim_channel() {
    ClaimFailure& kept = g_channel.claim_failure;
    kept = ClaimFailure{};
    for (int n = 0; n < kChannelCount; ++n) {
        bool existed = false;
        NamedHandle claim = platform::create_mutex(channel_names(n).names[kClientExist], &existed);
        if (claim == kNoHandle) {  // the name cannot be had at all: not ours either
            keep_name_failure(kept);
            continue;
        }
        if (existed) {
            platform::close_handle(claim);  // keep nothing of another holder's channel
            ++kept.taken;
            continue;
        }
        kept = ClaimFailure{};  // no failure stands beside a claim that succeeded
        g_channel.no_channel_why[0] = 0;
        g_channel.client_exist = claim;
        g_channel.no_channel.store(false);
        g_channel.row.store(n);
        if (tracing()) emit(trace_line("claim").word("result", "ok").num("channel", n));
        return n;
    }
    g_channel.no_channel.store(true);
    g_channel.row.store(-1);
    keep_claim_note(kept);
    trace_claim_failed(kept);
    return -1;
}

const ClaimFailure& last_claim_failure() {
    return g_channel.claim_failure;
}

bool channel_held() {
    return g_channel.client_exist != kNoHandle || g_channel.server.running;
}

namespace {

// A channel that cannot be started is given back whole: a claim kept without a working server
// thread or without its handles would refuse every call and keep the row from other processes.
void give_back_claim(const char* why, int error) {
    keep_no_channel_note(why, error);
    if (tracing()) {
        TraceLine line = trace_line("claim");
        line.word("result", "failed").num("channel", g_channel.row.load()).quoted("reason", why);
        char text[128];
        line.num("errno", error).quoted("error", platform::error_text(error, text, sizeof text));
        emit(line.quoted("account", g_channel.no_channel_why));
    }
    stop_channel();
    g_channel.no_channel.store(true);
    g_channel.row.store(-1);
}

}  // namespace

void start_channel() {
    g_channel.server.running = false;
    g_channel.connected.store(false);
    if (claim_channel() < 0) return;
    g_channel.release.store(0, std::memory_order_release);
    g_channel.init_pending.store(false, std::memory_order_release);
    platform::stop_signal_clear();
    if (!platform::thread_start(server_thread, &g_channel.server)) {
        give_back_claim("the server thread cannot be started", errno);
        return;
    }
    g_channel.caller_handles[kResource] = platform::create_mutex(name_of(kResource), nullptr);
    g_channel.caller_handles[kInitEvent] = platform::create_event(name_of(kInitEvent), nullptr);
    g_channel.caller_handles[kTxEvent] = platform::create_event(name_of(kTxEvent), nullptr);
    g_channel.caller_handles[kRxEvent] = platform::create_event(name_of(kRxEvent), nullptr);
    static const ChannelObject opened[] = {kResource, kInitEvent, kTxEvent, kRxEvent};
    for (ChannelObject which : opened) {
        if (g_channel.caller_handles[which] == kNoHandle) {
            const platform::NameFailure failure = platform::last_name_failure();
            g_channel.claim_failure.failure = failure;
            give_back_claim(platform::name_problem_text(failure.problem), failure.error);
            return;
        }
    }
}

void stop_channel() {
    if (g_channel.client_exist != kNoHandle) {
        platform::close_handle(g_channel.client_exist);
        g_channel.client_exist = kNoHandle;
    }
    // Tell the server thread at once instead of at its next liveness test: its waits, pauses
    // and port transfers end now.
    g_channel.release.store(1, std::memory_order_release);
    platform::stop_signal_fire();
    platform::wake_waiters(handle(kInitEvent));
    platform::wake_waiters(handle(kTxEvent));
    if (g_channel.no_channel.load() || !g_channel.server.running) return;
    platform::thread_join(&g_channel.server);
    static const ChannelObject close_order[] = {kRxEvent, kTxEvent, kInitEvent, kResource};
    for (ChannelObject which : close_order) {
        NamedHandle& caller = g_channel.caller_handles[which];
        if (caller != kNoHandle) platform::close_handle(caller);
        caller = kNoHandle;
    }
}

// ---- binding and readiness ---------------------------------------------------------------

namespace {

// The first call that finds no channel says why, once per process.
bool told_no_channel() {
    if (g_channel.no_channel_why[0] != 0 && !g_channel.note_told.exchange(true)) {
        char line[sizeof g_channel.no_channel_why + 32];
        const int n =
            snprintf(line, sizeof line, "velkcom: no channel: %s\n", g_channel.no_channel_why);
        if (n > 0) platform::stderr_line(line, strnlen(line, sizeof line));
    }
    return false;
}

}  // namespace

bool connect_server() {
    if (g_channel.no_channel.load()) return told_no_channel();
    if (g_channel.connected.load()) return true;
    // A server thread started while the library loaded begins here (platform/thread.h).
    if (!platform::thread_begin(&g_channel.server)) {
        give_back_claim("the server thread cannot be started", errno);
        return false;
    }
    int claimed = g_channel.row.load();
    if (claimed < 0 || !platform::name_held_here(channel_names(claimed).names[kServerExist])) {
        return false;
    }
    channel_record* record = g_channel.server_record.load(std::memory_order_acquire);
    if (!record) return false;
    g_channel.binding.store(record, std::memory_order_release);
    g_channel.connected.store(true);
    return true;
}

bool link_ready_epoch(uint32_t* epoch) {
    if (g_channel.no_channel.load()) return told_no_channel();
    if (!g_channel.connected.load()) return false;
    channel_record* record = g_channel.binding.load(std::memory_order_acquire);
    if (!record) return false;
    // The epoch before the link state (C1 in request_mailbox.h).
    uint32_t seen = current_link_epoch();
    if (record->link_state.load(std::memory_order_acquire) != LINK_READY) return false;
    if (epoch) *epoch = seen;
    return true;
}

bool link_ready() {
    return link_ready_epoch(nullptr);
}

channel_record* bound_record() {
    return g_channel.binding.load(std::memory_order_acquire);
}

bool no_channel() {
    return g_channel.no_channel.load();
}

bool is_connected() {
    return g_channel.connected.load();
}

int claimed_row() {
    return g_channel.row.load();
}

// ---- resource lock and events ------------------------------------------------------------

namespace {

// The lock by the deadline; *granted_us tells when the mutex was had.
bool lock_record_by(uint64_t deadline_us, uint64_t* granted_us) {
    const uint32_t wait_ms = platform::ms_until(deadline_us);
    if (wait_ms == 0 ||
        platform::wait_object(handle(kResource), wait_ms) != platform::WaitResult::signaled) {
        return false;
    }
    *granted_us = platform::monotonic_us();
    if (mailbox_make_idle(deadline_us)) return true;
    platform::release_mutex(handle(kResource));
    return false;
}

// Sleeps until the axis is no longer quiet, at most until the deadline; true when it is not.
bool wait_out_quiet(int32_t axis, uint64_t deadline_us) {
    const uint64_t quiet = axis_quiet_until(axis);
    if (platform::monotonic_us() >= quiet) return true;
    platform::sleep_ms(platform::ms_until(quiet < deadline_us ? quiet : deadline_us));
    return platform::monotonic_us() >= quiet;
}

}  // namespace

bool lock_record() {
    uint64_t granted = 0;
    return lock_record_by(platform::monotonic_us() + kLockWaitMs * 1000u, &granted);
}

// C5 in request_mailbox.h.
bool lock_record_for_axis(int32_t axis, uint64_t* granted_us) {
    const uint64_t deadline = platform::monotonic_us() + kLockWaitMs * 1000u;
    for (;;) {
        if (!wait_out_quiet(axis, deadline)) return false;
        if (!lock_record_by(deadline, granted_us)) return false;
        // A transaction to the axis that ended while we waited for the lock may have failed.
        if (platform::monotonic_us() >= axis_quiet_until(axis)) return true;
        platform::release_mutex(handle(kResource));
    }
}

void unlock_record() {
    platform::release_mutex(handle(kResource));
}

void signal_init() {
    g_channel.init_pending.store(true, std::memory_order_release);
    platform::set_event(handle(kInitEvent));
}

bool init_request_pending() {
    return g_channel.init_pending.load(std::memory_order_acquire);
}

void signal_tx() {
    platform::set_event(handle(kTxEvent));
}

platform::WaitResult wait_rx_for(uint32_t ms) {
    return platform::wait_object(handle(kRxEvent), ms);
}

// ---- the server side ---------------------------------------------------------------------

bool client_alive() {
    // Our own claim, not the name: another process may hold a channel of the same number
    // once ours is released, and that must not keep our thread running.
    if (g_channel.release.load(std::memory_order_acquire) != 0) return false;
    int claimed = g_channel.row.load();
    return claimed >= 0 && platform::name_held_here(channel_names(claimed).names[kClientExist]);
}

const std::atomic<int>& release_requested() {
    return g_channel.release;
}

void init_request_taken() {
    g_channel.init_pending.store(false, std::memory_order_release);
}

void publish_record(channel_record* record) {
    g_channel.server_record.store(record, std::memory_order_release);
}

}  // namespace velk
