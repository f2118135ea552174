#include "client/command_exchange.h"

#include "channel/channel_lifecycle.h"
#include "channel/channel_record.h"
#include "channel/request_mailbox.h"
#include "platform/thread.h"

namespace velk {

namespace {

constexpr uint64_t kAnswerWaitUs = 300 * 1000;

// A missing pointer is refused here because deliver writes through it unchecked. Status capture
// needs only the error output, as its status bytes go to the slot.
bool outputs_present(DecodeKind kind, const ExchangeOutputs& out) {
    if (!out.error) return false;
    if (kind == DecodeKind::status) return out.status != nullptr;
    if (kind == DecodeKind::value) return out.value != nullptr;
    return true;
}

void capture_status(axis_slot& slot, const DecodedAnswer& answer) {
    for (int i = 0; i < 4; ++i) put(slot.status[i], answer.status[i]);
    put(slot.stwrf, 1);
}

void deliver(axis_slot& slot, DecodeKind kind, const DecodedAnswer& answer,
             const ExchangeOutputs& out) {
    switch (kind) {
        case DecodeKind::status:
            for (int i = 0; i < 4; ++i) out.status[i] = answer.status[i];
            capture_status(slot, answer);
            break;
        case DecodeKind::value:
            if (answer.error_flag) {
                capture_status(slot, answer);
            } else {
                *out.value = answer.value;
            }
            break;
        case DecodeKind::status_capture:
            capture_status(slot, answer);
            break;
    }
    *out.error = answer.error_code;
    if (out.error_flag) *out.error_flag = answer.error_flag;
}

}  // namespace

// Hands the command over as channel/request_mailbox.h lays down (C1 to C5).
bool exchange_command(int32_t axis, const CommandPart* parts, size_t count, int32_t timeout_ms,
                      DecodeKind kind, const ExchangeOutputs& outputs, Repoint repoint) {
    if (!valid_axis(axis) || !outputs_present(kind, outputs)) return false;
    RequestTerms terms = {0, 0, repoint};
    if (!link_ready_epoch(&terms.link_epoch)) return false;
    uint64_t granted = 0;
    if (!lock_record_for_axis(axis, &granted)) return false;
    terms.stop_us = granted + kTransactionWindowMs * 1000u;
    channel_record& r = *bound_record();
    axis_slot& slot = r.slots[axis];
    put(r.cur_axis, axis);
    put(slot.timeout_ms, timeout_ms);
    build_command(slot.cmd, parts, count);
    uint32_t seq = mailbox_post(terms);
    signal_tx();
    bool result = false;
    DecodedAnswer answer;
    if (mailbox_await(seq, platform::monotonic_us() + kAnswerWaitUs) && get(slot.result) == 1 &&
        decode_answer(slot.rsp, kind, &answer)) {
        deliver(slot, kind, answer, outputs);
        result = true;
    }
    unlock_record();
    return result;
}

}  // namespace velk
