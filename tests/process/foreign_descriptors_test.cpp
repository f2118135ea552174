// A program that closes every descriptor it did not open once the library is loaded and running
// (a daemon's close-all at start-up), then opens files of its own that get the numbers the
// library had. The library must never write into them, read from them or close them, and must
// work again once the application opens a channel anew.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/sim_link.h"
#include "support/test_env.h"
#include "velkcom.h"

using namespace velk::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Numbers left free after the close-all, for the simulator's pipes and the library's new
// descriptors; every other number up to the limit is the application's log file.
constexpr int kFreeFrom = 100;
constexpr int kFreeTo = 200;

// The simulator as a process of its own, so that the close-all does not take its pty away.
class SimProcess {
public:
    explicit SimProcess(const TempDir& dir) : out_(dir.path() + "/sim.out") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_ = spawn_program(VELK_SIM_PATH, {"--axes", "0"}, {}, &actions);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SimProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // The device the simulator serves, once it has said.
    std::string path() const {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            std::ifstream in(out_);
            std::string line;
            if (std::getline(in, line) && !line.empty() && in.good()) return line;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return {};
    }

private:
    std::string out_;
    pid_t pid_ = -1;
};

struct Log {
    std::vector<int> numbers;  // every number that names the log
    struct stat file = {};
};

int descriptor_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1024) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 1024 ? 1024 : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<int>(limit.rlim_cur);
}

// Closes every descriptor above stderr, then puts the log at every number but the free ones.
Log close_all_and_open_log(const std::string& path) {
    const int limit = descriptor_limit();
    for (int fd = 3; fd < limit; ++fd) close(fd);
    Log log;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return log;
    fstat(fd, &log.file);
    for (int number = 3; number < limit; ++number) {
        if (number >= kFreeFrom && number < kFreeTo) continue;
        if (number == fd || dup3(fd, number, O_CLOEXEC) == number) log.numbers.push_back(number);
    }
    if (fd >= kFreeFrom && fd < kFreeTo) close(fd);
    return log;
}

bool names_the_log(int number, const Log& log) {
    struct stat now;
    return fstat(number, &now) == 0 && now.st_dev == log.file.st_dev &&
           now.st_ino == log.file.st_ino;
}

}  // namespace

TEST(DescriptorsClosedUnderTheLibrary, NeverMakeItWriteReadOrCloseTheFilesThatGetTheirNumbers) {
    TempDir dir;
    SimProcess sim(dir);
    const std::string port = sim.path();
    ASSERT_FALSE(port.empty()) << "the simulator did not start";
    const std::string log_path = dir.path() + "/application.log";

    std::vector<int32_t> list = axis_list({0});
    const LinkSettings settings = LinkSettings().reset(1);
    ASSERT_EQ(bring_up(port, list, settings), 1);
    ASSERT_EQ(query_status(0), 1);

    const Log log = close_all_and_open_log(log_path);
    ASSERT_GT(log.numbers.size(), 500u);

    // The link as it was: its port, names and stop signal are all gone or somebody else's.
    auto until = Clock::now() + milliseconds(1500);
    while (Clock::now() < until) (void)query_status(0);
    (void)get_velk_state();

    // A channel opened anew works as before.
    EXPECT_EQ(close_velk(), 1);
    EXPECT_EQ(reopen_velk(), 1);
    ASSERT_EQ(bring_up(port, list, settings), 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(query_status(0), 1) << "command " << i;
    EXPECT_EQ(close_velk(), 1);
    EXPECT_EQ(reopen_velk(), 1);

    struct stat written;
    ASSERT_EQ(stat(log_path.c_str(), &written), 0);
    EXPECT_EQ(written.st_size, 0) << "the library wrote into the application's file";
    size_t lost = 0;
    for (int number : log.numbers) {
        if (!names_the_log(number, log)) ++lost;
    }
    EXPECT_EQ(lost, 0u) << "the library closed or replaced descriptors of the application";
    for (int number : log.numbers) close(number);
}
