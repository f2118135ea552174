// Bringing the link up, as a program that uses the library would write it: the init functions
// are a polling protocol, so call one again and again until it returns 1, watching the link
// state in between, and give up when the attempt failed or time runs out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "velkcom.h"
#include "velkcom_text.h"

namespace velk::tools {

struct LinkRequest {
    std::string port;  // empty: init_velk, which takes port, baud code and axes from ZINTSIO.INI
    int32_t baud_code = 20;
    int32_t retry_count = 2;
    // 0 for each axis on the bus, -1 for the others; all -1 probes the sixteen. Once the link
    // is ready init_velk_config writes the axes it serves back into it.
    std::array<int32_t, 16> axis_list{-1, -1, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, -1, -1};
    int timeout_ms = 10000;
    // > 0: give up at once when the library is still not bound this long after the first call.
    // A server thread binds within milliseconds; one that never does means the process holds
    // no channel (the library says why on stderr).
    int unbound_ms = 0;
};

enum class LinkEnd { ready, failed, timed_out, interrupted, no_channel };

struct LinkOutcome {
    LinkEnd end = LinkEnd::timed_out;
    double ms = 0;          // from the first call to the end
    int32_t sio_error = 0;  // the port error, when the initialisation failed
};

// Why an initialisation failed, from its port error: "port error -12 (port could not be
// opened)", or, with none, that a drive did not answer.
inline std::string init_failure_reason(int32_t sio_error) {
    if (sio_error == 0) return "a listed drive did not answer";
    return "port error " + std::to_string(sio_error) + " (" + velk_sio_error_text(sio_error) + ")";
}

// Brings the link up. `on_state` (may be empty) hears every link state as it changes, with the
// milliseconds since the start; `interrupted` (may be empty) ends the wait when it says so.
inline LinkOutcome bring_link_up(LinkRequest& request,
                                 const std::function<void(int32_t state, double ms)>& on_state = {},
                                 const std::function<bool()>& interrupted = {}) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    int32_t last_state = -1;
    bool bound = false;
    auto look = [&] {
        int32_t state = get_velk_state();
        if (state != last_state && on_state) on_state(state, elapsed_ms());
        last_state = state;
        bound = bound || state != LINK_IDLE;
        return state;
    };
    LinkOutcome outcome;
    auto next_call = start;
    for (;;) {
        // The state first: a call after a failed attempt would start the next one.
        if (look() == LINK_INIT_FAILED) {
            outcome.end = LinkEnd::failed;
            outcome.sio_error = get_sio_error();
            break;
        }
        if (interrupted && interrupted()) {
            outcome.end = LinkEnd::interrupted;
            break;
        }
        if (elapsed_ms() > request.timeout_ms) {
            outcome.end = LinkEnd::timed_out;
            break;
        }
        if (request.unbound_ms > 0 && !bound && elapsed_ms() > request.unbound_ms) {
            outcome.end = LinkEnd::no_channel;
            break;
        }
        // Calls spaced out, so that the link has taken up one hand-over before the next call
        // could make another; the state is watched in between.
        if (Clock::now() >= next_call) {
            int32_t ready =
                request.port.empty()
                    ? init_velk()
                    : init_velk_config(request.port.c_str(), request.baud_code, request.retry_count,
                                       0, 0, request.axis_list.data());
            if (ready == 1) {
                look();
                outcome.end = LinkEnd::ready;
                break;
            }
            look();
            next_call = Clock::now() + std::chrono::milliseconds(10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    outcome.ms = elapsed_ms();
    return outcome;
}

}  // namespace velk::tools
