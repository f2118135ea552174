// A helper program run as a child process, talked to line by line over its stdin and stdout.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace velk::test {

// Starts program with args and this process's environment plus extra_env ("NAME=value"),
// with the given file actions. The child's pid, or -1 when it could not be started.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env,
                    const posix_spawn_file_actions_t* actions);

// The arguments with which /bin/sh runs `program` with its stderr going to the file `err`:
// ChildProcess("/bin/sh", stderr_to_file(program, err), env).
std::vector<std::string> stderr_to_file(const std::string& program, const std::string& err);

class ChildProcess {
public:
    // Starts program with args; extra_env entries ("NAME=value") are added to the environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& args = {},
                 const std::vector<std::string>& extra_env = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool send(const std::string& line);
    // The next line the child prints; empty on time-out or end of output.
    std::string read_line(int timeout_ms = 5000);
    // Sends `command` and returns the answer line.
    std::string ask(const std::string& command, int timeout_ms = 5000);
    void kill_now();  // SIGKILL and reap
    // Waits for the child to end; its exit status, or -1 on time-out (then it is killed).
    int wait_exit(int timeout_ms = 5000);

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
};

}  // namespace velk::test
