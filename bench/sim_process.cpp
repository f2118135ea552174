#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"

extern char** environ;

namespace velk::bench {

bool SimProcess::start(const std::string& command, const std::vector<std::string>& args,
                       std::string* why) {
    stop();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        *why = command + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    out_fd_ = pipe_fds[0];

    // The first line on its stdout is the device to open.
    std::string text;
    const int64_t deadline = now_ns() + 5000000000LL;
    while (text.find('\n') == std::string::npos) {
        const int64_t left_ms = (deadline - now_ns()) / 1000000;
        if (left_ms <= 0) break;
        pollfd wait{out_fd_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left_ms)) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = text.find('\n');
    if (end == std::string::npos || end == 0) {
        *why = command + " printed no device path";
        stop();
        return false;
    }
    path_ = text.substr(0, end);
    return true;
}

void SimProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const int64_t deadline = now_ns() + 3000000000LL;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (now_ns() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            sleep_us(2000);
        }
    }
    pid_ = -1;
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    path_.clear();
}

}  // namespace velk::bench
