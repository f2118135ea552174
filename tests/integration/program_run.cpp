/*
 * Spawns a program with stdin on /dev/null and with stdout and stderr on two pipes, then collects
 * both pipes into strings with poll. One deadline, counted from just before the spawn, covers both
 * phases: reading until the pipes close, then waiting for the process to be reaped. A child that
 * is still there past the deadline gets SIGKILL and is reported as -1.
 */
#include "integration/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/child_process.h"

namespace velk::test {

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       int timeout_ms, const std::vector<std::string>& extra_env) {
    using Clock = std::chrono::steady_clock;
    ProgramRun run;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    auto start = Clock::now();
    pid_t pid = spawn_program(program, args, extra_env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write ends, or the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        run.err = "cannot start " + program;
        return run;
    }

    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_pipes = 2;
    bool killed = false;
    while (open_pipes > 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again.
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is handled by reading too: read returns what is left in the pipe, then 0,
            // which closes that side.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores entries with a negative fd, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) close(p.fd);
    // A program may close its output and go on running; it still gets only its time.
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (!killed && Clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        usleep(1000);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (killed) {
        run.exit_code = -1;
    } else if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else {
        // Ended by a signal: SIGSEGV, 11, gives 139.
        run.exit_code = 128 + WTERMSIG(status);
    }
    return run;
}

}  // namespace velk::test
