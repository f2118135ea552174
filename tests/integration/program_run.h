// Runs one of the project's programs to its end and keeps what it printed, for the tests of the
// demo, the examples and velkctl.
#pragma once

#include <string>
#include <vector>

namespace velk::test {

struct ProgramRun {
    int exit_code = -1;  // -1: did not end in time (and was killed); 128 + n: signal n
    std::string out;
    std::string err;
    double seconds = 0;
};

// Starts program with args (extra_env entries "NAME=value" added to the environment), closes
// its stdin and waits at most timeout_ms for it to end.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       int timeout_ms, const std::vector<std::string>& extra_env = {});

}  // namespace velk::test
