#include "channel/request_mailbox.h"

#include <atomic>

#include "channel/channel_lifecycle.h"
#include "platform/thread.h"
#include "serial/wire_limits.h"

namespace velk {

namespace {

enum : uint32_t { kIdle = 0, kPosted = 1, kRunning = 2 };
constexpr uint32_t kStateMask = 3;
constexpr uint32_t kAnsweredBit = 4;
constexpr uint32_t kSeqShift = 3;

constexpr uint32_t word_of(uint32_t seq, uint32_t state, bool answered) {
    return (seq << kSeqShift) | (answered ? kAnsweredBit : 0) | state;
}
constexpr uint32_t state_of(uint32_t word) {
    return word & kStateMask;
}
constexpr uint32_t seq_of(uint32_t word) {
    return word >> kSeqShift;
}

// The one request in flight and the link it belongs to (the rule at the top of the header).
struct MailboxState {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> link_epoch{0};
    // The terms: written before the post, read after the take. The word's hand-over orders
    // them, so relaxed loads and stores are enough.
    std::atomic<uint32_t> request_epoch{0};
    std::atomic<uint64_t> request_stop_us{0};
    std::atomic<bool> request_repoint_known{false};
    std::atomic<int32_t> request_repoint_address{0};
    uint32_t last_seq = 0;  // touched only by holders of the resource lock
    // Written by the server thread before it ends a request, read by callers at any time.
    std::atomic<uint64_t> quiet_until_us[kAxisCount] = {};

    constexpr MailboxState() = default;
};

MailboxState g_mailbox;

}  // namespace

bool mailbox_make_idle(uint64_t deadline_us) {
    for (;;) {
        uint32_t word = g_mailbox.word.load(std::memory_order_acquire);
        if (state_of(word) == kIdle) return true;
        if (state_of(word) == kPosted) {
            // Its caller gave up before the server thread took it: withdrawn (C2, S1).
            if (g_mailbox.word.compare_exchange_strong(word, word_of(seq_of(word), kIdle, false),
                                                       std::memory_order_acq_rel)) {
                return true;
            }
            continue;
        }
        uint32_t left = platform::ms_until(deadline_us);
        if (left == 0) return false;
        // The running transaction ends with a receive event; that event is nobody's answer now.
        wait_rx_for(left);
    }
}

void mailbox_forget() {
    uint32_t word = g_mailbox.word.load(std::memory_order_relaxed);
    g_mailbox.word.store(word_of(seq_of(word), kIdle, false), std::memory_order_relaxed);
}

uint64_t axis_quiet_until(int32_t axis) {
    if (!valid_axis(axis)) return 0;
    return g_mailbox.quiet_until_us[axis].load(std::memory_order_acquire);
}

uint32_t mailbox_post(const RequestTerms& terms) {
    g_mailbox.last_seq = (g_mailbox.last_seq + 1) & (0xFFFFFFFFu >> kSeqShift);
    g_mailbox.request_epoch.store(terms.link_epoch, std::memory_order_relaxed);
    g_mailbox.request_stop_us.store(terms.stop_us, std::memory_order_relaxed);
    g_mailbox.request_repoint_known.store(terms.repoint.known, std::memory_order_relaxed);
    g_mailbox.request_repoint_address.store(terms.repoint.address, std::memory_order_relaxed);
    g_mailbox.word.store(word_of(g_mailbox.last_seq, kPosted, false), std::memory_order_release);
    return g_mailbox.last_seq;
}

bool mailbox_await(uint32_t seq, uint64_t deadline_us) {
    for (;;) {
        uint32_t word = g_mailbox.word.load(std::memory_order_acquire);
        if (seq_of(word) == seq && state_of(word) == kIdle) return (word & kAnsweredBit) != 0;
        uint32_t left = platform::ms_until(deadline_us);
        if (left == 0) return false;
        // A receive event left over from an earlier transaction wakes us too (C4).
        if (wait_rx_for(left) == platform::WaitResult::failed) return false;
    }
}

bool mailbox_take(uint32_t* seq, RequestTerms* terms) {
    uint32_t word = g_mailbox.word.load(std::memory_order_acquire);
    while (state_of(word) == kPosted) {
        if (g_mailbox.word.compare_exchange_weak(word, word_of(seq_of(word), kRunning, false),
                                                 std::memory_order_acq_rel)) {
            *seq = seq_of(word);
            terms->link_epoch = g_mailbox.request_epoch.load(std::memory_order_relaxed);
            terms->stop_us = g_mailbox.request_stop_us.load(std::memory_order_relaxed);
            terms->repoint.known = g_mailbox.request_repoint_known.load(std::memory_order_relaxed);
            terms->repoint.address =
                g_mailbox.request_repoint_address.load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void keep_axis_quiet(int32_t axis, uint64_t until_us) {
    if (valid_axis(axis)) g_mailbox.quiet_until_us[axis].store(until_us, std::memory_order_release);
}

void mailbox_finish(uint32_t seq, bool answered) {
    g_mailbox.word.store(word_of(seq, kIdle, answered), std::memory_order_release);
}

uint32_t current_link_epoch() {
    return g_mailbox.link_epoch.load(std::memory_order_acquire);
}

void begin_link_epoch() {
    // The port was opened afresh: nothing of the last link's can still be on its way.
    for (std::atomic<uint64_t>& until : g_mailbox.quiet_until_us) until.store(0);
    g_mailbox.link_epoch.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace velk
