/*
 * Restarts the library's channel for a benchmark and measures how long its link takes to come up,
 * by polling init_velk_config.
 */
#include "link.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "clock.h"
#include "velkcom.h"

namespace velk::bench {

void use_private_namespace() {
    close_velk();
    std::random_device entropy;
    const std::string name =
        "velk-bench-" + std::to_string(getpid()) + "-" + std::to_string(entropy() & 0xFFFFFF);
    // Set between the close and the reopen, so that the channel claimed next is in the new
    // namespace.
    setenv("VELKCOM_NAMESPACE", name.c_str(), 1);
    reopen_velk();
}

void fresh_channel() {
    close_velk();
    reopen_velk();
    sleep_us(20000);
}

BringUp bring_up(const std::string& port, int32_t baud_code, int32_t retries, uint16_t axes,
                 int timeout_ms) {
    int32_t list[16];
    // A set bit becomes 0 and a clear one -1: axes = 0x0005 puts 0 at entries 0 and 2 and -1 in
    // the other fourteen.
    for (int axis = 0; axis < 16; ++axis) list[axis] = (axes >> axis & 1) != 0 ? 0 : -1;
    BringUp result;
    const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    int64_t handed_over = -1;
    for (;;) {
        const int64_t called = now_ns();
        const int32_t ready = init_velk_config(port.c_str(), baud_code, retries, 0, 0, list);
        if (ready == 1) {
            if (handed_over < 0) handed_over = called;
            result.ok = true;
            result.ms = ms_between(handed_over, now_ns());
            return result;
        }
        // The first call that finds the server thread bound and waiting hands the configuration
        // over; until then the state reads 0.
        if (handed_over < 0 && get_velk_state() != LINK_IDLE) handed_over = called;
        // Tested after the call, so at least one attempt is made whatever the time-out; on giving
        // up, ok stays false and ms 0.
        if (now_ns() > deadline) return result;
        sleep_us(200);
    }
}

}  // namespace velk::bench
