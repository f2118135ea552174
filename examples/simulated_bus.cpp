// simulated_bus: drive two simulated axes without hardware. The simulator serves a
// pseudo-terminal that the library opens like any serial port.
//
// Build: link with libvelkcom and the simulator library (velkcom_sim).
// Exit status: 0 when both axes arrived, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "velkcom.h"
#include "velksim/bus.h"

int main() {
    velk::sim::Bus bus;
    bus.set_time_scale(10);    // the model runs ten times as fast as real time
    if (!bus.start(0x0003)) {  // drives 0 and 1
        std::fprintf(stderr, "cannot start the simulated bus\n");
        return 1;
    }

    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };

    std::vector<int32_t> axes(16, -1);
    axes[0] = axes[1] = 0;
    // A call after a failed attempt would start the next one: look at the state first.
    while (get_velk_state() != LINK_INIT_FAILED && !late() &&
           !init_velk_config(bus.path().c_str(), 20, 2, 0, 0, axes.data())) {
        pause(5);
    }
    if (get_velk_state() != LINK_READY) {
        std::fprintf(stderr, "no link: state %d, port error %d\n", get_velk_state(),
                     get_sio_error());
        close_velk();
        return 1;
    }

    // Both axes start together: each gets its move preloaded, then one start command.
    int32_t positions[16] = {};
    positions[0] = 2000;
    positions[1] = -1500;
    if (!set_son(0) || !set_son(1) || !MultiAx_AbsMove(axes.data(), positions)) {
        std::fprintf(stderr, "the drives refused the move\n");
        close_velk();
        return 1;
    }

    uint8_t block[128];
    bool arrived = false;
    while (!arrived && !late()) {
        pause(50);
        if (!MultiAx_Monitor(axes.data(), block)) break;
        arrived = true;
        for (int axis = 0; axis < 2; ++axis) {
            int32_t position = static_cast<int32_t>(
                block[4 * axis] | block[4 * axis + 1] << 8 | block[4 * axis + 2] << 16 |
                static_cast<uint32_t>(block[4 * axis + 3]) << 24);
            bool running = block[64 + axis] & 0x04;       // status byte 3, bit 2
            bool in_position = block[112 + axis] & 0x10;  // status byte 0, bit 4
            std::printf("axis %d at %6d%s%s   ", axis, position, running ? " run" : "",
                        in_position ? " in-pos" : "");
            arrived = arrived && position == positions[axis] && in_position && !running;
        }
        std::printf("\n");
    }
    close_velk();
    bus.stop();
    std::printf(arrived ? "both axes arrived\n" : "the axes did not arrive in time\n");
    return arrived ? 0 : 1;
}
