#include "platform/posix/descriptor_posix.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/posix/system_calls.h"

namespace velk::platform {

namespace {

// Programs and the descriptors they open count up from 0; a close-all loop of a daemon commonly
// stops at 256 or at FD_SETSIZE. Above the half of the limit, up to this, is out of their way.
constexpr rlim_t kHighest = 4096;
constexpr rlim_t kLowestHigh = 256;

}  // namespace

int keep_high(int fd) {
    if (fd < 0) return fd;
    struct rlimit limit;
    if (system_calls().getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
    rlim_t top =
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kHighest ? kHighest : limit.rlim_cur;
    rlim_t floor = top / 2;
    if (floor < kLowestHigh || static_cast<rlim_t>(fd) >= floor) return fd;
    int high = system_calls().dup_above(fd, static_cast<int>(floor));
    if (high < 0) return fd;
    system_calls().close(fd);
    return high;
}

bool identity_of(int fd, FileIdentity* out) {
    struct stat st;
    if (fd < 0 || system_calls().fstat(fd, &st) != 0) return false;
    *out = FileIdentity{st.st_dev, st.st_ino, st.st_rdev};
    return true;
}

bool still_ours(int fd, const FileIdentity& identity) {
    FileIdentity now;
    return identity_of(fd, &now) && now.dev == identity.dev && now.ino == identity.ino &&
           now.rdev == identity.rdev;
}

void close_if_ours(int fd, const FileIdentity& identity) {
    if (still_ours(fd, identity)) system_calls().close(fd);
}

}  // namespace velk::platform
