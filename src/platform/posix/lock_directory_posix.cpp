#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/lock.h"
#include "platform/lock_directory.h"
#include "platform/posix/idioms.h"
#include "platform/posix/system_calls.h"
#include "platform/trace_sink.h"

namespace velk::platform {

namespace {

// The kernel's directory entry, as getdents64 returns it.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

constexpr size_t kMaxNamespace = 64;
constexpr size_t kPathSize = 4096;
constexpr size_t kProblemSize = kPathSize + 128;

// Why the latest open failed, kept for lock_directory_problem, and the path of the latest that
// succeeded, for a name file that cannot be made in it.
struct DirectoryProblem {
    Lock lock;
    char text[kProblemSize] = {};
    char opened[kPathSize] = {};
};

DirectoryProblem g_problem;

const char kOwnedByOther[] = "is owned by another user";
// What to do about a directory that is not safe, and about one whose file system is full.
const char kOwnDirectoryHint[] =
    "set VELKCOM_RUNTIME_DIR to a directory of your own with mode 0700";
const char kFullHint[] =
    "make room there, or set VELKCOM_RUNTIME_DIR to a directory on another file system";

// Why a directory cannot be used: what is wrong, the system's error when there is one, and
// what the user can do about it.
struct Refusal {
    const char* what = nullptr;
    int error = 0;
    unsigned long owner = 0;  // for "owned by another user"
    unsigned mode = 0;        // for "open to other users"
    const char* hint = kOwnDirectoryHint;
    size_t namespace_length = 0;  // for a namespace too long: no path is to blame
};

// A file system that refused a new entry with ENOSPC lacks either inodes or blocks; the user
// needs to know which. Each reason is said as what a directory that cannot be created has, and
// as what the directory that cannot take a name's file has. nullptr when the error is another.
struct FullReason {
    const char* creating;  // "cannot be created: ..."
    const char* reason;
};
const FullReason kFullReasons[] = {
    {"cannot be created: its file system has no free inodes", "its file system has no free inodes"},
    {"cannot be created: its file system has no space left", "its file system has no space left"},
    {"cannot be created: the user's quota on its file system is used up",
     "the user's quota on its file system is used up"},
};

const FullReason* full_file_system(int dir, int error) {
    if (error == EDQUOT) return &kFullReasons[2];
    if (error != ENOSPC) return nullptr;
    struct statvfs st;
    const bool no_inodes = system_calls().fstatvfs(dir, &st) == 0 && st.f_favail == 0;
    return &kFullReasons[no_inodes ? 0 : 1];
}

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

void append_path(char (&path)[kPathSize], const char* name) {
    size_t used = strnlen(path, kPathSize);
    snprintf(path + used, kPathSize - used, "%s%s", used > 0 && path[used - 1] != '/' ? "/" : "",
             name);
}

// The directory must be ours and closed to others; anything else could let another user see,
// take or block our names. One of our own that is merely too open is closed when fix is set:
// through the descriptor, so that nothing swapped in under the name can be changed instead.
bool private_directory(int fd, bool fix, Refusal* why) {
    struct stat st;
    if (system_calls().fstat(fd, &st) != 0) {
        *why = {"cannot be examined", errno};
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = {"is not a directory"};
        return false;
    }
    if (st.st_uid != system_calls().geteuid()) {
        why->what = kOwnedByOther;
        why->owner = static_cast<unsigned long>(st.st_uid);
        return false;
    }
    if ((st.st_mode & 077) == 0) return true;
    if (fix && system_calls().fchmod(fd, 0700) == 0) return true;
    why->what = fix ? "is open to other users and cannot be closed" : "is open to other users";
    why->error = fix ? errno : 0;
    why->mode = static_cast<unsigned>(st.st_mode & 07777);
    return false;
}

// Tells what stands at name when it could not be opened as a directory.
void describe_failed_open(int parent, const char* name, int error, Refusal* why) {
    struct stat st;
    if (system_calls().fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            *why = {"is a symbolic link"};
            return;
        }
        if (S_ISFIFO(st.st_mode)) {
            *why = {"is a FIFO, not a directory"};
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = {"is not a directory"};
            return;
        }
        if (st.st_uid != system_calls().geteuid()) {
            why->what = kOwnedByOther;
            why->owner = static_cast<unsigned long>(st.st_uid);
            return;
        }
    }
    *why = {"cannot be opened", error};
}

// Opens parent/name as a private directory, creating it when asked. Never follows a symbolic
// link and never blocks on a FIFO found in its place.
// Another process may remove the directory between making and opening it (it was empty: its
// last user left); it is made again.
int open_directory_at(int parent, const char* name, bool fix, bool create, Refusal* why) {
    const SystemCalls& calls = system_calls();
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        if (create && calls.mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            const FullReason* full = full_file_system(parent, error);
            *why = full != nullptr ? Refusal{full->creating, 0, 0, 0, kFullHint}
                                   : Refusal{"cannot be created", error};
            return -1;
        }
        fd = calls.openat(parent, name,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd < 0 && (!create || errno != ENOENT)) break;
    }
    if (fd < 0) {
        describe_failed_open(parent, name, errno, why);
        return -1;
    }
    if (!private_directory(fd, fix, why)) {
        calls.close(fd);
        return -1;
    }
    return fd;
}

// $XDG_RUNTIME_DIR is only used when it is the user's own and closed to others; otherwise it
// is passed over, not refused: the next place in the order is tried.
int open_safe_xdg_directory(char (&path)[kPathSize]) {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg == nullptr || xdg[0] != '/' || strlen(xdg) + 16 > kPathSize) return -1;
    const SystemCalls& calls = system_calls();
    int fd = calls.open(xdg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st;
    if (calls.fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != calls.geteuid() ||
        (st.st_mode & 077) != 0) {
        calls.close(fd);
        return -1;
    }
    snprintf(path, kPathSize, "%s", xdg);
    return fd;
}

int open_base_directory(bool create, char (&path)[kPathSize], Refusal* why) {
    const char* configured = getenv("VELKCOM_RUNTIME_DIR");
    if (configured && *configured) {
        snprintf(path, kPathSize, "%s", configured);
        if (configured[0] != '/') {
            *why = {"is not an absolute path (VELKCOM_RUNTIME_DIR)"};
            return -1;
        }
        // A directory the user named is checked but never changed.
        return open_directory_at(AT_FDCWD, configured, false, create, why);
    }
    int parent = open_safe_xdg_directory(path);
    const char* name = "velkcom";
    char own_name[48];
    if (parent < 0) {
        snprintf(path, kPathSize, "/tmp");
        parent = system_calls().open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (parent < 0) {
            *why = {"cannot be opened", errno};
            return -1;
        }
        snprintf(own_name, sizeof own_name, "velkcom-%lu",
                 static_cast<unsigned long>(system_calls().geteuid()));
        name = own_name;
    }
    append_path(path, name);
    int fd = open_directory_at(parent, name, true, create, why);
    system_calls().close(parent);
    return fd;
}

// The base, then the namespace's subdirectory when VELKCOM_NAMESPACE is set. path ends up
// naming the directory that was opened, or the one that was refused.
int open_directory(bool create, char (&path)[kPathSize], Refusal* why) {
    int base = open_base_directory(create, path, why);
    if (base < 0) return -1;
    const char* ns = getenv("VELKCOM_NAMESPACE");
    if (!ns || !*ns) return base;
    char name[8 + 3 * kMaxNamespace];
    int fd = -1;
    if (namespace_directory_name(ns, name, sizeof name)) {
        append_path(path, name);
        fd = open_directory_at(base, name, true, create, why);
    } else {
        *why = {"is longer than the 64 characters allowed", 0, 0, 0, nullptr, strlen(ns)};
    }
    system_calls().close(base);
    return fd;
}

void keep_text(const char* text) {
    LockGuard guard(g_problem.lock);
    snprintf(g_problem.text, sizeof g_problem.text, "%s", text);
}

void keep_problem(const char* path, const Refusal& why) {
    char text[kProblemSize];
    int n = 0;
    if (why.namespace_length != 0) {
        n = snprintf(text, sizeof text, "VELKCOM_NAMESPACE (%zu characters) %s",
                     why.namespace_length, why.what);
    } else if (why.what == kOwnedByOther) {
        n = snprintf(text, sizeof text, "%s %s (uid %lu)", path, why.what, why.owner);
    } else if (why.mode != 0 && why.error == 0) {
        n = snprintf(text, sizeof text, "%s %s (mode %04o)", path, why.what, why.mode);
    } else if (why.error != 0) {
        char reason[128];
        n = snprintf(text, sizeof text, "%s %s (%s)", path, why.what,
                     error_text(why.error, reason, sizeof reason));
    } else {
        n = snprintf(text, sizeof text, "%s %s", path, why.what);
    }
    if (why.hint != nullptr && n > 0 && static_cast<size_t>(n) < sizeof text) {
        snprintf(text + n, sizeof text - static_cast<size_t>(n), "; %s", why.hint);
    }
    keep_text(text);
}

void clear_problem() {
    LockGuard guard(g_problem.lock);
    g_problem.text[0] = 0;
}

// Unlinks dir/name if it is a file that nobody holds. The write lock proves that nobody does,
// and only the file that is locked is unlinked: the name must still lead to it.
void unlink_if_free(int dir, const char* name) {
    const SystemCalls& calls = system_calls();
    int fd = calls.openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return;
    struct stat held;
    struct stat named;
    if (set_lock(fd, F_WRLCK) && calls.fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_nlink > 0 && calls.fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
        calls.unlinkat(dir, name, 0);
    }
    calls.close(fd);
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
    char path[kPathSize] = "";
    Refusal why;
    int fd = open_directory(true, path, &why);
    if (fd < 0) {
        keep_problem(path, why);
    } else {
        clear_problem();
        LockGuard guard(g_problem.lock);
        memcpy(g_problem.opened, path, sizeof g_problem.opened);
    }
    return fd;
}

void keep_name_file_problem(int dir, int error) {
    char path[kPathSize];
    {
        LockGuard guard(g_problem.lock);
        memcpy(path, g_problem.opened, sizeof path);
    }
    char text[kProblemSize];
    const FullReason* full = full_file_system(dir, error);
    if (full != nullptr) {
        snprintf(text, sizeof text, "%s cannot hold a channel's lock file: %s; %s", path,
                 full->reason, kFullHint);
    } else {
        char reason[128];
        snprintf(text, sizeof text, "%s cannot hold a channel's lock file (%s)", path,
                 error_text(error, reason, sizeof reason));
    }
    keep_text(text);
}

size_t lock_directory_problem(char* out, size_t out_size) {
    return copy_guarded_text(g_problem.lock, g_problem.text, sizeof g_problem.text, out, out_size);
}

void remove_unused_name(const char* name) {
    if (!valid_object_name(name)) return;
    char path[kPathSize] = "";
    Refusal why;
    int dir = open_directory(false, path, &why);
    if (dir < 0) return;
    unlink_if_free(dir, name);
    // What processes that were killed left beside it goes too, so that the last user of a
    // namespace leaves nothing. Entries are read with a fixed buffer: no allocation.
    alignas(8) char entries[4096];
    for (;;) {
        long n = system_calls().getdents64(dir, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_type == DT_REG && valid_object_name(entry->d_name)) {
                unlink_if_free(dir, entry->d_name);
            }
        }
    }
    system_calls().close(dir);
    // The namespace's directory goes once it is empty; a claimer that still has it open finds
    // it gone when it creates its file and starts again.
    const char* ns = getenv("VELKCOM_NAMESPACE");
    char ns_name[8 + 3 * kMaxNamespace];
    if (!ns || !*ns || !namespace_directory_name(ns, ns_name, sizeof ns_name)) return;
    char base_path[kPathSize] = "";
    int base = open_base_directory(false, base_path, &why);
    if (base < 0) return;
    system_calls().unlinkat(base, ns_name, AT_REMOVEDIR);
    system_calls().close(base);
}

}  // namespace velk::platform
