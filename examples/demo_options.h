// The demo's command line.
#pragma once

#include <string>
#include <vector>

namespace demo {

struct Options {
    std::string port;  // empty: a simulated bus in this process
    std::vector<int> axes{0, 1, 2, 3};
    int baud_code = 20;
    bool quick = false;
    int limit_s = 27;  // past this the demo ends whatever it waits for
};

enum class ParseResult { run, help, version, bad };

extern const char kUsage[];

// Fills options from argv; on a bad argument writes the reason to `error`.
ParseResult parse_options(int argc, char** argv, Options& options, std::string& error);

}  // namespace demo
