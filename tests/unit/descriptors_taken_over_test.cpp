// The platform layer when the program closes the library's descriptors and its own files get
// the numbers: the stop signal, a serial port and a named object's presence never write, read
// or close those files, and the stop signal keeps working.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "platform/serial_port.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"
#include "support/test_env.h"

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string target_of(int fd) {
    char link[64];
    char target[512];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The descriptors whose target passes `wanted`.
template <typename Wanted>
std::vector<int> descriptors_where(Wanted wanted) {
    std::vector<int> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != own && wanted(target_of(fd))) out.push_back(fd);
    }
    closedir(dir);
    return out;
}

// The application's file, put at the numbers that were the library's.
class TakenOver {
public:
    TakenOver(const test::TempDir& dir, const std::vector<int>& numbers)
        : path_(dir.path() + "/application.log"), numbers_(numbers) {
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        fstat(fd, &file_);
        for (int number : numbers_) {
            close(number);
            dup3(fd, number, O_CLOEXEC);
        }
        close(fd);
    }
    ~TakenOver() {
        for (int number : numbers_) close(number);
    }
    off_t size() const {
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
    }
    bool all_still_the_file() const {
        for (int number : numbers_) {
            struct stat st;
            if (fstat(number, &st) != 0 || st.st_ino != file_.st_ino || st.st_dev != file_.st_dev) {
                return false;
            }
        }
        return true;
    }

private:
    std::string path_;
    std::vector<int> numbers_;
    struct stat file_ = {};
};

TEST(DescriptorsTakenOver, TheStopSignalMakesItselfAnewAndNeverTouchesTheFile) {
    test::TempDir dir;
    platform::stop_signal_clear();
    const std::string pipe = target_of(platform::stop_signal_fd());
    ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
    std::vector<int> ends = descriptors_where([&](const std::string& t) { return t == pipe; });
    ASSERT_EQ(ends.size(), 2u);
    TakenOver log(dir, ends);

    // A pause is not cut short by the file, which always polls readable.
    auto start = Clock::now();
    platform::sleep_ms(100);
    EXPECT_GE(Clock::now() - start, milliseconds(100));

    // Firing reaches a pause in progress through the new pipe and writes nothing into the file.
    std::thread sleeper([] { platform::sleep_ms(20000); });
    std::this_thread::sleep_for(milliseconds(50));
    start = Clock::now();
    platform::stop_signal_fire();
    sleeper.join();
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    platform::stop_signal_clear();
    platform::stop_signal_close();

    EXPECT_EQ(log.size(), 0) << "the stop signal was written into the application's file";
    EXPECT_TRUE(log.all_still_the_file()) << "the library closed the application's descriptor";
}

TEST(DescriptorsTakenOver, APortNeverWritesIntoTheFileAndClosesWithoutTouchingIt) {
    test::TempDir dir;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const platform::SerialOps& ops = platform::system_serial_ops();
    platform::PortHandle port = platform::kInvalidPort;
    ASSERT_EQ(ops.open(slave.c_str(), &port), platform::OpenResult::opened);
    std::vector<int> fds = descriptors_where([&](const std::string& t) { return t == slave; });
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(ops.verify(port));
    EXPECT_TRUE(ops.still_there(port));
    char nothing[1];
    uint32_t none = 0;
    ASSERT_TRUE(ops.read(port, nothing, 0, &none)) << "ends the exchange the check began";
    {
        TakenOver log(dir, fds);
        // The check that begins an exchange refuses, and so does every call without one.
        EXPECT_FALSE(ops.verify(port));
        EXPECT_TRUE(ops.last_error().gone);
        EXPECT_FALSE(ops.still_there(port));
        uint32_t done = 0;
        EXPECT_FALSE(ops.write(port, "frame", 5, &done));
        uint32_t errors = 0;
        EXPECT_FALSE(ops.clear_errors(port, &errors));
        EXPECT_TRUE(ops.close(port)) << "the slot is given up";
        EXPECT_EQ(log.size(), 0) << "bytes for the port went into the application's file";
        EXPECT_TRUE(log.all_still_the_file());
    }
    // The port itself is free again: its description was closed with the program's close.
    ASSERT_EQ(ops.open(slave.c_str(), &port), platform::OpenResult::opened);
    EXPECT_TRUE(ops.close(port));
    close(master);
}

TEST(DescriptorsTakenOver, ANamedObjectLetsGoWithoutClosingTheFile) {
    test::TempDir dir;
    test::use_private_namespace();
    platform::NamedHandle handle = platform::create_mutex("VELK_taken_over", nullptr);
    ASSERT_NE(handle, platform::kNoHandle);
    std::vector<int> fds = descriptors_where([](const std::string& t) {
        return t.size() > 16 && t.compare(t.size() - 16, 16, "/VELK_taken_over") == 0;
    });
    ASSERT_EQ(fds.size(), 1u);
    TakenOver log(dir, fds);
    EXPECT_TRUE(platform::close_handle(handle));
    EXPECT_TRUE(log.all_still_the_file());
}

}  // namespace
}  // namespace velk
