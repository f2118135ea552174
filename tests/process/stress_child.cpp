// A process that loads the library, keeps a simulated bus of its own behind a pty and does what
// it is told on stdin, one command a line, answering each with one line on stdout. Used by the
// tests that put many processes under load at once.
//
//   up MS      starts the bus (first time only) and brings the link up within MS ms: 1 or 0
//   work N     N reads of words the drive model fixes: "<answered> <wrong>"
//   stall      silences the drive and sends a command whose transaction then runs for
//              seconds; answers "on the line" once its request has reached the drive
//   state      get_velk_state
//   close      close_velk
//   reopen     reopen_velk
//   exit       leaves without close_velk
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "velkcom.h"
#include "velksim/bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using velk::sim::Bus;

int bring_up(Bus& bus, int timeout_ms) {
    if (!bus.running() && !bus.start(0b1)) return 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int32_t list[16];
    for (int32_t& entry : list) entry = -1;
    list[0] = 0;
    int32_t ready = 0;
    while ((ready = init_velk_config(bus.path().c_str(), 20, 2, 0, 0, list)) == 0 &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Bus bus;
    std::thread stalled;
    uint32_t next_address = 0;
    printf("ready\n");
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        if (strncmp(line, "up ", 3) == 0) {
            printf("%d\n", bring_up(bus, atoi(line + 3)));
        } else if (strncmp(line, "work ", 5) == 0) {
            int count = atoi(line + 5);
            int answered = 0;
            int wrong = 0;
            for (int i = 0; i < count; ++i) {
                int32_t address = 0x100 + static_cast<int32_t>(next_address++ % 0x300);
                int32_t word = 0;
                if (read_svmem(0, address, &word) != 1) continue;
                ++answered;
                if (word != Bus::default_word(0, address)) ++wrong;
            }
            printf("%d %d\n", answered, wrong);
        } else if (strcmp(line, "stall") == 0) {
            if (stalled.joinable()) stalled.join();
            bus.inject(0, velk::sim::Fault::silent, 1000);
            size_t before = bus.frame_count();
            // Three attempts of a second each: the transaction outlives its caller by far.
            stalled = std::thread([] {
                int32_t value = 0;
                int32_t error = 0;
                memcmd_form3("V6", 0, 0, 0, &value, &error);
            });
            printf("%s\n", bus.wait_for_frames(before + 1, 2000) ? "on the line" : "nothing sent");
        } else if (strcmp(line, "state") == 0) {
            printf("%d\n", get_velk_state());
        } else if (strcmp(line, "close") == 0) {
            printf("%d\n", close_velk());
        } else if (strcmp(line, "reopen") == 0) {
            printf("%d\n", reopen_velk());
        } else if (strcmp(line, "exit") == 0) {
            break;
        } else {
            printf("?\n");
        }
    }
    if (stalled.joinable()) stalled.join();
    bus.stop();
    return 0;  // without close_velk: the unload must not hold the exit up
}
