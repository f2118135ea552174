// Small idioms that the POSIX layer repeats: a system call retried when a signal cuts it short,
// a whole-file lock on an open description, and a note copied out from under its mutex.
#pragma once

#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <cstddef>

#include "platform/lock.h"
#include "platform/posix/system_calls.h"

namespace velk::platform {

// Calls call() again while it fails (-1) with EINTR; returns its last result.
template <typename Call>
auto retry_on_eintr(Call call) -> decltype(call()) {
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc == -1 && errno == EINTR);
    return rc;
}

inline int ioctl_retry(int fd, unsigned long request, void* arg) {
    return retry_on_eintr([&] { return system_calls().ioctl(fd, request, arg); });
}

// Takes (F_RDLCK, F_WRLCK) or drops (F_UNLCK) a lock on the whole file without waiting. The lock
// belongs to the open description, so other threads and processes see it, and closing the last
// descriptor of the description drops it.
inline bool set_lock(int fd, short type) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return system_calls().lock_file(fd, F_OFD_SETLK, &fl) == 0;
}

// Copies the text kept in text[0..text_size) into out (at most out_size - 1 characters, ended),
// under the lock that guards it; returns the count copied.
inline size_t copy_guarded_text(Lock& lock, const char* text, size_t text_size, char* out,
                                size_t out_size) {
    if (out == nullptr || out_size == 0) return 0;
    size_t n = 0;
    {
        LockGuard guard(lock);
        n = strnlen(text, text_size);
        if (n > out_size - 1) n = out_size - 1;
        memcpy(out, text, n);
    }
    out[n] = '\0';
    return n;
}

}  // namespace velk::platform
