/*
 * Spawns a program with its standard output on a pipe and hands the caller the pid and the read
 * end, which are then the caller's to reap and close.
 */
#include "child_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velk::bench {

namespace {

// The pointers borrow from `texts`, which must outlive the result unchanged; the null ends the
// array for posix_spawn.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool start_with_output(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                       Child& child, std::string* why) {
    int fds[2];
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        if (why) *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = env ? pointers(*env) : std::vector<char*>();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                               env ? envp.data() : environ);
    // The parent's write end is closed next: while it stayed open, a reader would never see end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) {
        ::close(fds[0]);
        if (why) *why = argv[0] + ": " + std::strerror(rc);
        return false;
    }
    child.pid = pid;
    child.out_fd = fds[0];
    return true;
}

}  // namespace velk::bench
