// A program started with its standard output on a pipe, for the benchmarks that read what the
// simulator, velkctl or a worker prints.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velk::bench {

struct Child {
    pid_t pid = -1;
    int out_fd = -1;  // the read end of its standard output
};

// Starts argv[0] with argv, in `env` (nullptr: this process's environment). On failure returns
// false and says why.
bool start_with_output(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                       Child& child, std::string* why);

}  // namespace velk::bench
