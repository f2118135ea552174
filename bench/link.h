// Bringing the library's link up and down from the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace velk::bench {

// The shared object claimed a channel when it was loaded; it gives it back and claims one again
// in a namespace of this process's own, so that a benchmark never meets another user.
void use_private_namespace();

// close_velk and reopen_velk, then a pause long enough for the new server thread to wait for an
// init request.
void fresh_channel();

struct BringUp {
    bool ok = false;
    double ms = 0;  // from the init call that handed the configuration over to the one that saw 1
};

// Calls init_velk_config every 200 us until it returns 1 or the time is up.
BringUp bring_up(const std::string& port, int32_t baud_code, int32_t retries, uint16_t axes,
                 int timeout_ms = 10000);

}  // namespace velk::bench
