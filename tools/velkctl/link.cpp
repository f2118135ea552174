#include "link.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "trace_capture.h"
#include "velkcom.h"
#include "velkcom_text.h"
#include "velksim/bus.h"

namespace velkctl {

namespace {

using Clock = std::chrono::steady_clock;

// Probing sixteen axes at 9600 baud, most of them silent, takes some seconds.
constexpr int kLinkUpMs = 10000;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

std::string link_report() {
    int32_t state = get_velk_state();
    int32_t sio = get_sio_error();
    char text[160];
    std::snprintf(text, sizeof text, "link state %d (%s), port error %d (%s), line errors 0x%08X",
                  static_cast<int>(state), velk_link_state_text(state), static_cast<int>(sio),
                  velk_sio_error_text(sio), static_cast<unsigned>(get_com_errlog()));
    std::string report = text;
    for (const std::string& finding : trace_findings()) report += "\n  " + finding;
    return report;
}

Link::Link(const LinkOptions& options) : options_(options), port_(options.port) {}

Link::~Link() {
    if (opened_) close_velk();
    if (bus_) bus_->stop();
}

bool Link::up(const std::vector<int>& axes, bool verbose) {
    if (simulated()) {
        bus_ = std::make_unique<velk::sim::Bus>();
        // Paced like a real line; servos on and a fast clock, so that every command can be
        // tried at once and a move ends in moments.
        bus_->set_pacing(true);
        bus_->set_time_scale(10);
        if (!bus_->start(static_cast<uint16_t>((1u << options_.sim_drives) - 1))) {
            std::fprintf(stderr, "velkctl: cannot start the simulated bus\n");
            return false;
        }
        for (int axis = 0; axis < options_.sim_drives; ++axis) bus_->set_servo(axis, true);
        port_ = bus_->path();
    }
    std::vector<int32_t> list(16, -1);
    for (int axis : axes) list[static_cast<size_t>(axis)] = 0;

    opened_ = true;
    auto start = Clock::now();
    int32_t last_state = -1;
    auto show = [&](int32_t state) {
        if (!verbose || state == last_state) return;
        std::printf("  state %d  %-22s at %7.1f ms\n", static_cast<int>(state),
                    velk_link_state_text(state), ms_since(start));
        last_state = state;
    };
    auto next_call = start;
    for (;;) {
        // The state first: a call after a failed attempt would start the next one.
        int32_t state = get_velk_state();
        show(state);
        if (state == LINK_INIT_FAILED) {
            std::fprintf(stderr, "velkctl: the link did not come up%s\n  %s\n",
                         get_sio_error() == 0 ? ": a listed drive did not answer" : "",
                         link_report().c_str());
            return false;
        }
        if (ms_since(start) > kLinkUpMs) {
            std::fprintf(stderr, "velkctl: the link did not come up within %d s\n  %s\n",
                         kLinkUpMs / 1000, link_report().c_str());
            return false;
        }
        if (Clock::now() >= next_call) {
            int32_t ready = from_ini() ? init_velk()
                                       : init_velk_config(port_.c_str(), options_.baud_code, 2, 0,
                                                          0, list.data());
            if (ready == 1) break;
            show(get_velk_state());
            // Spaced out, so that the link takes up one hand-over before another is made.
            next_call = Clock::now() + std::chrono::milliseconds(10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    show(get_velk_state());
    up_ms_ = ms_since(start);
    return true;
}

std::vector<int> Link::axes() const {
    int16_t table[16];
    std::vector<int> out;
    if (get_axes(table) != 1) return out;
    for (int axis = 0; axis < 16; ++axis)
        if (table[axis] != -1) out.push_back(axis);
    return out;
}

bool call(const std::string& name, int axis, const std::function<int32_t()>& body) {
    // The status-written flag tells a refusal (its answer is stored) from silence.
    reset_stwrf(axis);
    if (body() == 1) return true;
    uint8_t status[4] = {};
    if (check_stwrf(axis) == 1 && get_status(axis, status) == 1 && (status[3] & 0x80)) {
        std::fprintf(stderr, "velkctl: %s on axis %d: the drive refused it with error 0x%02X\n",
                     name.c_str(), axis, status[2]);
    } else {
        std::fprintf(stderr, "velkctl: %s on axis %d failed: no answer\n", name.c_str(), axis);
    }
    std::fprintf(stderr, "  %s\n", link_report().c_str());
    return false;
}

}  // namespace velkctl
