#include "link.h"

#include <cstdio>
#include <fstream>

#include "command_line.h"
#include "config_check.h"
#include "drive_errors.h"
#include "host.h"
#include "link_up.h"
#include "progress.h"
#include "trace_capture.h"
#include "velkcom.h"
#include "velkcom_text.h"
#if VELK_HAVE_SIMULATOR
#include "velksim/bus.h"
#else
namespace velk::sim {
// Never made here: --sim is refused where the simulator cannot run.
class Bus {
public:
    void stop() {}
};
}  // namespace velk::sim
#endif

namespace velkctl {

namespace {

// Probing sixteen axes at 9600 baud, most of them silent, takes some seconds.
constexpr int kLinkUpMs = 10000;
// A library that holds a channel is bound within milliseconds of the first init call.
constexpr int kUnboundMs = 2000;

}  // namespace

std::string drive_error_text(int code) {
    char text[160];
    return velk_drive_error_text(code, text, sizeof text);
}

// Asks the library for its state at the moment of the call, so it has to run before the link is
// closed. Trace findings follow, one indented line each.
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
    // The channel closes first, while the simulated bus at its other end is still running.
    if (opened_) close_velk();
    if (bus_) bus_->stop();
}

bool Link::up(const std::vector<int>& axes, bool verbose) {
    // The trace tells at once when the library found no channel as it loaded. Said here, in
    // velkctl's words, before any call that would make the library say it too.
    const std::string no_channel = no_channel_reason();
    if (!no_channel.empty()) {
        std::fprintf(stderr, "velkctl: no channel: %s\n", no_channel.c_str());
        return false;
    }
#if VELK_HAVE_SIMULATOR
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
#endif
    if (from_ini()) warn_about_config();
    const std::string doing = axes.empty() ? "probing all sixteen axes" : "bringing the link up";
    Progress progress(options_.progress && !verbose, doing);

    velk::tools::LinkRequest request;
    request.port = from_ini() ? "" : port_;
    request.baud_code = options_.baud_code;
    request.axis_list = velk::tools::axis_table(axes);
    request.timeout_ms = kLinkUpMs;
    request.unbound_ms = kUnboundMs;
    auto show = [&](int32_t state, double ms) {
        progress.set_text(doing + ": " + velk_link_state_text(state));
        if (verbose)
            std::printf("  state %d  %-22s at %7.1f ms\n", static_cast<int>(state),
                        velk_link_state_text(state), ms);
    };
    opened_ = true;
    velk::tools::LinkOutcome outcome = velk::tools::bring_link_up(request, show);
    progress.clear();
    if (outcome.end == velk::tools::LinkEnd::failed) {
        std::fprintf(stderr, "velkctl: the link did not come up%s\n  %s\n%s",
                     outcome.sio_error == 0 ? ": a listed drive did not answer" : "",
                     link_report().c_str(), config_defaults_note().c_str());
        return false;
    }
    if (outcome.end == velk::tools::LinkEnd::no_channel) {
        // Without a captured trace: the library has said why on stderr.
        std::fprintf(stderr, "velkctl: no channel for this process (the library said why)\n");
        return false;
    }
    if (outcome.end != velk::tools::LinkEnd::ready) {
        std::fprintf(stderr, "velkctl: the link did not come up within %d s\n  %s\n%s",
                     kLinkUpMs / 1000, link_report().c_str(), config_defaults_note().c_str());
        return false;
    }
    up_ms_ = outcome.ms;
    return true;
}

namespace {

// The start of ZINTSIO.INI, or false when there is no file to read. The library reads little
// of a file; a huge one is not worth reading whole here.
bool read_config(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(64 * 1024, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return true;
}

}  // namespace

std::string Link::config_defaults_note() const {
    if (!from_ini()) return "";
    const std::string path = config_path();
    std::string text;
    std::string port;
    if (!read_config(path, text))
        return "  no " + path +
               ": the library took its defaults, port COM1, baud code 20 (115200 baud), axis 0\n"
               "  (give --port PATH or --sim N, or write the file: see velkcom(3))\n";
    if (!ini_value(text, "SYSTEM", "PORT", port))
        return "  " + path + " names no PORT in [SYSTEM]: the library took COM1, its default\n";
    return "";
}

void Link::warn_about_config() const {
    std::string path = config_path();
    std::string text;
    if (!read_config(path, text)) return;
    std::string brsl;
    if (!ini_value(text, "SYSTEM", "BRSL", brsl)) return;
    std::string warning = brsl_warning(brsl);
    if (!warning.empty())
        std::fprintf(stderr, "velkctl: warning: %s: %s\n", path.c_str(), warning.c_str());
}

std::vector<int> Link::axes() const {
    int16_t table[16];
    std::vector<int> out;
    if (get_axes(table) != 1) return out;
    // An entry of -1 marks an axis that is not served. If the table cannot be had, the list comes
    // back empty.
    for (int axis = 0; axis < 16; ++axis)
        if (table[axis] != -1) out.push_back(axis);
    return out;
}

// The flag is reset before the body runs, so that what velk_drive_refused finds afterwards stems
// from this call and not from an earlier one. A return of 1 is the one success value; anything
// else is reported, first as a refusal if there is one, else as silence.
bool call(const std::string& name, int axis, const std::function<int32_t()>& body) {
    // The status-written flag tells a refusal (its answer is stored) from silence.
    reset_stwrf(axis);
    if (body() == 1) return true;
    int32_t code = 0;
    if (velk_drive_refused(axis, &code)) {
        std::fprintf(stderr, "velkctl: %s on axis %d: the drive refused it with %s\n", name.c_str(),
                     axis, drive_error_text(code).c_str());
    } else {
        std::fprintf(stderr, "velkctl: %s on axis %d failed: no answer\n", name.c_str(), axis);
    }
    std::fprintf(stderr, "  %s\n", link_report().c_str());
    return false;
}

}  // namespace velkctl
