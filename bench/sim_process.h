// velkcom-sim as a process of its own, for the figures that must see the library alone in this
// process: its heap allocations and its CPU time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velk::bench {

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the command with the arguments and reads the device path it prints.
    bool start(const std::string& command, const std::vector<std::string>& args, std::string* why);
    const std::string& path() const { return path_; }
    // SIGTERM to the child started here, then waits for it.
    void stop();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string path_;
};

}  // namespace velk::bench
