#include "demo_options.h"

#include <algorithm>
#include <cstdint>

#include "command_line.h"
#include "host.h"

namespace demo {

const char kUsage[] =
    "usage: velkcom-demo [--port PATH] [--axes LIST] [--baud RATE] [--quick] [--limit S]\n"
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
    "  --port PATH   drive real hardware on this serial device, e.g. " VELK_PORT_EXAMPLE
    ".\n"
    "                The axes MOVE: make sure the machine is free to travel between its\n"
    "                home and the demo's positions (up to 20000 units). On real drives the\n"
    "                table steps write back the words they read, so no setting changes.\n"
    "  --axes LIST   the axes on the bus, e.g. 0,1,2,3 or 0-3 (default 0,1,2,3)\n"
    "  --baud RATE   the line's rate (default 115200): 9600, 14400, 19200, 38400,\n"
    "                57600 or 115200, or its baud code: 4 = 9600, 17 = 14400,\n"
    "                5 = 19200, 6 = 38400, 19 = 57600, 20 = 115200\n"
    "  --quick       as short as possible (for the test suite)\n"
    "  --limit S     give up after S seconds (1 to 27, default 27), stopping real axes\n"
    "  --help        this text\n"
    "  --version     the demo's version, which is the library's it was built with\n"
    "\n"
    "An option's value is the next word or follows \"=\" (--port=/dev/ttyUSB0).\n"
    "Ctrl-C stops the axes and ends the demo.\n";

ParseResult parse_options(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const velk::tools::OptionWord word = velk::tools::split_option(argv[i]);
        const std::string& option = word.name;
        auto value = [&](std::string& out) {
            if (word.has_value) {
                out = word.value;
                return true;
            }
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (word.has_value &&
            (option == "--help" || option == "--version" || option == "--quick")) {
            error = option + " takes no value";
            return ParseResult::bad;
        }
        std::string text;
        if (option == "--help" || option == "-h") {
            return ParseResult::help;
        } else if (option == "--version") {
            return ParseResult::version;
        } else if (option == "--quick") {
            options.quick = true;
        } else if (option == "--limit") {
            if (!value(text)) return ParseResult::bad;
            int64_t seconds = 0;
            if (!velk::tools::parse_decimal(text, 1, 27, seconds)) {
                error = "bad limit \"" + text + "\" (1 to 27 seconds)";
                return ParseResult::bad;
            }
            options.limit_s = static_cast<int>(seconds);
        } else if (option == "--port") {
            if (!value(text)) return ParseResult::bad;
            if (!velk::tools::valid_port_name(text)) {
                error = "bad port name (1 to 127 characters): \"" + text + "\"";
                return ParseResult::bad;
            }
            options.port = text;
        } else if (option == "--axes") {
            if (!value(text)) return ParseResult::bad;
            std::string why;
            if (!velk::tools::parse_axis_list(text, options.axes, &why)) {
                error =
                    "bad axis list \"" + text + "\": " + why + " (axes 0 to 15, e.g. 0,1,2 or 0-3)";
                return ParseResult::bad;
            }
            // The demo works through its axes in ascending order, however they were given.
            std::sort(options.axes.begin(), options.axes.end());
        } else if (option == "--baud") {
            if (!value(text)) return ParseResult::bad;
            int32_t code = 0;
            if (!velk::tools::parse_baud(text, code)) {
                error = "bad baud rate \"" + text + "\" (" + velk::tools::kBaudChoices + ")";
                return ParseResult::bad;
            }
            options.baud_code = code;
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
