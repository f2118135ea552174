// Makes one kind of the platform layer's system calls fail, with an error number of the test's
// choice, by putting a table of its own in place of the system's: for the length of a scope,
// for a few calls or for all, optionally only for one path or one descriptor.
#pragma once

#include <cerrno>

namespace velk::test {

enum class SysCall {
    open,
    openat,
    mkdirat,
    lock_file,
    flock,
    pipe2,
    pthread_create,
    read,
    write,
    poll,
    tcflush,
    isatty,
    dup_above,
};

struct SysFault {
    SysCall call;
    int error;
    // open, openat, mkdirat: only a path whose last part begins with this.
    const char* name_prefix = nullptr;
    // read, write: only this descriptor.
    int fd = -1;
    // How many calls fail; -1: every one until the fault is lifted.
    int times = -1;
};

class FailingSystemCall {
public:
    explicit FailingSystemCall(const SysFault& fault);
    ~FailingSystemCall();  // lifts the fault
    FailingSystemCall(const FailingSystemCall&) = delete;
    FailingSystemCall& operator=(const FailingSystemCall&) = delete;

    void lift();
    // Calls that were made to fail so far.
    int failures() const;
};

}  // namespace velk::test
