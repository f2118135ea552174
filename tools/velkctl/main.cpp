// velkctl: the library's operations at a command line, for people at a machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "host.h"
#include "link.h"
#include "trace_capture.h"
#include "velkcom.h"

namespace {

using velkctl::UsageError;

// Ends at the "Commands:" heading on purpose: print_usage writes one line per command after it and
// then kUsageEnd, so text added here lands before the command list.
const char kUsage[] =
#if VELK_HAVE_SIMULATOR
    "usage: velkctl [--port PATH | --sim N] [--baud RATE] [--axes LIST] [--trace] [--json]\n"
#else
    "usage: velkctl [--port PATH] [--baud RATE] [--axes LIST] [--trace] [--json]\n"
#endif
    "               COMMAND [ARGS]\n"
    "       velkctl -h | --help | --version | help COMMAND\n"
    "\n"
    "Drives servo drives on one serial line through libvelkcom.\n"
    "\n"
    "The link:\n"
    "  --port PATH   the serial device, e.g. " VELK_PORT_EXAMPLE
    "\n"
#if VELK_HAVE_SIMULATOR
    "  --sim N       N simulated drives (axes 0 to N-1) in this process, servos on and\n"
    "                moving ten times as fast as real time, so that every command can be\n"
    "                tried without hardware; they last as long as the command\n"
    "  (neither)     port, baud code and axes come from ZINTSIO.INI, section [SYSTEM],\n"
    "                in $VELKCOM_CONFIG_DIR or /etc\n"
#else
    "  (none)        port, baud code and axes come from ZINTSIO.INI, section [SYSTEM],\n"
    "                in the Windows directory\n"
#endif
    "  --baud RATE   the line's rate (115200): 9600, 14400, 19200, 38400, 57600 or\n"
    "                115200, or its baud code: 4 = 9600, 17 = 14400, 5 = 19200,\n"
    "                6 = 38400, 19 = 57600, 20 = 115200\n"
    "  --axes LIST   the axes to bring up, e.g. 0,1,2 or 0-3; by default those the command\n"
    "                names, or all sixteen probed when it names none\n"
    "  --trace       after the command, show the library's trace of it (every frame, the\n"
    "                steps of the initialisation; on stderr with --json) and the last\n"
    "                frames sent and received\n"
    "  --json        print the command's result as one JSON document on stdout\n"
    "                (status --watch: one per line); failures stay text on stderr\n"
    "\n"
    "Commands:\n";

const char kUsageEnd[] =
    "\n"
    "An option's value is the next word or follows \"=\" (--port=/dev/ttyUSB0).\n"
    "Numbers are decimal or 0x hex; 32-bit values may be negative or given as their\n"
    "two's complement up to 0xFFFFFFFF. \"velkctl help COMMAND\" or \"velkctl COMMAND --help\"\n"
    "tells more about one command.\n"
    "\n"
    "Exit status: 0 done, 1 a library call failed (state and error codes are shown),\n"
    "2 a bad argument or input file. See velkctl(1).\n";

// The command lines come from the same table that find_command serves, so a new entry there shows
// up in the usage without any change to these texts.
void print_usage() {
    std::fputs(kUsage, stdout);
    for (const velkctl::CommandInfo& info : velkctl::commands())
        std::printf("  %s\n", info.synopsis);
    std::fputs(kUsageEnd, stdout);
}

void print_command_help(const velkctl::CommandInfo& info) {
    std::printf("usage: velkctl [link options] %s\n\n%s\n", info.synopsis, info.help);
}

// Compares whole words only, so an abbreviated option such as "--wat" for "--watch" does not match
// and ends up as a usage error.
bool is_one_of(const std::string& word, const std::vector<std::string>& list) {
    for (const std::string& item : list)
        if (word == item) return true;
    return false;
}

// Gives back the exit status for bad arguments, so that callers can return its result directly.
// With a null `command` the hint points to the general help, which is the case while no valid
// command is known. It writes to stderr, so stdout stays free for a JSON document.
int usage_error(const std::string& message, const char* command) {
    std::fprintf(stderr, "velkctl: %s\n", message.c_str());
    if (command)
        std::fprintf(stderr, "(see velkctl help %s)\n", command);
    else
        std::fprintf(stderr, "(see velkctl --help)\n");
    return 2;
}

}  // namespace

// Works through the words in one pass with a single index `i`: first the link options, then the
// command's name, then the command's own words. Each stage leaves `i` on the first word the next
// one has to read.
int main(int argc, char** argv) {
    velkctl::capture_trace(argv);
    std::vector<std::string> words(argv + 1, argv + argc);
    velkctl::LinkOptions link;
    bool trace = false;
    bool json = false;
    bool port_given = false;
    size_t i = 0;
    try {
        // The first word that is neither "-h" nor starts with "--" ends the link options. With
        // "--sim 2 status --watch", value() moves `i` from 0 to 1, the loop's step makes it 2, and
        // "status" stops the loop; "--watch" is left for the command. A word like "-x" also stops
        // it and is then looked up as a command name.
        for (; i < words.size() && (words[i].rfind("--", 0) == 0 || words[i] == "-h"); ++i) {
            const velk::tools::OptionWord word = velk::tools::split_option(words[i]);
            const std::string& option = word.name;
            // Takes the part after "=" or else moves `i` onto the next word, which the loop's own
            // step then passes. Because it advances `i`, it may be called only once per option.
            // The next word is taken as it stands, even when it begins with a dash.
            auto value = [&]() -> std::string {
                if (word.has_value) return word.value;
                if (i + 1 >= words.size()) throw UsageError(option + " needs a value");
                return words[++i];
            };
            // Turns "--json=1" into an error instead of quietly dropping the "1".
            auto flag = [&] {
                if (word.has_value) throw UsageError(option + " takes no value");
            };
            if (option == "--help" || option == "-h") {
                flag();
                print_usage();
                return 0;
            } else if (option == "--version") {
                flag();
                std::printf("velkctl %d.%d.%d\n", VELKCOM_VERSION_MAJOR, VELKCOM_VERSION_MINOR,
                            VELKCOM_VERSION_PATCH);
                return 0;
            } else if (option == "--json") {
                flag();
                json = true;
            } else if (option == "--port") {
                link.port = value();
                if (!velk::tools::valid_port_name(link.port))
                    throw UsageError("bad port name \"" + link.port + "\" (1 to 127 characters)");
                port_given = true;
            } else if (option == "--sim") {
                // An ordinary `if` and not `#if`, so VELK_HAVE_SIMULATOR must be defined with a
                // value, 0 included, or this does not compile.
                if (!VELK_HAVE_SIMULATOR)
                    throw UsageError(
                        "--sim needs the simulator, which runs on Linux only; give --port COM5");
                // The lower bound of 1 keeps 0 free to mean "no simulator" in the checks after the
                // loop.
                link.sim_drives =
                    static_cast<int>(velkctl::number_arg(value(), "drive count", 1, 16));
            } else if (option == "--baud") {
                const std::string text = value();
                int32_t code = 0;
                if (!velk::tools::parse_baud(text, code))
                    throw UsageError("bad baud rate \"" + text + "\" (" +
                                     velk::tools::kBaudChoices + ")");
                link.baud_code = code;
                // Noted apart from the code itself, because the check after the loop must tell a
                // rate that was given from the default.
                link.baud_given = true;
            } else if (option == "--axes") {
                const std::string text = value();
                std::string why;
                if (!velk::tools::parse_axis_list(text, link.axes, &why))
                    throw UsageError("bad axis list \"" + text + "\": " + why +
                                     " (distinct axes 0 to 15, e.g. 0,1,2 or 0-3)");
                link.axes_given = true;
            } else if (option == "--trace") {
                flag();
                trace = true;
            } else {
                throw UsageError("unknown option \"" + option + "\"");
            }
        }
        // The combinations are checked only after the loop, since the options may come in any
        // order.
        if (port_given && link.sim_drives > 0)
            throw UsageError("--port and --sim exclude each other");
        if (!port_given && link.sim_drives == 0 && (link.baud_given || link.axes_given))
            throw UsageError("--baud and --axes need --port or --sim (ZINTSIO.INI gives its own)");
        // Simulated axes count from 0, so the highest one is sim_drives - 1: with "--sim 2 --axes
        // 0-2" axis 2 fails, as 2 >= 2. Without --axes the list is not checked here.
        if (link.sim_drives > 0) {
            for (int axis : link.axes)
                if (axis >= link.sim_drives)
                    throw UsageError("axis " + std::to_string(axis) +
                                     " is not on the simulated bus");
        }
    } catch (const UsageError& e) {
        return usage_error(e.what(), nullptr);
    }

    if (i >= words.size()) return usage_error("no command given", nullptr);
    // Leaves `i` on the command's first argument, or at the end when there is none; both "help"
    // and the argument loop below rely on that.
    std::string name = words[i++];
    if (name == "help") {
        if (i >= words.size()) {
            print_usage();
            return 0;
        }
        // Only the first word after "help" is looked up; further words are ignored.
        const velkctl::CommandInfo* info = velkctl::find_command(words[i]);
        if (!info) return usage_error("no command \"" + words[i] + "\"", nullptr);
        print_command_help(*info);
        return 0;
    }
    const velkctl::CommandInfo* info = velkctl::find_command(name);
    if (!info) return usage_error("no command \"" + name + "\"", nullptr);

    velkctl::Invocation invocation;
    try {
        for (; i < words.size(); ++i) {
            const std::string& word = words[i];
            // Help ends the parsing at once, so words after it are never checked, while a wrong
            // option before it has already been reported. An "-h" that was taken as another
            // option's value does not get here.
            if (word == "--help" || word == "-h") {
                print_command_help(*info);
                return 0;
            }
            // Only a double dash marks an option here, so a negative number such as -500 goes
            // through as a plain argument.
            if (word.rfind("--", 0) != 0) {
                invocation.args.push_back(word);
                continue;
            }
            const velk::tools::OptionWord option = velk::tools::split_option(word);
            if (is_one_of(option.name, info->flags)) {
                if (option.has_value) throw UsageError(option.name + " takes no value");
                // For a flag only the presence of its key counts. Options are kept in a map by
                // name, so one given twice is stored once, and for a valued option the last value
                // wins.
                invocation.options[option.name] = "";
            } else if (is_one_of(option.name, info->valued)) {
                if (!option.has_value && i + 1 >= words.size())
                    throw UsageError(option.name + " needs a value");
                // The check above guarantees that a next word exists whenever ++i is reached.
                invocation.options[option.name] = option.has_value ? option.value : words[++i];
            } else {
                throw UsageError("\"" + option.name + "\" is no option of " + name +
                                 " (the link options go before the command)");
            }
        }
    } catch (const UsageError& e) {
        return usage_error(e.what(), info->name);
    }

    // Waits and live views end when they see it.
    velk::host::catch_interrupts();
    // A terminal that calls itself "dumb" is treated as no terminal at all; an unset TERM does not
    // count against it.
    const char* term = std::getenv("TERM");
    bool terminal = velk::host::is_terminal(1) && !(term && std::strcmp(term, "dumb") == 0);
    // Progress goes to stderr, and only where a person watches it.
    bool progress = velk::host::is_terminal(2) && !(term && std::strcmp(term, "dumb") == 0);
    // Must be set before the Link is built from these options on the next line.
    link.progress = progress;
    velkctl::Link bus_link(link);
    // With --json the context is told that there is no terminal, even when stdout is one, so that
    // a live view does not mix with the document.
    velkctl::Context context{bus_link, terminal && !json, json, progress};
    int status = 0;
    try {
        // Commands check their own arguments and may throw UsageError too. That path returns 2 at
        // once, so no trace is printed for it, even with --trace.
        status = info->run(context, invocation);
    } catch (const UsageError& e) {
        return usage_error(e.what(), info->name);
    }
    // Reached whether the command succeeded or failed, since a failure arrives as a status and not
    // as an exception; the trace is most useful then. The command's status is still what the
    // program returns.
    if (trace) {
        // Beside a JSON document on stdout the trace goes to stderr.
        velkctl::print_trace(json ? stderr : stdout);
        velkctl::print_frames(json);
    }
    return status;
}
