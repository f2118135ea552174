#include "support/test_env.h"

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace velk::test {

bool eventually(const std::function<bool()>& done, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

std::string use_private_namespace() {
    std::random_device entropy;
    char name[64];
    // The pid separates processes running at the same time, the random part those that get the
    // same pid later.
    std::snprintf(name, sizeof name, "t%ld-%08x", static_cast<long>(getpid()), entropy());
    setenv("VELKCOM_NAMESPACE", name, 1);
    return name;
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so the pattern must be writable. A relative TMPDIR is
    // passed over in favour of /tmp.
    std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/velk-test-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    if (!made) {
        std::fprintf(stderr, "cannot make a directory like %s\n", pattern.c_str());
        std::abort();
    }
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, which would end the
    // process if it left a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    std::ofstream out(full, std::ios::binary);
    out << content;
    return full;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<int> descriptors_of(const std::string& path) {
    std::vector<int> out;
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64];
        char target[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        const std::string name = target;
        if (name == path || name == path + " (deleted)") out.push_back(fd);
    }
    return out;
}

PrivateTmpfs::PrivateTmpfs(const std::string& where, const std::string& options) : where_(where) {
    if (geteuid() != 0) {
        why_not_ = "needs root to mount a tmpfs of its own";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        why_not_ = "no mount namespace of its own can be had here";
        return;
    }
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_not_ = "tmpfs cannot be mounted here";
        return;
    }
    mounted_ = true;
}

PrivateTmpfs::~PrivateTmpfs() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
}

std::string executable_dir() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = 0;
    return std::filesystem::path(buffer).parent_path().string();
}

SharedProgramCopy::SharedProgramCopy(const std::string& program) {
    namespace fs = std::filesystem;
    // Under /tmp, not TMPDIR: a private TMPDIR is as closed to the other user as the build.
    char pattern[] = "/tmp/velk-shared-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) {
        std::fprintf(stderr, "cannot make a directory like %s\n", pattern);
        std::abort();
    }
    dir_ = made;
    // mkdtemp gives access to the owner alone; this opens the directory to 0755, so that others
    // can enter and read but not write.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // For /b/tests/helper the copy is named helper, and the library is taken from /b/src.
    program_ = dir_ + "/" + fs::path(program).filename().string();
    // The library sits in src/ of the build tree, beside tests/ and tools/.
    const fs::path library =
        fs::path(program).parent_path().parent_path() / "src" / "libvelkcom.so.1";
    std::error_code ignored;
    fs::copy_file(program, program_, ignored);
    fs::copy_file(library, dir_ + "/libvelkcom.so.1", ignored);
}

SharedProgramCopy::~SharedProgramCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

}  // namespace velk::test
