// Divisions: the thread's handles; bringing the link up; transactions; a port that went away;
// the main loop.
#include "channel/server_thread.h"

#include "channel/channel_lifecycle.h"
#include "channel/channel_names.h"
#include "channel/request_mailbox.h"
#include "platform/named_objects.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"
#include "serial/command_class.h"
#include "serial/command_field.h"
#include "serial/frame.h"
#include "serial/frame_codec.h"
#include "serial/port_driver.h"
#include "serial/trace.h"

namespace velk {

namespace {

using platform::kNoHandle;
using platform::NamedHandle;
using platform::WaitResult;

constexpr uint32_t kRequestWaitMs = 1000;
constexpr int32_t kInitStepTimeoutMs = 100;
constexpr int kInitStepAttempts = 2;
constexpr uint32_t kSettleAfterBaudMs = 150;
constexpr int32_t kInitialBaudCode = 4;
// How often the name of a port that went away is tried while the link waits for its device.
constexpr uint32_t kDeviceReturnPollMs = 100;

// ---- the thread's handles ----------------------------------------------------------------

// The server thread's own: its handles of the channel's objects. Only this thread touches them.
struct ServerState {
    NamedHandle own[kChannelObjects] = {};

    constexpr ServerState() = default;
};

ServerState g_server;

void close_own_handles() {
    static const ChannelObject order[] = {kRxEvent, kTxEvent, kInitEvent, kResource, kServerExist};
    for (ChannelObject which : order) {
        if (g_server.own[which] != kNoHandle) platform::close_handle(g_server.own[which]);
        g_server.own[which] = kNoHandle;
    }
}

// All five or none: the thread announces itself (ServerExist, last) only with the handles it
// serves with.
bool open_own_handles(const ChannelRow& names) {
    g_server.own[kResource] = platform::create_mutex(names.names[kResource], nullptr);
    g_server.own[kInitEvent] = platform::create_event(names.names[kInitEvent], nullptr);
    g_server.own[kTxEvent] = platform::create_event(names.names[kTxEvent], nullptr);
    g_server.own[kRxEvent] = platform::create_event(names.names[kRxEvent], nullptr);
    g_server.own[kServerExist] = platform::create_mutex(names.names[kServerExist], nullptr);
    static const ChannelObject opened[] = {kResource, kInitEvent, kTxEvent, kRxEvent, kServerExist};
    for (ChannelObject which : opened) {
        if (g_server.own[which] == kNoHandle) {
            close_own_handles();
            return false;
        }
    }
    return true;
}

// Waits for a request; false when the wait ended without one (time-out, release). A wait that
// cannot be made at all pauses instead, so that a lost handle never makes the loop spin.
bool wait_request(ChannelObject event) {
    WaitResult result =
        platform::wait_object(g_server.own[event], kRequestWaitMs, &release_requested());
    if (result == WaitResult::signaled) return true;
    if (result == WaitResult::failed) platform::sleep_ms(kRequestWaitMs);
    return false;
}

channel_record& rec() {
    return the_record();
}

const char* state_word(int32_t state) {
    switch (state) {
        case LINK_IDLE:
            return "idle";
        case LINK_WAIT_INIT:
            return "wait-init";
        case LINK_INIT_FAILED:
            return "init-failed";
        case LINK_INITIALIZING:
            return "initializing";
        case LINK_READY:
            return "ready";
        default:
            return "unknown";
    }
}

void set_link_state(int32_t state) {
    rec().link_state.store(state, std::memory_order_release);
    if (tracing()) emit(trace_line("link").num("state", state).word("name", state_word(state)));
}

// ---- what the port reports ---------------------------------------------------------------

// The port driver and the codec report what went wrong to their caller; the record keeps it
// for get_sio_error and get_com_errlog.
bool port_call_ok(bool ok) {
    if (!ok) put(rec().sio_error, last_port_failure().sio_error);
    return ok;
}

void record_line_errors() {
    const LineErrors errors = last_line_errors();
    if (errors.read) put(rec().com_errors, errors.flags);
}

bool send_request(int axis, const char* cmd, int attempt) {
    const bool sent = send_frame(static_cast<unsigned>(axis), cmd, attempt);
    record_line_errors();
    return sent;
}

bool receive_answer(int axis, char* out, int32_t timeout_ms, int attempt) {
    const bool answered = receive_frame(axis, out, timeout_ms, attempt);
    record_line_errors();
    return answered;
}

bool enq_frames_sent() {
    const bool sent = send_enq_frames();
    record_line_errors();
    return sent;
}

// Puts the drive's address pointer back to `address` before a "W4" is sent again: true when
// the "T4" was answered without the error flag. Its answer is nobody's but ours.
bool repointed(int axis, int32_t address, int32_t wait_ms, int attempt) {
    const CommandPart parts[] = {code_part("T4"), hex_part(8, address)};
    char cmd[kCommandLength];
    build_command(cmd, parts, 2);
    char answer[frame::kDataLength + 1];
    send_request(axis, cmd, attempt);
    return receive_answer(axis, answer, wait_ms, attempt) && !answer_flags_error(answer);
}

// One line per step of bringing the link up.
void trace_init(const char* step, bool ok) {
    if (tracing()) emit(trace_line("init").word("step", step).word("result", ok ? "ok" : "failed"));
}

// ---- bringing the link up ----------------------------------------------------------------

// The sequence each drive gets when the link comes up, one row per request frame, sent in this
// order. A step's command is its parts; a step whose number is StepNumber::baud_code takes the
// link's baud code as its number. An answer of the axis that passes the frame's checks completes a
// step (what the drive does with the values is its own matter, so nothing in the answer is looked
// at) and the next row follows; after the last row the axis is ready. A step that stays unanswered
// through every attempt ends the axis. A "W4" step is tried again only after a "T4" to its
// address: sent as it stands, it would write the next word.
enum class StepNumber : uint8_t { fixed, baud_code };

constexpr size_t kInitStepParts = 5;

struct InitStep {
    CommandPart parts[kInitStepParts];
    size_t count;
    StepNumber number;  // baud_code: the last part's number is the link's baud code
    Repoint repoint;    // where a "W4" writes
};

constexpr int32_t kBaudCodeAddress = 9;
constexpr int32_t kSecondWordAddress = 12;

constexpr InitStep kInitSteps[] = {
    // The opening command: "ptrw" and 3.
    {{letter_part('p'), letter_part('t'), letter_part('r'), letter_part('w'), hex_part(2, 3)},
     5,
     StepNumber::fixed,
     kNoRepoint},
    // Points the drive at address 9 and writes the link's baud code there.
    {{code_part("T4"), hex_part(8, kBaudCodeAddress)}, 2, StepNumber::fixed, kNoRepoint},
    {{code_part("W4"), hex_part(8, 0)}, 2, StepNumber::baud_code, {true, kBaudCodeAddress}},
    // Points it at address 12 and writes 3 there.
    {{code_part("T4"), hex_part(8, kSecondWordAddress)}, 2, StepNumber::fixed, kNoRepoint},
    {{code_part("W4"), hex_part(8, 3)}, 2, StepNumber::fixed, {true, kSecondWordAddress}},
};
constexpr int kInitStepCount = static_cast<int>(sizeof kInitSteps / sizeof kInitSteps[0]);

void build_init_step(const InitStep& step, char cmd[kCommandLength]) {
    CommandPart parts[kInitStepParts];
    for (size_t i = 0; i < step.count; ++i) parts[i] = step.parts[i];
    if (step.number == StepNumber::baud_code) {
        parts[step.count - 1].value = static_cast<uint32_t>(get(rec().baud_code));
    }
    build_command(cmd, parts, step.count);
}

bool run_init_step(int axis, const InitStep& step) {
    char cmd[kCommandLength];
    char answer[16];
    build_init_step(step, cmd);
    const bool cumulative = command_class(cmd) == CommandClass::cumulative;
    for (int attempt = 0; attempt < kInitStepAttempts; ++attempt) {
        if (attempt > 0 && cumulative) {
            if (!step.repoint.known) break;
            if (!repointed(axis, step.repoint.address, kInitStepTimeoutMs, attempt + 1)) {
                platform::sleep_ms(static_cast<uint32_t>(get(rec().gap_ms)));
                continue;
            }
        }
        send_request(axis, cmd, attempt + 1);
        if (receive_answer(axis, answer, kInitStepTimeoutMs, attempt + 1)) return true;
        platform::sleep_ms(static_cast<uint32_t>(get(rec().gap_ms)));
    }
    return false;
}

bool init_one_axis(int axis) {
    for (int step = 0; step < kInitStepCount; ++step) {
        const bool ok = run_init_step(axis, kInitSteps[step]);
        if (tracing() && (!ok || step == kInitStepCount - 1)) {
            TraceLine line = trace_line("init");
            line.word("step", "axis").num("axis", axis);
            if (!ok) line.num("frame", step + 1);
            // A scan expects silence from axes with no drive: that is no failure.
            const char* missed = get(rec().scan_axes) != 0 ? "absent" : "failed";
            emit(line.word("result", ok ? "ok" : missed));
        }
        if (!ok) return false;
    }
    axis_slot& slot = rec().slots[axis];
    put(slot.timeout_ms, kInitStepTimeoutMs);
    put(slot.result, 0);
    return true;
}

bool step_ok(const char* step, bool ok) {
    trace_init(step, ok);
    return ok;
}

void trace_init_start() {
    if (tracing()) {
        emit(trace_line("init")
                 .word("step", "start")
                 .word("port", rec().port_name)
                 .num("baud", get(rec().baud_code))
                 .num("retries", get(rec().retry_count))
                 .num("reset", get(rec().reset_on_error))
                 .num("auto", get(rec().auto_baud))
                 .num("scan", get(rec().scan_axes)));
    }
}

// Everything after the open: the break, the drives' sequence at 9600 baud, the working rate.
bool configure_link() {
    int32_t gap = 1;
    if (!step_ok("break", send_break())) return false;
    if (!step_ok("baud-9600", port_call_ok(set_baud(kInitialBaudCode, &gap)))) return false;
    if (get(rec().auto_baud) != 0) put(rec().baud_code, best_baud_code());
    if (!step_ok("axes", init_axes(gap))) return false;
    if (!step_ok("enq", enq_frames_sent())) return false;
    if (!step_ok("baud", port_call_ok(set_baud(get(rec().baud_code), &gap)))) return false;
    platform::sleep_ms(kSettleAfterBaudMs);
    put(rec().gap_ms, gap);
    begin_link_epoch();  // before LINK_READY: S4 in request_mailbox.h
    set_link_state(LINK_READY);
    return true;
}

// An initialisation asked for by an init call. get_sio_error tells the port error of the last
// one that failed: one that failed for another reason (a drive that did not answer) leaves 0
// there, so that a code from an earlier attempt, or from before close_velk and reopen_velk, is
// never taken for this one's cause.
bool bring_link_up() {
    const uint32_t port_failures = last_port_failure().count;
    trace_init_start();
    if (step_ok("open", port_call_ok(open_port(rec().port_name))) && configure_link()) return true;
    // Every port step that fails is counted by the port driver.
    if (last_port_failure().count == port_failures) put(rec().sio_error, 0);
    return false;
}

// ---- transactions ------------------------------------------------------------------------

// A resend is made only when its read can wait this long beyond the byte time of its answer:
// the request itself must cross the line first.
constexpr uint64_t kLeastAnswerWaitUs = 10 * 1000;

// How long the port's read of a whole frame takes beyond its constant time-out.
uint64_t frame_bytes_us() {
    return uint64_t{work_timeouts().read_total_multiplier} * frame::kFrameSize * 1000u;
}

// How long one attempt reads: `wait_ms` for its answer. A read cut short keeps in `uncut_end_us`
// when its whole time-out would have ended: its answer may still come until then.
struct AttemptWindow {
    int32_t wait_ms;
    uint64_t uncut_end_us;  // 0 for a read of the whole time-out
};

// The first attempt reads its whole time-out; a resend reads only until the stop time (S5 in
// request_mailbox.h). False when nothing may be sent any more.
bool attempt_window(bool resend, int32_t timeout_ms, uint64_t stop_us, AttemptWindow* out) {
    const uint64_t now = platform::monotonic_us();
    const uint64_t bytes_us = frame_bytes_us();
    const uint64_t timeout_us = static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms) * 1000u;
    if (now >= stop_us) return false;
    *out = {timeout_ms, 0};
    if (!resend) return true;
    const uint64_t left_us = stop_us - now;
    if (left_us < bytes_us + kLeastAnswerWaitUs) return false;
    const uint64_t wait_us = left_us - bytes_us;
    if (wait_us < timeout_us)
        *out = {static_cast<int32_t>(wait_us / 1000u), now + timeout_us + bytes_us};
    return true;
}

// The latest moment an answer to a failed attempt may still come.
uint64_t answer_due(const AttemptWindow& window) {
    const uint64_t now = platform::monotonic_us();
    return window.uncut_end_us > now ? window.uncut_end_us : now;
}

// A drive that did not answer a whole transaction may still answer it later, and nothing on the
// wire tells that answer from the answer to the next request. So its axis stays quiet for a while
// after the last answer was due (S7); send_frame's purge then drops whatever came meanwhile.
// Callers wait that out before they take the lock (C5), so this finds the axis quiet only if the
// rule was broken; it then waits as long as the request's time allows.
bool quiet_waited_out(int32_t axis, uint64_t stop_us) {
    const uint64_t quiet = axis_quiet_until(axis);
    if (platform::monotonic_us() >= quiet) return true;
    if (quiet >= stop_us) return false;
    platform::sleep_ms(platform::ms_until(quiet));
    return true;
}

// How a failed transaction ended, for its trace line.
struct FailedTransaction {
    int64_t attempts;
    bool cumulative_sent;  // a cumulative command went out: the drive may have carried it out
    bool withheld;         // ... and it was not resent, for want of a re-point address (S6)
    bool stopped;          // its caller's time was up (S5)
};

void trace_failed_transaction(int32_t axis, const FailedTransaction& how) {
    if (!tracing()) return;
    TraceLine line = trace_line("transaction");
    line.num("axis", axis).word("result", "failed").num("attempts", how.attempts);
    if (how.withheld) line.word("resent", "no");
    if (how.cumulative_sent) line.quoted("note", "cumulative: may have been carried out");
    if (how.stopped) line.word("stop", "caller-time-up");
    emit(line);
}

// Why serve_transactions ended.
enum class LinkEnd { released, dropped, port_gone };

bool port_gone_in_exchange() {
    return last_receive().outcome == RxOutcome::port_gone;
}

// Serves transmit requests until the link drops, its port goes away or the channel is released.
LinkEnd serve_transactions() {
    for (;;) {
        if (!client_alive()) return LinkEnd::released;
        if (!wait_request(kTxEvent)) {
            // An idle link learns of an unplugged adapter here, within a second.
            if (client_alive() && !port_still_there()) return LinkEnd::port_gone;
            continue;
        }
        uint32_t seq = 0;
        RequestTerms terms = {};
        // Nothing posted: its caller withdrew, or a second set (S1 in request_mailbox.h).
        if (!mailbox_take(&seq, &terms)) continue;
        bool answered = false;
        bool ran = terms.link_epoch == current_link_epoch();  // S2 in request_mailbox.h
        if (ran) answered = run_transaction(terms);
        mailbox_finish(seq, answered);
        platform::set_event(g_server.own[kRxEvent]);
        if (!ran) continue;
        if (!answered && port_gone_in_exchange()) return LinkEnd::port_gone;
        if (!answered && get(rec().reset_on_error) != 0) {
            if (tracing()) {
                emit(trace_line("link").word("drop", "transaction-failed").word("reset", "1"));
            }
            return LinkEnd::dropped;
        }
        if (!client_alive()) return LinkEnd::released;
        platform::sleep_ms(static_cast<uint32_t>(get(rec().gap_ms)));
        if (!client_alive()) return LinkEnd::released;
    }
}

// ---- a port that went away -----------------------------------------------------------------

// The device under a ready link has gone (an adapter unplugged): its descriptor is closed at
// once, so that the kernel can give the same name to the device when it comes back, and the
// application learns why (SIO_ERR_PORT_LOST, the trace). A link that cannot deliver is not
// reported ready: with reset_on_error it drops to LINK_WAIT_INIT, as after any failed
// transaction; without it, it stays LINK_INITIALIZING and comes back by itself once the same
// name opens again, through the whole initialisation, so that nothing reaches a drive on the
// new device before its init steps. True once the link is ready again; false when the channel
// was released or reset_on_error drops the link.
bool bring_back_lost_link() {
    report_port_lost("transfer");
    put(rec().sio_error, SIO_ERR_PORT_LOST);
    close_port();
    const bool reset = get(rec().reset_on_error) != 0;
    if (tracing()) {
        emit(trace_line("link")
                 .word("drop", "port-gone")
                 .word("port", rec().port_name)
                 .num("reset", reset ? 1 : 0));
    }
    if (reset) return false;
    set_link_state(LINK_INITIALIZING);
    for (;;) {
        platform::sleep_ms(kDeviceReturnPollMs);
        if (!client_alive()) return false;
        if (!reopen_port(rec().port_name)) {
            // A device that is back but refuses the open has told the trace why; go on trying.
            continue;
        }
        trace_init_start();
        trace_init("open", true);
        if (configure_link()) return true;
        // Back but not answering (drives still off, say): tried again like the open.
        close_port();
    }
}

// Waits for init requests and carries them out; true once the link is ready, false when the
// channel was released.
bool wait_and_bring_up() {
    for (;;) {
        if (!wait_request(kInitEvent)) {
            if (!client_alive()) return false;
            continue;
        }
        set_link_state(LINK_INITIALIZING);
        init_request_taken();
        if (bring_link_up()) return true;
        close_port();
        set_link_state(LINK_INIT_FAILED);
        if (!client_alive()) return false;
    }
}

}  // namespace

bool init_axes(int32_t gap) {
    channel_record& r = rec();
    put(r.gap_ms, gap);
    if (get(r.scan_axes) == 0) {
        for (int axis = 0; axis < kAxisCount; ++axis) {
            if (get(r.axis_table[axis]) == -1) continue;
            if (!init_one_axis(axis)) return false;
        }
        return true;
    }
    for (int axis = 0; axis < kAxisCount; ++axis) {
        put(r.axis_table[axis], init_one_axis(axis) ? 0 : -1);
    }
    return true;
}

bool run_transaction(const RequestTerms& terms) {
    channel_record& r = rec();
    int32_t axis = get(r.cur_axis);
    if (!valid_axis(axis)) return false;
    axis_slot& slot = r.slots[axis];
    int64_t retries = get(r.retry_count);
    int32_t timeout = get(slot.timeout_ms);
    put(slot.result, 0);
    FailedTransaction how = {0, false, false, false};
    if (retries < 0 || !quiet_waited_out(axis, terms.stop_us)) {
        put(slot.result, 2);
        how.stopped = retries >= 0;
        trace_failed_transaction(axis, how);
        return false;
    }
    const bool cumulative = command_class(slot.cmd) == CommandClass::cumulative;
    const uint32_t gap = static_cast<uint32_t>(get(r.gap_ms));
    uint64_t last_due = 0;
    for (int64_t attempt = 0; attempt <= retries; ++attempt) {
        put(slot.result, 0);
        const int label = attempt < INT32_MAX ? static_cast<int>(attempt + 1) : INT32_MAX;
        AttemptWindow window = {0, 0};
        if (attempt > 0 && cumulative) {
            how.withheld = !terms.repoint.known;
            if (how.withheld) break;
            how.stopped = !attempt_window(true, timeout, terms.stop_us, &window);
            if (how.stopped) break;
            how.attempts = attempt + 1;
            if (!repointed(axis, terms.repoint.address, window.wait_ms, label)) {
                last_due = answer_due(window);
                if (port_gone_in_exchange()) break;
                platform::sleep_ms(gap);
                if (platform::stop_signal_fired()) break;
                continue;
            }
        }
        how.stopped = !attempt_window(attempt > 0, timeout, terms.stop_us, &window);
        if (how.stopped) break;
        how.attempts = attempt + 1;
        how.cumulative_sent = how.cumulative_sent || cumulative;
        send_request(axis, slot.cmd, label);
        if (receive_answer(axis, slot.rsp, window.wait_ms, label)) {
            put(slot.result, 1);
            return true;
        }
        last_due = answer_due(window);
        // Nothing more to try on a device that has gone.
        if (port_gone_in_exchange()) break;
        platform::sleep_ms(gap);
        // A released channel ends the attempts: a large retry count must not hold up its end.
        if (platform::stop_signal_fired()) break;
    }
    put(slot.result, 2);
    if (last_due != 0) keep_axis_quiet(axis, last_due + kQuietAfterSilenceMs * 1000u);
    trace_failed_transaction(axis, how);
    return false;
}

void server_thread() {
    platform::thread_make_time_critical();
    publish_record(&rec());
    set_link_state(LINK_IDLE);
    // Handles that cannot be had yet are tried again while the channel is held.
    while (!open_own_handles(channel_names(claimed_row())) && client_alive()) {
        platform::sleep_ms(kRequestWaitMs);
    }
    if (client_alive()) {
        for (;;) {
            put(rec().baud_code, kInitialBaudCode);
            set_link_state(LINK_WAIT_INIT);
            if (client_alive() && wait_and_bring_up()) {
                while (serve_transactions() == LinkEnd::port_gone && bring_back_lost_link()) {
                }
            }
            close_port();
            if (!client_alive()) break;
        }
    }
    close_own_handles();
}

}  // namespace velk
