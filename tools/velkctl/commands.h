// velkctl's commands: each checks its arguments before anything goes on the line, brings the
// link up with the axes it needs and makes its calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "link.h"

namespace velkctl {

// A command's words after its name: the positional ones and the "--name [value]" options.
struct Invocation {
    std::vector<std::string> args;
    std::map<std::string, std::string> options;
    bool has(const std::string& option) const { return options.count(option) > 0; }
};

struct Context {
    Link& link;
    bool terminal;          // stdout is a terminal: live views redraw in place
    bool json = false;      // --json: one JSON document per command (per sample with --watch)
    bool progress = false;  // stderr is a terminal: long work shows its progress there
};

struct CommandInfo {
    const char* name;
    const char* synopsis;
    const char* help;
    std::vector<std::string> flags;   // options without a value
    std::vector<std::string> valued;  // options that take one
    int (*run)(Context& context, const Invocation& invocation);
};

const std::vector<CommandInfo>& commands();

// For the commands that hold the link and move axes for others (serve, mqtt): brings the link
// up with the axes of the link options (none: all sixteen probed) and returns its axes, empty
// (and said on stderr) when it did not come up or has none. From then on a peer that goes away
// mid-write does not end velkctl, and a crash still stops the axes it set moving.
std::vector<int> hold_link(Context& context);
const CommandInfo* find_command(const std::string& name);

// Prints the frames last sent and received (get_trx_buf) as hex and text, or as one JSON
// document.
void print_frames(bool json = false);

}  // namespace velkctl
