#include "platform/lock_directory.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velk::platform {

namespace {

constexpr size_t kMaxNamespace = 64;

bool plain_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// A namespace is any text; it becomes a directory name by escaping every character that is not
// plainly safe as "_XX", so that no value can climb out of the base or name another namespace.
bool namespace_directory_name(const char* ns, char* out, size_t out_size) {
    static const char hex[] = "0123456789ABCDEF";
    size_t used = 0;
    size_t length = strnlen(ns, kMaxNamespace + 1);
    if (length == 0 || length > kMaxNamespace) return false;
    const char* prefix = "ns-";
    for (const char* p = prefix; *p; ++p) out[used++] = *p;
    for (size_t i = 0; i < length; ++i) {
        char c = ns[i];
        if (plain_char(c)) {
            if (used + 1 >= out_size) return false;
            out[used++] = c;
        } else {
            if (used + 3 >= out_size) return false;
            unsigned char byte = static_cast<unsigned char>(c);
            out[used++] = '_';
            out[used++] = hex[byte >> 4];
            out[used++] = hex[byte & 15];
        }
    }
    out[used] = 0;
    return true;
}

// The directory must be ours and closed to others; anything else could let another user see,
// take or block our names.
bool private_directory(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

int open_private_subdirectory(int parent, const char* name) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!private_directory(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

int open_base_directory() {
    const char* configured = getenv("VELKCOM_RUNTIME_DIR");
    if (configured && *configured) {
        if (configured[0] != '/') return -1;
        if (mkdir(configured, 0700) != 0 && errno != EEXIST) return -1;
        int fd = open(configured, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && !private_directory(fd)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0) return -1;
    char name[48];
    snprintf(name, sizeof name, "velkcom-%lu", static_cast<unsigned long>(geteuid()));
    int fd = open_private_subdirectory(tmp, name);
    close(tmp);
    return fd;
}

}  // namespace

bool valid_object_name(const char* name) {
    if (!name) return false;
    size_t length = strnlen(name, 64);
    if (length == 0 || length > 63) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        if (!plain_char(name[i]) && name[i] != '_') return false;
    }
    return true;
}

int open_lock_directory() {
    int base = open_base_directory();
    if (base < 0) return -1;
    const char* ns = getenv("VELKCOM_NAMESPACE");
    if (!ns || !*ns) return base;
    char name[8 + 3 * kMaxNamespace];
    int fd = -1;
    if (namespace_directory_name(ns, name, sizeof name)) fd = open_private_subdirectory(base, name);
    close(base);
    return fd;
}

}  // namespace velk::platform
