#include "support/test_env.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace velk::test {

std::string use_private_namespace() {
    std::random_device entropy;
    char name[64];
    std::snprintf(name, sizeof name, "t%ld-%08x", static_cast<long>(getpid()), entropy());
    setenv("VELKCOM_NAMESPACE", name, 1);
    return name;
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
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
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name, const std::string& content) const {
    std::string full = path_ + "/" + name;
    std::ofstream out(full, std::ios::binary);
    out << content;
    return full;
}

std::string executable_dir() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = 0;
    return std::filesystem::path(buffer).parent_path().string();
}

}  // namespace velk::test
