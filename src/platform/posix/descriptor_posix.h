// The library's own descriptors on POSIX. A program may close descriptors it did not open (a
// daemon's close-all at start-up), and the number may then be handed to one of its own files.
// So the library keeps its descriptors above the numbers that programs usually use, and checks
// that a number still names its own file before it reads, writes, polls or closes it.
#pragma once

#include <sys/types.h>

namespace velk::platform {

struct FileIdentity {
    dev_t dev;
    ino_t ino;
    dev_t rdev;
};

// Moves fd above the usual range when the descriptor limit leaves room (the new descriptor is
// close-on-exec) and returns the descriptor to keep; fd itself when it cannot be moved.
int keep_high(int fd);
// What fd names now; false when fd is not open.
bool identity_of(int fd, FileIdentity* out);
// True while fd is open and names the file of `identity`.
bool still_ours(int fd, const FileIdentity& identity);
// Closes fd only while it is still ours; a number that is no longer ours is left to its owner.
void close_if_ours(int fd, const FileIdentity& identity);

}  // namespace velk::platform
