/*
 * Runs the serve command from its arguments to its shutdown. The listen address and the
 * remote-access consent are checked first, then a token is drawn and the link taken, and only then
 * are the panel and the page server built and bound. The server runs on a thread of its own while
 * the command's thread polls for an interrupt and watches the link. Builds without VELKCTL_SERVE
 * still check the arguments, then print a message and return 1.
 */
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli.h"
#include "host.h"
#include "serve.h"
#include "velkcom.h"

#if VELKCTL_SERVE
#include "serve_access.h"
#include "serve_http.h"
#include "serve_panel.h"
#include "trace_capture.h"
#endif

namespace velkctl {

const char kServeSynopsis[] = "serve [--listen ADDR:PORT] [--allow-remote]";
const char kServeHelp[] =
    "Serve a page for commissioning on http://127.0.0.1:8470 (or ADDR:PORT; port 0: any\n"
    "free one): the axes' state and position live, a plot of the last 30 s, servo, reset,\n"
    "home, moves and jog per axis, the parameter table and points, the frames of the last\n"
    "commands, and a STOP ALL button (key Escape). The URL printed at the start carries a\n"
    "token that every request that changes something must send. A jog runs only while its\n"
    "button is held; the axis stops when the page closes or falls silent for 300 ms.\n"
    "An address other than loopback needs --allow-remote: anyone who can reach it and\n"
    "learns the token can move the machine. Linux only for now. Ends with Ctrl-C, SIGTERM\n"
    "or a hang-up, each of which stops every axis it set moving.\n"
    "That dead-man lives in velkctl: a kill -9, an out-of-memory kill or a power loss of\n"
    "the PC leaves a jogging drive jogging. Where the drive has a communication watchdog,\n"
    "switch it on; and wire an emergency stop circuit that does not depend on this PC.";

namespace {

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 8470;
};

ListenAddress listen_arg(const std::string& text) {
    size_t colon = text.rfind(':');
    // The last colon separates the port, so an IPv6 address keeps its own: [::1]:8470 gives host
    // [::1] and port 8470. A colon in first place would leave the host empty and is refused.
    if (colon == std::string::npos || colon == 0)
        throw UsageError("bad --listen \"" + text + "\" (ADDR:PORT, e.g. 127.0.0.1:8470)");
    ListenAddress a;
    a.host = text.substr(0, colon);
    a.port = static_cast<int>(number_arg(text.substr(colon + 1), "listen port", 0, 65535));
    return a;
}

}  // namespace

int cmd_serve(Context& c, const Invocation& inv) {
    if (!inv.args.empty()) throw UsageError(std::string("usage: velkctl ") + kServeSynopsis);
    ListenAddress where;
    if (inv.has("--listen")) where = listen_arg(inv.options.at("--listen"));
#if VELKCTL_SERVE
    bool remote = !is_loopback(where.host);
    if (remote && !inv.has("--allow-remote"))
        throw UsageError("--listen " + where.host +
                         " is reachable from other machines; add --allow-remote to mean it");
    std::string token = make_token();
    if (token.empty()) {
        std::fprintf(stderr, "velkctl: no randomness for the page's token\n");
        return 1;
    }
    std::vector<int> axes = hold_link(c);
    if (axes.empty()) return 1;
    PanelSettings settings;
    settings.axes = axes;
    settings.port = c.link.port();
    settings.up_ms = c.link.up_ms();
    settings.library_trace = [] { return trace_tail(64 * 1024); };
    Panel panel(settings);
    // Declared after the panel it refers to, so it is destroyed before it.
    PageServer server(panel, token, !remote);
    std::string error;
    if (!server.bind(where.host, where.port, error)) {
        std::fprintf(stderr, "velkctl: %s\n", error.c_str());
        return 1;
    }
    if (remote)
        std::fprintf(stderr,
                     "velkctl: warning: listening on %s, reachable from other machines; whoever "
                     "has the URL below can move the axes\n",
                     where.host.c_str());
    std::string host = where.host.find(':') != std::string::npos && where.host.front() != '['
                           ? "[" + where.host + "]"
                           : where.host;
    // The port comes from the server, not from the arguments: with port 0 only the bound socket
    // knows it. The token follows a '#', and a browser does not send that part of a URL in its
    // request.
    std::printf("velkctl serve: %zu axes on %s; open\n  http://%s:%d/#token=%s\n(Ctrl-C ends)\n",
                axes.size(), c.link.port().c_str(), host.c_str(), server.port(), token.c_str());
    std::fflush(stdout);
    std::thread serving([&server] { server.run(); });
    bool link_was_up = true;
    while (!velk::host::interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        trace_limit(kTraceKeptBytes);
        // No stop reaches a drive while the link is down: say so where the operator looks.
        const int32_t state = get_velk_state();
        const bool up = state == LINK_READY;
        if (link_was_up && !up)
            std::fprintf(stderr,
                         "velkctl: the link is down (state %d); axes that were moving may "
                         "still move\n",
                         static_cast<int>(state));
        // Remembering the last state makes the warning appear once for each loss of the link, not
        // every 50 ms while it stays down.
        link_was_up = up;
    }
    // stop() only raises a flag; the join waits until run() has shut the server down, so no
    // handler still uses the panel when the locals are destroyed.
    server.stop();
    serving.join();
    std::printf("velkctl serve: ended\n");
    return 0;
#else
    (void)c;
    std::fprintf(stderr,
                 "velkctl: this velkctl was built without serve (Linux with cpp-httplib only, "
                 "for now)\n");
    return 1;
#endif
}

}  // namespace velkctl
