/*
 * Starts other programs and holds line-by-line conversations with them over pipes. The constructor
 * joins the child's standard input and output to two pipes and launches it through spawn_program;
 * ask then writes one line and waits for one line back, keeping surplus bytes in pending_ for the
 * next read. A positive pid_ means a child still to be reaped, so kill_now and wait_exit set it to
 * -1 once they have collected it, and the destructor kills whatever is left.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace velk::test {

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env,
                    const posix_spawn_file_actions_t* actions) {
    // The pointer arrays borrow from these strings, so both stores are filled completely before
    // any pointer is taken; later growth could move the text.
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An extra entry replaces the variable of the same name, so that the child sees it.
    auto named_in_extra = [&extra_env](const char* entry) {
        for (const std::string& extra : extra_env) {
            size_t name_end = extra.find('=');
            // The compared length includes the equals sign, so an extra "AB=1" replaces "AB=0" but
            // leaves "ABC=0" alone. An extra without an equals sign replaces nothing.
            if (name_end != std::string::npos &&
                std::strncmp(entry, extra.c_str(), name_end + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        if (!named_in_extra(*e)) env_store.emplace_back(*e);
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return pid;
}

std::vector<std::string> stderr_to_file(const std::string& program, const std::string& err) {
    // Arguments for a shell: program becomes $0 and err $1, so spaces or quotes in either need no
    // escaping. Because of exec, the program takes over the shell's pid, and signals and waits
    // reach it directly.
    return {"-c", "exec \"$0\" 2>\"$1\"", program, err};
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env) {
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the copies made by dup2 onto 0 and 1
    // lose that flag and survive.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    pid_ = spawn_program(program, args, extra_env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends, or its own copy of the write end would keep read_line
    // from ever seeing end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) kill_now();
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
}

bool ChildProcess::send(const std::string& line) {
    std::string data = line + "\n";
    return write(to_child_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

std::string ChildProcess::read_line(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // Timeout, end of file and a read error all give an empty string, just as a blank line
        // does. An unfinished line stays in pending_.
        if (left <= 0) return {};
        struct pollfd p = {from_child_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[256];
        ssize_t n = read(from_child_, buffer, sizeof buffer);
        if (n <= 0) return {};
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string ChildProcess::ask(const std::string& command, int timeout_ms) {
    if (!send(command)) return {};
    return read_line(timeout_ms);
}

void ChildProcess::kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

int ChildProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9,
            // gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill_now();
            return -1;
        }
        usleep(1000);
    }
}

}  // namespace velk::test
