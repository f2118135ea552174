/*
 * Launches a child process, takes the first line of its stdout as the device path, and ends it
 * again. start() calls stop() first, so one object holds one child at a time, and calls it again
 * on failure, so pid, descriptor and path are reset together.
 */
#include "sim_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_output.h"
#include "clock.h"

namespace velk::bench {

bool SimProcess::start(const std::string& command, const std::vector<std::string>& args,
                       std::string* why) {
    stop();
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child;
    if (!start_with_output(argv, nullptr, child, why)) return false;
    pid_ = child.pid;
    out_fd_ = child.out_fd;

    // The first line on its stdout is the device to open.
    std::string text;
    const int64_t deadline = now_ns() + 5000000000LL;
    while (text.find('\n') == std::string::npos) {
        const int64_t left_ms = (deadline - now_ns()) / 1000000;
        if (left_ms <= 0) break;
        // Polling with the time left keeps read() from blocking past the 5 s deadline; a timeout
        // or an interrupted poll goes back to the deadline check.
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
        // WNOHANG allows a check every 2 ms; after 3 s SIGKILL follows, and the blocking waitpid
        // reaps the child.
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
