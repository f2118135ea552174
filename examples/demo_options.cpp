#include "demo_options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "host.h"

namespace demo {

const char kUsage[] =
    "usage: velkcom-demo [--port PATH] [--axes LIST] [--baud CODE] [--quick] [--limit S]\n"
    "\n"
    "Brings a link to servo drives up, switches the servos on, homes the axes together, moves\n"
    "them together and one alone while showing their position and status live, stops them,\n"
    "writes a parameter table and a point and reads them back, measures the round trip, and\n"
    "ends with a summary. Exit status 0 when every step passed, 1 when one failed, 2 for a\n"
    "bad argument. The demo gives up after about 30 seconds whatever happens.\n"
    "\n"
#if VELK_HAVE_SIMULATOR
    "Without --port it runs on simulated drives (axes 0 to 3, or those of --axes) in this\n"
    "process, on a line paced like a real one.\n"
    "\n"
#else
    "It needs --port: the simulated drives run on Linux only.\n"
    "\n"
#endif
    "  --port PATH   drive real hardware on this serial device, e.g. " VELK_PORT_EXAMPLE ".\n"
    "                The axes MOVE: make sure the machine is free to travel between its\n"
    "                home and the demo's positions (up to 20000 units). On real drives the\n"
    "                table steps write back the words they read, so no setting changes.\n"
    "  --axes LIST   the axes on the bus, e.g. 0,1,2,3 or 0-3 (default 0,1,2,3)\n"
    "  --baud CODE   the link's baud code (default 20): 4 = 9600, 5 = 19200,\n"
    "                6 = 38400, 17 = 14400, 19 = 57600, 20 = 115200 baud\n"
    "  --quick       as short as possible (for the test suite)\n"
    "  --limit S     give up after S seconds (1 to 27, default 27), stopping real axes\n"
    "  --help        this text\n"
    "\n"
    "Ctrl-C stops the axes and ends the demo.\n";

namespace {

bool parse_number(const std::string& text, long low, long high, long& out) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || value < low || value > high) return false;
    out = value;
    return true;
}

}  // namespace

int baud_of_code(int code) {
    // The codes of the baud table; any other would run the port at 9600 and is refused here.
    switch (code) {
        case 4:
            return 9600;
        case 5:
            return 19200;
        case 6:
            return 38400;
        case 17:
            return 14400;
        case 19:
            return 57600;
        case 20:
            return 115200;
        default:
            return -1;
    }
}

bool parse_axis_list(const std::string& text, std::vector<int>& axes) {
    bool listed[16] = {};
    std::stringstream items(text);
    std::string item;
    int count = 0;
    while (std::getline(items, item, ',')) {
        long first = 0;
        long last = 0;
        size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!parse_number(item, 0, 15, first)) return false;
            last = first;
        } else if (!parse_number(item.substr(0, dash), 0, 15, first) ||
                   !parse_number(item.substr(dash + 1), 0, 15, last) || last < first) {
            return false;
        }
        for (long axis = first; axis <= last; ++axis) {
            if (listed[axis]) return false;
            listed[axis] = true;
            ++count;
        }
    }
    // A trailing comma leaves getline nothing to complain about.
    if (count == 0 || text.back() == ',') return false;
    axes.clear();
    for (int axis = 0; axis < 16; ++axis) {
        if (listed[axis]) axes.push_back(axis);
    }
    return true;
}

ParseResult parse_options(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (option == "--help" || option == "-h") {
            return ParseResult::help;
        } else if (option == "--quick") {
            options.quick = true;
        } else if (option == "--limit") {
            if (!value(text)) return ParseResult::bad;
            long seconds = 0;
            if (!parse_number(text, 1, 27, seconds)) {
                error = "bad limit \"" + text + "\" (1 to 27 seconds)";
                return ParseResult::bad;
            }
            options.limit_s = static_cast<int>(seconds);
        } else if (option == "--port") {
            if (!value(text)) return ParseResult::bad;
            // The library takes at most 127 characters of a port name.
            if (text.empty() || text.size() > 127) {
                error = "bad port name (1 to 127 characters): \"" + text + "\"";
                return ParseResult::bad;
            }
            options.port = text;
        } else if (option == "--axes") {
            if (!value(text)) return ParseResult::bad;
            if (!parse_axis_list(text, options.axes)) {
                error = "bad axis list \"" + text + "\" (axes 0 to 15, e.g. 0,1,2 or 0-3)";
                return ParseResult::bad;
            }
        } else if (option == "--baud") {
            if (!value(text)) return ParseResult::bad;
            long code = 0;
            if (!parse_number(text, 0, 255, code) || baud_of_code(static_cast<int>(code)) < 0) {
                error = "bad baud code \"" + text + "\" (one of 4, 5, 6, 17, 19, 20)";
                return ParseResult::bad;
            }
            options.baud_code = static_cast<int>(code);
        } else {
            error = "unknown argument \"" + option + "\"";
            return ParseResult::bad;
        }
    }
    if (!VELK_HAVE_SIMULATOR && options.port.empty()) {
        error = "the simulated drives run on Linux only; give --port COM5";
        return ParseResult::bad;
    }
    return ParseResult::run;
}

}  // namespace demo
