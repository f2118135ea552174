/*
 * Expands tests/support/wire_cases.inc: a function per row that makes its call, then the table.
 */
#include "support/wire_cases.h"

#include <velkcom.h>

#define WIRE_CASE(name_, kind_, call_, request_, response_, result_, error_, value_, slot_) \
    static int32_t wire_call_##name_(uint8_t* status, int32_t* value, int32_t* error) {     \
        (void)status;                                                                       \
        (void)value;                                                                        \
        (void)error;                                                                        \
        return call_;                                                                       \
    }
#include "support/wire_cases.inc"
#undef WIRE_CASE

/* clang-format off */
#define VALUE(v) 1, (v)
#define NO_VALUE 0, 0
#define SLOT(b0, b1, b2, b3) 1, {b0, b1, b2, b3}
#define SLOT_KEPT 0, {0, 0, 0, 0}
/* clang-format on */
#define WIRE_CASE(name_, kind_, call_, request_, response_, result_, error_, value_, slot_) \
    {#name_, kWire##kind_, wire_call_##name_, request_, response_, result_, error_, value_, slot_},

const struct WireCase kWireCases[] = {
#include "support/wire_cases.inc"
};
const size_t kWireCaseCount = sizeof kWireCases / sizeof kWireCases[0];

int wire_case_axis(const struct WireCase* c) {
    const char digit = c->request[0];
    return digit >= 'A' ? digit - 'A' + 10 : digit - '0';
}

int wire_case_is_form(const struct WireCase* c) {
    return c->kind == kWireStatusForm || c->kind == kWireValueForm || c->kind == kWireCaptureForm;
}
