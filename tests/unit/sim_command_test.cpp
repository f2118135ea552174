// velkcom-sim as a person or a script runs it: the device on stdout, serving until SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim_port.h"
#include "support/test_env.h"

// POSIX leaves it to the program to declare this; it is passed on so that the child inherits the
// environment.
extern char** environ;

namespace velk::simtest {
namespace {

// A pid of -1 means nothing was started. The test that gets a Child has to reap the process and
// close out.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
};

Child spawn(std::vector<std::string> args, bool quiet_stderr = true) {
    args.insert(args.begin(), VELKSIM_COMMAND);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until the process has been
    // spawned.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    if (quiet_stderr)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its copy of the write end, or reading would never reach end of
    // file after the child exits.
    close(pipe_fds[1]);
    child.out = fdopen(pipe_fds[0], "r");
    return child;
}

// Returns an empty string for a blank line and at end of file alike; callers that care must ask
// feof.
std::string read_line(FILE* in) {
    char line[512] = {};
    if (!std::fgets(line, sizeof line, in)) return {};
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Death by signal maps to 128 plus its number, so an unhandled SIGTERM gives 143 and cannot pass
// for a clean exit with 0.
int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SimCommand, ServesTheAxesAskedForUntilSigterm) {
    Child child = spawn({"--axes", "1,3-4", "--log"});
    ASSERT_GT(child.pid, 0);
    // Blocks until the device prints its path, so the port is not opened too early.
    std::string path = read_line(child.out);
    ASSERT_FALSE(path.empty());
    {
        RawPort port(path);
        ASSERT_TRUE(port.is_open());
        for (int axis = 0; axis < 6; ++axis) {
            bool present = axis == 1 || axis == 3 || axis == 4;
            // Absent axes must run into the timeout, so theirs is short; present ones get 2000 ms
            // to allow for a slow machine.
            EXPECT_EQ(port.ask(axis, "n0000000000", present ? 2000 : 60).valid, present) << axis;
        }
    }
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid), 0);
    fclose(child.out);
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // the link went with it
}

TEST(SimCommand, FaultOptionActs) {
    Child child = spawn({"--count", "2", "--fault", "error_flag,axis=1,count=1,param=0x55"});
    ASSERT_GT(child.pid, 0);
    std::string path = read_line(child.out);
    {
        RawPort port(path);
        // count=1 spends the fault on this first answer: the next one from axis 1 is clean, and
        // axis 0 is never affected.
        EXPECT_EQ(port.ask(1, "n0000000000").code(), 0x55);
        EXPECT_FALSE(port.ask(1, "n0000000000").error());
        EXPECT_FALSE(port.ask(0, "n0000000000").error());
    }
    kill(child.pid, SIGINT);
    EXPECT_EQ(wait_exit(child.pid), 0);
    fclose(child.out);
}

TEST(SimCommand, AnswersFileAnswersTheRequestsItListsOnceEachInOrder) {
    velk::test::TempDir dir;
    const std::string file = dir.write_file("answers.txt",
                                            "# axis command data\n"
                                            "1 n0000000000 0012345670\n"
                                            "\n"
                                            "1 n0000000000 0076543210  # the second one\n"
                                            "0 R4000000150 000000002A\n");
    Child child = spawn({"--count", "2", "--answers", file});
    ASSERT_GT(child.pid, 0);
    std::string path = read_line(child.out);
    {
        RawPort port(path);
        EXPECT_NE(port.ask(0, "n0000000000").data, "000000002A") << "listed for R4 only";
        EXPECT_NE(port.ask(1, "R4000000150").data, "000000002A") << "listed for axis 0 only";
        EXPECT_EQ(port.ask(0, "R4000000150").data, "000000002A");
        EXPECT_EQ(port.ask(1, "n0000000000").data, "0012345670");
        EXPECT_EQ(port.ask(1, "n0000000000").data, "0076543210");
        EXPECT_NE(port.ask(1, "n0000000000").data, "0076543210") << "each answer once";
    }
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(child.pid), 0);
    fclose(child.out);
}

// Polls (bounded) until the path is gone; a simulator that lost its parent removes its link.
bool vanishes(const std::string& path) {
    return velk::test::eventually([&] { return access(path.c_str(), F_OK) != 0; }, 10000);
}

std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

TEST(SimCommand, WithAParentNamedItEndsOnceThatProcessIsNotItsParent) {
    // The test's own parent is not the simulator's: it ends at its first look.
    Child child = spawn({"--parent", std::to_string(getppid())});
    ASSERT_GT(child.pid, 0);
    std::string path = read_line(child.out);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(wait_exit(child.pid), 0);
    fclose(child.out);
    EXPECT_NE(access(folder_of(path).c_str(), F_OK), 0);
}

TEST(SimCommand, WithAParentNamedItEndsWhenThatParentIsKilled) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // The parent-to-be starts the simulator with its own id, then dies without a word.
        std::string me = std::to_string(getpid());
        std::vector<std::string> args = {VELKSIM_COMMAND, "--parent", me};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        pid_t sim = -1;
        posix_spawn(&sim, argv[0], &actions, nullptr, argv.data(), environ);
        close(pipe_fds[1]);
        pause();  // until the test kills it
        _exit(1);
    }
    close(pipe_fds[1]);
    FILE* out = fdopen(pipe_fds[0], "r");
    std::string path = read_line(out);
    fclose(out);
    kill(middle, SIGKILL);
    EXPECT_EQ(wait_exit(middle), 128 + SIGKILL);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(vanishes(path)) << path;
    EXPECT_TRUE(vanishes(folder_of(path))) << path;
}

TEST(SimCommand, HelpAndBadOptions) {
    Child help = spawn({"--help"});
    ASSERT_GT(help.pid, 0);
    std::string text;
    for (std::string line = read_line(help.out); !line.empty() || !feof(help.out);
         line = read_line(help.out))
        text += line + "\n";
    EXPECT_EQ(wait_exit(help.pid), 0);
    fclose(help.out);
    for (const char* option :
         {"--axes", "--count", "--pacing", "--fault", "--answers", "--log", "--link", "--parent"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
    for (const velk::sim::FaultInfo& fault : velk::sim::fault_list())
        EXPECT_NE(text.find(std::string(fault.name) + " "), std::string::npos) << fault.name;

    velk::test::TempDir dir;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--bogus"},
          {"--count", "17"},
          {"--fault", "nonsense"},
          {"--axes", "3-1"},
          {"--parent", "0"},
          {"--parent", "me"},
          {"--parent"},
          {"--answers", dir.path() + "/missing"},
          {"--answers", dir.write_file("short.txt", "0 n00 0000000000\n")},
          {"--answers", dir.write_file("axis.txt", "16 n0000000000 0000000000\n")},
          {"--answers", dir.write_file("extra.txt", "0 n0000000000 0000000000 x\n")}}) {
        Child bad = spawn(args);
        ASSERT_GT(bad.pid, 0);
        EXPECT_EQ(read_line(bad.out), "");
        EXPECT_EQ(wait_exit(bad.pid), 2) << args[0];
        fclose(bad.out);
    }
}

}  // namespace
}  // namespace velk::simtest
