// The exported link-control functions: bring the link up from the configuration file or from
// arguments, report its state, errors, baud code and axes, swap two axes, stop and restart.
#include <cstring>

#include "channel/channel_lifecycle.h"
#include "channel/channel_record.h"
#include "client/config_file.h"
#include "serial/port_driver.h"

namespace velk {

namespace {

// A name that does not fit is never cut down to another port's name: it is stored empty, and
// the initialisation then fails to open it with SIO_ERR_PORT_OPEN.
void store_port_name(char* dst, const char* port) {
    size_t length = port ? strnlen(port, kPortNameSize) : kPortNameSize;
    if (length >= kPortNameSize) length = 0;
    if (length > 0) memcpy(dst, port, length);
    dst[length] = 0;
}

void write_configuration(channel_record& r, const char* port, int32_t baud, int32_t retries,
                         int32_t reset, int32_t automatic, const int32_t* list) {
    store_port_name(r.port_name, port);
    put(r.reset_on_error, reset);
    put(r.auto_baud, automatic);
    int32_t scan = 1;
    put(r.baud_code, baud);
    put(r.retry_count, retries);
    for (int axis = 0; axis < kAxisCount; ++axis) {
        put(r.axis_table[axis], list[axis]);
        if (list[axis] != -1) scan = 0;
    }
    put(r.scan_axes, scan);
}

// The body of every init function. list_out, when given, receives axis_table once the link is
// ready.
bool hand_over(const char* port, int32_t baud, int32_t retries, int32_t reset, int32_t automatic,
               const int32_t* list, int32_t* list_out, int32_t rs485 = kRs485Absent) {
    if (!list) return false;
    if (!connect_server()) return false;
    if (!lock_record()) return false;
    channel_record& r = *bound_record();
    bool result = false;
    // Looked at before the state: a request no longer pending was taken up after the server
    // thread left the waiting states, so the state read next shows that.
    const bool pending = init_request_pending();
    switch (r.link_state.load(std::memory_order_acquire)) {
        case LINK_READY:
            if (list_out) {
                for (int axis = 0; axis < kAxisCount; ++axis)
                    list_out[axis] = get(r.axis_table[axis]);
            }
            result = true;
            break;
        case LINK_WAIT_INIT:
        case LINK_INIT_FAILED:
            // The server thread may be reading the configuration of the request it took.
            if (pending) break;
            write_configuration(r, port, baud, retries, reset, automatic, list);
            set_rs485_config(rs485);
            signal_init();
            break;
        default:
            break;
    }
    unlock_record();
    return result;
}

template <typename T>
void swap_field(std::atomic<T>& a, std::atomic<T>& b) {
    T held = get(a);
    put(a, get(b));
    put(b, held);
}

void swap_slots(axis_slot& a, axis_slot& b) {
    char held[16];
    memcpy(held, a.cmd, sizeof held);
    memcpy(a.cmd, b.cmd, sizeof held);
    memcpy(b.cmd, held, sizeof held);
    memcpy(held, a.rsp, sizeof held);
    memcpy(a.rsp, b.rsp, sizeof held);
    memcpy(b.rsp, held, sizeof held);
    for (int i = 0; i < 4; ++i) swap_field(a.status[i], b.status[i]);
    swap_field(a.stwrf, b.stwrf);
    swap_field(a.timeout_ms, b.timeout_ms);
    swap_field(a.result, b.result);
}

}  // namespace

}  // namespace velk

using namespace velk;

extern "C" {

VELKCOM_API int32_t VELKCOM_CALL init_velk_config(const char* port, int32_t baud_code,
                                                  int32_t retry_count, int32_t reset_on_error,
                                                  int32_t auto_baud, int32_t* axis_list) {
    // The names only look alike: baud_code is the baud, auto_baud the automatic flag.
    // NOLINTNEXTLINE(readability-suspicious-call-argument)
    return hand_over(port, baud_code, retry_count, reset_on_error, auto_baud, axis_list, axis_list);
}

VELKCOM_API int32_t VELKCOM_CALL init_sio_zint(const char* port, int32_t baud_code,
                                               int32_t retry_count, const int32_t* axis_list) {
    return hand_over(port, baud_code, retry_count, 0, 0, axis_list, nullptr);
}

VELKCOM_API int32_t VELKCOM_CALL init_velk(void) {
    LinkConfig config;
    read_link_config(ConfigKeys::all, &config);
    return hand_over(config.port, config.baud_code, config.retry_count, config.reset_on_error,
                     config.auto_baud, config.axis_list, config.axis_list, config.rs485);
}

VELKCOM_API int32_t VELKCOM_CALL init_sio(void) {
    LinkConfig config;
    read_link_config(ConfigKeys::without_flags, &config);
    return hand_over(config.port, config.baud_code, config.retry_count, 0, 0, config.axis_list,
                     nullptr, config.rs485);
}

VELKCOM_API int32_t VELKCOM_CALL close_velk(void) {
    stop_channel();
    return 1;
}

VELKCOM_API int32_t VELKCOM_CALL close_velk_brk(void) {
    send_break();
    stop_channel();
    return 1;
}

VELKCOM_API int32_t VELKCOM_CALL reopen_velk(void) {
    // One server thread at a time: a channel still held is stopped before the new claim.
    if (channel_held()) stop_channel();
    start_channel();
    return 1;
}

VELKCOM_API int32_t VELKCOM_CALL get_velk_state(void) {
    channel_record* r = bound_record();
    if (!r || !is_connected()) return 0;
    return r->link_state.load(std::memory_order_acquire);
}

VELKCOM_API int32_t VELKCOM_CALL get_sio_error(void) {
    channel_record* r = bound_record();
    return r ? get(r->sio_error) : 0;
}

VELKCOM_API int32_t VELKCOM_CALL get_com_errlog(void) {
    channel_record* r = bound_record();
    return r ? static_cast<int32_t>(get(r->com_errors)) : 0;
}

VELKCOM_API int32_t VELKCOM_CALL get_current_baud(void) {
    channel_record* r = bound_record();
    return r ? get(r->baud_code) : 0;
}

VELKCOM_API int32_t VELKCOM_CALL get_axes(int16_t* axes) {
    channel_record* r = bound_record();
    if (!r || !axes) return 0;
    for (int axis = 0; axis < kAxisCount; ++axis) {
        axes[axis] = static_cast<int16_t>(get(r->axis_table[axis]));
    }
    return 1;
}

VELKCOM_API int32_t VELKCOM_CALL exchg_2axes(int32_t axis_a, int32_t axis_b) {
    channel_record* r = bound_record();
    if (!r || !valid_axis(axis_a) || !valid_axis(axis_b)) return 0;
    if (!lock_record()) return 0;
    if (axis_a != axis_b) {
        swap_field(r->axis_table[axis_a], r->axis_table[axis_b]);
        swap_slots(r->slots[axis_a], r->slots[axis_b]);
    }
    unlock_record();
    return 1;
}

}  // extern "C"
