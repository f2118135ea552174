// The profile file on POSIX: the bare file name in VELKCOM_CONFIG_DIR, else in /etc, streamed
// once through a fixed buffer into one scanner per key.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/lock.h"
#include "platform/posix/idioms.h"
#include "platform/posix/system_calls.h"
#include "platform/profile.h"
#include "platform/trace_sink.h"

namespace velk::platform {

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kChunkSize = 4096;
constexpr size_t kNoteSize = kPathSize + 96;

// Why the latest read gave nothing, for whoever asks later.
struct ConfigNote {
    Lock lock;
    char text[kNoteSize] = {};
};

ConfigNote g_note;

// Keeps why the file gave nothing, for whoever asks later; "" when it was read.
void set_note(const char* what, const char* path, int error) {
    char text[kNoteSize];
    if (what == nullptr) {
        text[0] = '\0';
    } else if (error != 0) {
        char reason[128];
        snprintf(text, sizeof text, "%s: %s (%s); defaults used", path, what,
                 error_text(error, reason, sizeof reason));
    } else {
        snprintf(text, sizeof text, "%s: %s; defaults used", path, what);
    }
    LockGuard guard(g_note.lock);
    memcpy(g_note.text, text, sizeof g_note.text);
}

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

// Feeds every scanner with the same pieces; true once all of them know their value.
bool feed_all(ProfileScanner* const* scanners, size_t count, const char* data, size_t size) {
    bool all_done = true;
    for (size_t i = 0; i < count; ++i) {
        if (!scanners[i]->feed(data, size)) all_done = false;
    }
    return all_done;
}

// Streams the file into the scanners, in one pass. Only a regular file of at most
// kMaxProfileFileSize bytes is read; anything else, and a file that grows past the bound while
// it is read, counts as empty: false tells the caller to forget what the scanners saw.
bool scan_file(const char* path, ProfileScanner* const* scanners, size_t count) {
    // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are read, so a device
    // such as /dev/zero can never keep the caller reading forever.
    const SystemCalls& calls = system_calls();
    int fd = retry_on_eintr(
        [&] { return calls.open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0); });
    if (fd < 0) {
        set_note("cannot be opened", path, errno);
        return false;
    }
    bool read_whole = false;
    struct stat info;
    if (calls.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        set_note("is no regular file", path, 0);
    } else if (static_cast<uint64_t>(info.st_size) > kMaxProfileFileSize) {
        set_note("is larger than 1 MiB", path, 0);
    } else {
        char chunk[kChunkSize];
        uint64_t total = 0;
        read_whole = true;
        for (;;) {
            const ssize_t n = retry_on_eintr([&] { return calls.read(fd, chunk, sizeof chunk); });
            if (n < 0) {
                set_note("read failed", path, errno);
                read_whole = false;
                break;
            }
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
            if (total > kMaxProfileFileSize) {
                set_note("is larger than 1 MiB", path, 0);
                read_whole = false;
                break;
            }
            if (feed_all(scanners, count, chunk, static_cast<size_t>(n))) break;
        }
        if (read_whole) set_note(nullptr, path, 0);
    }
    calls.close(fd);
    return read_whole;
}

}  // namespace

void profile_strings(const char* section, ProfileKey* keys, size_t count, const char* file_name) {
    if (keys == nullptr) return;
    if (count > kMaxProfileKeys) {
        for (size_t i = kMaxProfileKeys; i < count; ++i) {
            ProfileScanner fallback(section, keys[i].key, keys[i].out, keys[i].out_size);
            keys[i].copied = fallback.finish(keys[i].default_value);
            keys[i].found = false;
        }
        count = kMaxProfileKeys;
    }
    // Scanners live in fixed storage: the library allocates nothing.
    alignas(ProfileScanner) unsigned char storage[kMaxProfileKeys][sizeof(ProfileScanner)];
    ProfileScanner* scanners[kMaxProfileKeys] = {};
    for (size_t i = 0; i < count; ++i) {
        void* place = storage[i];
        scanners[i] =
            new (place) ProfileScanner(section, keys[i].key, keys[i].out, keys[i].out_size);
    }
    char path[kPathSize];
    bool read_whole = false;
    if (make_path(file_name, path)) {
        read_whole = scan_file(path, scanners, count);
    } else {
        set_note("is no usable file name", file_name ? file_name : "(none)", 0);
    }
    for (size_t i = 0; i < count; ++i) {
        if (!read_whole) {
            // What was fed before a refusal must not count: start afresh with no text.
            void* place = storage[i];
            scanners[i] =
                new (place) ProfileScanner(section, keys[i].key, keys[i].out, keys[i].out_size);
        }
        keys[i].copied = scanners[i]->finish(keys[i].default_value);
        keys[i].found = scanners[i]->found();
    }
}

// out is written through the key record (readability-non-const-parameter cannot see that).
size_t profile_string(const char* section, const char* key, const char* default_value,
                      char* out,  // NOLINT(readability-non-const-parameter)
                      size_t out_size, const char* file_name) {
    ProfileKey one = {key, default_value, out, out_size, 0, false};
    profile_strings(section, &one, 1, file_name);
    return one.copied;
}

size_t last_config_note(char* out, size_t out_size) {
    return copy_guarded_text(g_note.lock, g_note.text, sizeof g_note.text, out, out_size);
}

}  // namespace velk::platform
