// velkcom-sim: a simulated bus of servo drives for people and scripts. Prints the device to
// open on stdout, serves until SIGINT or SIGTERM (or, with --parent, until its parent ends).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace {

const char kUsage[] =
    "usage: velkcom-sim [options]\n"
    "\n"
    "Simulates up to sixteen servo drives on one serial line behind a pseudo-terminal.\n"
    "Prints the device path to open (one line on stdout) and serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --axes LIST        drives present, e.g. 0,1,2 or 0-3,7 (default: 0)\n"
    "  --count N          drives 0 to N-1 present (1 to 16)\n"
    "  --link PATH        put the device's symlink at PATH instead of a private temporary\n"
    "                     directory\n"
    "  --parent PID       serve only while process PID is the parent: end when it ends\n"
    "  --pacing           answer with the timing of a real line at the current rate\n"
    "  --check-speed      ignore requests sent while the port is not set to the bus's rate\n"
    "  --servo-on         start every drive with its servo on\n"
    "  --speed N          move and homing speed of every drive, units per second\n"
    "                     (default 1000)\n"
    "  --time-scale X     model time runs X times as fast as real time (default 1)\n"
    "  --delay MS         answer every request MS milliseconds late\n"
    "  --open-code CODE   drive error on every table opening (Q1), e.g. 248\n"
    "  --fault FAULT      inject a fault; may be repeated. FAULT is\n"
    "                     KIND[,axis=N][,count=N|,rate=R][,param=N][,seed=N]\n"
    "                     axis -1 (default) is every drive; without count or rate: every\n"
    "                     answer. KIND is one of:\n";
// The kinds of fault follow, from the simulator's own table.
const char kUsageEnd[] =
    "  --answers FILE     answer the requests FILE lists, each once, in its order: lines\n"
    "                     \"AXIS COMMAND DATA\" (11 command and 10 data characters; #\n"
    "                     starts a comment); every other request goes to the drives\n"
    "  --log              print every frame received on stderr\n"
    "  -h, --help         this text\n"
    "  --version          the version of VELKCOM it belongs to\n"
    "\n"
    "An option's value is the next word or follows \"=\" (--count=4).\n";

// The text comes out in three pieces, so the list of kinds is whatever fault_list() returns and
// needs no upkeep here. The two fixed texts go through fputs, where a percent sign stands for
// itself; each table row is indented to line up under "KIND is one of".
void print_usage() {
    std::fputs(kUsage, stdout);
    for (const velk::sim::FaultInfo& fault : velk::sim::fault_list())
        std::printf("                       %-17s %s\n", fault.name, fault.does);
    std::fputs(kUsageEnd, stdout);
}

// One --fault as typed. count 0 and rate -1 mean "not given": parse_fault accepts counts from 1
// and rates from 0 to 1, so neither can be typed, and main picks the kind of injection by them.
struct FaultOption {
    velk::sim::Fault fault;
    int axis = -1;
    int count = 0;
    double rate = -1;
    int param = 0;
    uint32_t seed = 1;
};

// The shared syntax for numbers (decimal or 0x hex), in a long.
bool parse_int(const std::string& text, long low, long high, long& out) {
    // out is written only on success, so a caller's default survives a refused text. The bounds
    // are longs themselves, so the narrowing loses nothing.
    int64_t value = 0;
    if (!velk::tools::parse_number(text, low, high, value)) return false;
    out = static_cast<long>(value);
    return true;
}

// Splits at the commas: the first item names the kind, the others are key=value in any order, a
// later one overriding an earlier one. "KIND,axis=2,count=3" leaves rate at -1, param at 0 and
// seed at 1. On false the option may be half filled, and main drops it.
bool parse_fault(const std::string& text, FaultOption& option) {
    std::stringstream items(text);
    std::string item;
    if (!std::getline(items, item, ',')) return false;
    auto fault = velk::sim::fault_from_name(item);
    if (!fault) return false;
    option.fault = *fault;
    while (std::getline(items, item, ',')) {
        size_t equals = item.find('=');
        if (equals == std::string::npos) return false;
        std::string key = item.substr(0, equals);
        std::string value = item.substr(equals + 1);
        long number = 0;
        // Key and value are tested together, so a known key with a bad value falls through to the
        // same refusal as an unknown key. The branch for "rate" has an empty body because
        // parse_real is handed option.rate itself.
        if (key == "axis" && parse_int(value, -1, 15, number)) {
            option.axis = static_cast<int>(number);
        } else if (key == "count" && parse_int(value, 1, 1L << 30, number)) {
            option.count = static_cast<int>(number);
        } else if (key == "param" && parse_int(value, -(1L << 30), 1L << 30, number)) {
            option.param = static_cast<int>(number);
        } else if (key == "seed" && parse_int(value, 0, 0xFFFFFFFFL, number)) {
            option.seed = static_cast<uint32_t>(number);
        } else if (key == "rate" && velk::tools::parse_real(value, 0, 1, option.rate)) {
        } else {
            return false;
        }
    }
    return true;
}

// Called as the bus's frame observer, hence on the serving thread. Times are milliseconds since
// origin, which main takes just before it sets up the bus.
void print_frame(const velk::sim::ReceivedFrame& frame,
                 std::chrono::steady_clock::time_point origin) {
    double ms = std::chrono::duration<double, std::milli>(frame.at - origin).count();
    // An ENQ frame has axis -1 and an empty command, so the columns below would show nothing
    // useful for it.
    if (frame.enq) {
        std::fprintf(stderr, "%10.3f ms  ENQ\n", ms);
        return;
    }
    std::string shown;
    // Control bytes of a damaged frame become dots and do not reach the terminal. Bytes from 0x80
    // up do too: they fail the first test where char is signed and the second where it is not.
    for (char c : frame.command) shown += (c >= 0x20 && c < 0x7F) ? c : '.';
    std::fprintf(stderr, "%10.3f ms  axis %-2d %s%s%s%s%s\n", ms, frame.axis, shown.c_str(),
                 frame.checksum_ok ? "" : "  bad checksum", frame.etx_ok ? "" : "  no ETX",
                 frame.rate_ok ? "" : "  wrong rate", frame.busy ? "  ignored: busy" : "");
}

// Returns the exit status so that main can report and leave in one statement: 2 is a bad command
// line, while 1 is kept for a bus that would not start.
int fail(const std::string& message) {
    std::fprintf(stderr, "velkcom-sim: %s\n(see velkcom-sim --help)\n", message.c_str());
    return 2;
}

// For a value out of its range: fail("--count", "17", "1 to 16") reports bad --count "17" (1 to
// 16).
int fail(const std::string& option, const std::string& value, const char* expected) {
    return fail("bad " + option + " \"" + value + "\" (" + expected + ")");
}

// The answers of --answers: per axis, in the file's order, each for the next request with its
// command. The bus asks from its own thread.
struct ListedAnswer {
    // All 11 characters, compared whole with the request's command.
    std::string command;
    std::string data;
};

// main fills the queues before the bus starts and so takes no lock; from then on the responders
// read and shorten them under the mutex.
struct AnswerList {
    std::mutex mutex;
    std::deque<ListedAnswer> by_axis[16];
};

// Reads FILE into list; the reason, with the line, when a line is not "AXIS COMMAND DATA".
std::string read_answers(const std::string& file, AnswerList& list) {
    // Entries are appended, so a second --answers continues the queues of the first. An empty
    // result means success; after an error the list keeps the lines read so far, which does not
    // matter because main then exits.
    std::ifstream in(file);
    if (!in) return file + ": " + std::strerror(errno);
    std::string line;
    // Blank and comment lines count too, so that the number in a message is the line's place in
    // the file.
    for (int number = 1; std::getline(in, line); ++number) {
        // Without a "#", find gives npos and substr keeps the whole line. The cut is made wherever
        // the "#" stands, so a command or data field cannot contain one.
        line = line.substr(0, line.find('#'));
        std::stringstream fields(line);
        std::string axis_text, command, data, extra;
        if (!(fields >> axis_text)) continue;
        long axis = 0;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        // Fails on fewer than three fields as well as on a fourth. Fields end at white space, so a
        // command with a space in it cannot be listed.
        if (!(fields >> command >> data) || (fields >> extra))
            return where + "expected \"AXIS COMMAND DATA\"";
        if (!parse_int(axis_text, 0, 15, axis)) return where + "bad axis \"" + axis_text + "\"";
        if (command.size() != 11) return where + "the command is not 11 characters";
        if (data.size() != 10) return where + "the data is not 10 characters";
        // The axis was held to 0 to 15 above, which is what makes it a valid index into the
        // sixteen queues.
        list.by_axis[axis].push_back({command, data});
    }
    return "";
}

// Where a --link path cannot be used, said before the bus is started.
std::string link_problem(const std::string& link) {
    if (link.empty()) return "the path is empty";
    // The directory that will hold the link: "/tmp/bus" gives "/tmp", a bare "bus" gives ".", and
    // "/bus" gives an empty string, which the next line turns into "/".
    std::string dir = link.find('/') == std::string::npos ? "." : link.substr(0, link.rfind('/'));
    if (dir.empty()) dir = "/";
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) return dir + ": " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return dir + " is no directory";
    // Creating or replacing a link needs write permission on its directory, not on whatever the
    // link names. Things can still change before the start, so main also reports a failure of
    // start itself.
    if (access(dir.c_str(), W_OK) != 0) return dir + ": " + std::strerror(errno);
    // lstat does not follow links, so a symlink left at this path passes even when it points at a
    // directory. A path that does not exist yet fails the call and passes too.
    if (lstat(link.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return "it is a directory";
    return "";
}

// Waits for SIGINT or SIGTERM; with a parent named, also ends once that process is no longer
// the parent (it ended, however it ended, and the process was handed to another), looked at a
// few times a second.
void serve_until_stopped(const sigset_t& stop_signals, pid_t parent) {
    // 200,000,000 nanoseconds, a fifth of a second: the longest the end of the parent goes
    // unnoticed, give or take scheduling.
    const timespec kParentPoll{0, 200 * 1000 * 1000};
    for (;;) {
        if (parent > 0) {
            // Gives the signal's number, or -1 when the time is up or the wait was interrupted;
            // both of those go on to look at the parent. The signals must already be blocked, as
            // main does.
            if (sigtimedwait(&stop_signals, nullptr, &kParentPoll) > 0) return;
            // A PID that was not the parent to begin with ends the program at the first look.
            if (getppid() != parent) return;
        } else {
            int received = 0;
            // An error returns nonzero and the loop waits again.
            if (sigwait(&stop_signals, &received) == 0) return;
        }
    }
}

}  // namespace

// Reads all options before touching the bus, so a bad one ends the program with nothing created.
// Then the signals are blocked, the bus is configured and started, its path printed, and the main
// thread only waits. Exit status: 0 after a normal stop, --help or --version, 1 when the bus
// cannot start, 2 for a bad command line.
int main(int argc, char** argv) {
    // Bit n stands for drive n. --axes and --count each replace the whole mask, so the last one
    // given wins.
    uint16_t mask = 0x0001;
    std::string link;
    bool pacing = false;
    bool check_speed = false;
    bool servo_on = false;
    bool log = false;
    // -1 means not given, because 0 is a speed one may ask for: such a drive never arrives.
    long speed = -1;
    double time_scale = 1;
    long delay = 0;
    long open_code = 0;
    long parent = 0;
    std::vector<FaultOption> faults;
    auto answers = std::make_shared<AnswerList>();

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const velk::tools::OptionWord word = velk::tools::split_option(args[i]);
        const std::string& option = word.name;
        std::string text;
        long number = 0;
        // Every option with a value names itself when the value is missing; its value is the
        // next word or follows "=".
        bool value_taken = false;
        // Leaves the value in text. Advancing i makes the loop skip the word just taken, whatever
        // it looks like: "--link --log" asks for a link named "--log".
        auto needs = [&](const char* what) {
            value_taken = true;
            if (word.has_value) {
                text = word.value;
                return;
            }
            // The std::string is caught at the end of the loop body, which spares each option a
            // check of its own.
            if (i + 1 >= args.size()) throw std::string(option + " needs " + what);
            text = args[++i];
        };
        try {
            // These two return before the general check at the end of the chain, so an attached
            // value has to be refused here.
            if (word.has_value && (option == "--help" || option == "--version"))
                return fail(option + " takes no value");
            if (option == "--help" || option == "-h") {
                print_usage();
                return 0;
            } else if (option == "--version") {
                std::printf("velkcom-sim %d.%d.%d\n", VELKCOM_VERSION_MAJOR, VELKCOM_VERSION_MINOR,
                            VELKCOM_VERSION_PATCH);
                return 0;
            } else if (option == "--axes") {
                needs("an axis list");
                std::vector<int> axes;
                std::string why;
                if (!velk::tools::parse_axis_list(text, axes, &why))
                    return fail("bad " + option + " \"" + text + "\": " + why +
                                " (axes 0 to 15, e.g. 0,1,2 or 0-3,7)");
                mask = velk::tools::axis_mask(axes);
            } else if (option == "--count") {
                needs("a drive count");
                if (!parse_int(text, 1, 16, number)) return fail(option, text, "1 to 16");
                // --count 4 gives 0x000F. For 16 the shift is made in 32 bits, 0x10000 - 1, and
                // the result 0xFFFF just fits the mask.
                mask = static_cast<uint16_t>((1u << number) - 1);
            } else if (option == "--link") {
                needs("a path");
                link = text;
                std::string problem = link_problem(link);
                if (!problem.empty()) return fail("bad --link path \"" + link + "\": " + problem);
            } else if (option == "--parent") {
                needs("a process id");
                if (!parse_int(text, 1, 0x7FFFFFFFL, parent))
                    return fail(option, text, "a process id");
            } else if (option == "--pacing") {
                pacing = true;
            } else if (option == "--check-speed") {
                check_speed = true;
            } else if (option == "--servo-on") {
                servo_on = true;
            } else if (option == "--speed") {
                needs("a speed");
                if (!parse_int(text, 0, 65535, speed))
                    return fail(option, text, "0 to 65535 units per second");
            } else if (option == "--time-scale") {
                needs("a factor");
                // Zero would stop the model's clock, and beyond a thousand the motion of one
                // poll jumps past any target.
                if (!velk::tools::parse_real(text, 0.01, 1000, time_scale))
                    return fail(option, text, "a factor from 0.01 to 1000");
            } else if (option == "--delay") {
                needs("milliseconds");
                if (!parse_int(text, 0, 60000, delay))
                    return fail(option, text, "0 to 60000 milliseconds");
            } else if (option == "--open-code") {
                needs("a drive error code");
                if (!parse_int(text, 0, 255, open_code)) return fail(option, text, "0 to 255");
            } else if (option == "--fault") {
                needs("a fault");
                FaultOption fault;
                if (!parse_fault(text, fault))
                    return fail(option, text, "KIND[,axis=N][,count=N|,rate=R][,param=N][,seed=N]");
                faults.push_back(fault);
            } else if (option == "--answers") {
                needs("a file");
                std::string problem = read_answers(text, *answers);
                if (!problem.empty()) return fail("bad --answers " + problem);
            } else if (option == "--log") {
                log = true;
            } else {
                return fail("unknown option \"" + option + "\"");
            }
            // Catches a value attached to a plain switch, such as "--log=1": no branch called
            // needs(), so value_taken is still false.
            if (word.has_value && !value_taken) return fail(option + " takes no value");
        } catch (const std::string& message) {
            return fail(message);
        }
    }

    // Blocked before the serving thread starts, so that it inherits the mask and the signals
    // reach sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Everything is set before start, so that the very first request already meets the chosen
    // faults, delays and listed answers.
    velk::sim::Bus bus;
    auto origin = std::chrono::steady_clock::now();
    if (log)
        bus.set_frame_observer(
            [origin](const velk::sim::ReceivedFrame& f) { print_frame(f, origin); });
    bus.set_pacing(pacing);
    bus.set_check_line_speed(check_speed);
    bus.set_time_scale(time_scale);
    bus.set_answer_delay(-1, static_cast<int>(delay));
    bus.set_open_code(-1, static_cast<int>(open_code));
    // Goes over all sixteen axes without asking the mask, since the settings of absent drives do
    // not show on the line.
    for (int axis = 0; axis < 16; ++axis) {
        if (servo_on) bus.set_servo(axis, true);
        if (speed >= 0)
            bus.set_speed(axis, static_cast<int32_t>(speed), static_cast<int32_t>(speed));
    }
    for (const FaultOption& fault : faults) {
        // A count goes before a rate when both were given. With neither, the rate becomes 1.0,
        // which is every answer; an explicit rate of 0 is kept as 0.
        if (fault.count > 0) {
            bus.inject(fault.axis, fault.fault, fault.count, fault.param);
        } else {
            bus.inject_rate(fault.axis, fault.fault, fault.rate >= 0 ? fault.rate : 1.0,
                            fault.param, fault.seed);
        }
    }
    for (int axis = 0; axis < 16; ++axis) {
        if (answers->by_axis[axis].empty()) continue;
        // Holds its own reference to the list and a copy of the axis, as it is called long after
        // this loop. Only the front entry is compared, and it stays until its command comes. With
        // A then B listed, a request B goes to the drive, the next A gets its listed data, and a B
        // after that gets its own.
        bus.set_responder(axis, [answers, axis](const std::string& command) {
            std::lock_guard<std::mutex> lock(answers->mutex);
            std::deque<ListedAnswer>& listed = answers->by_axis[axis];
            if (listed.empty() || listed.front().command != command) {
                // The empty string hands the request on to the drive; nullopt would leave it
                // unanswered.
                return std::optional<std::string>(std::string());  // the drive's own answer
            }
            // Copied out first, because pop_front destroys the entry.
            std::string data = listed.front().data;
            listed.pop_front();
            return std::optional<std::string>(data);
        });
    }
    if (!bus.start(mask, link)) {
        // Kept at once, since the calls that print the message may change errno.
        int error = errno;
        if (link.empty())
            std::fprintf(stderr, "velkcom-sim: cannot open a pseudo-terminal: %s\n",
                         std::strerror(error));
        else
            std::fprintf(stderr, "velkcom-sim: cannot put the device's link at %s: %s\n",
                         link.c_str(), std::strerror(error));
        return 1;
    }
    // Printed only after a successful start, so a script that has read this line can open the
    // path.
    std::printf("%s\n", bus.path().c_str());
    // Into a pipe stdout is normally fully buffered, and a waiting script would not see the line
    // until the program ends.
    std::fflush(stdout);

    // Without --parent this passes 0, which selects the wait with no polling.
    serve_until_stopped(stop_signals, static_cast<pid_t>(parent));
    bus.stop();
    return 0;
}
