// The profile file on POSIX: the bare file name in VELKCOM_CONFIG_DIR, else in /etc, streamed
// through a fixed buffer into the shared scanner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/profile.h"

namespace velk::platform {

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kChunkSize = 4096;

// Only a bare name: anything that could climb out of the directory is refused.
bool bare_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    return std::strchr(name, '/') == nullptr && std::strstr(name, "..") == nullptr;
}

bool make_path(const char* file_name, char (&path)[kPathSize]) {
    if (!bare_name(file_name)) return false;
    const char* dir = std::getenv("VELKCOM_CONFIG_DIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/etc";
    size_t dir_len = std::strlen(dir);
    size_t name_len = std::strlen(file_name);
    if (dir_len + 1 + name_len + 1 > kPathSize) return false;
    std::memcpy(path, dir, dir_len);
    path[dir_len] = '/';
    std::memcpy(path + dir_len + 1, file_name, name_len + 1);
    return true;
}

// Streams the file into the scanner. A read error ends the text where it happened.
void scan_file(const char* path, profile_scanner& scanner) {
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read, so a device
    // such as /dev/zero can never keep the caller reading forever.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char chunk[kChunkSize];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (scanner.feed(chunk, static_cast<size_t>(n))) break;
        }
    }
    close(fd);
}

}  // namespace

size_t profile_string(const char* section, const char* key, const char* default_value, char* out,
                      size_t out_size, const char* file_name) {
    profile_scanner scanner(section, key, out, out_size);
    char path[kPathSize];
    if (make_path(file_name, path)) scan_file(path, scanner);
    return scanner.finish(default_value);
}

}  // namespace velk::platform
