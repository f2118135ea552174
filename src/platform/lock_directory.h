// Where the presence files of named objects live: a directory private to the user, with a
// subdirectory per VELKCOM_NAMESPACE. The files themselves mean nothing; the locks that open
// descriptors hold on them do, and the kernel drops those when a process ends.
#pragma once

#include <cstddef>

#include "platform/named_objects.h"

namespace velk::platform {

// Records why a name could not be had; errno is taken as it stands when error is -1.
void note_name_failure(NameProblem problem, int error = -1);

// Opens the directory for the current namespace (creating it if needed) and returns a
// descriptor for it, or -1 when it cannot be made safe: it must be a real directory owned by
// the user and closed to everybody else. The caller closes the descriptor.
//
// The base is, in this order: $VELKCOM_RUNTIME_DIR when set; $XDG_RUNTIME_DIR/velkcom when
// XDG_RUNTIME_DIR names a directory of the user's that is closed to others; /tmp/velkcom-<uid>.
// A directory that the library names itself (velkcom, velkcom-<uid>, ns-*), owned by the user
// but open to others, is closed (mode 0700); anything else that is not safe is refused. A
// refusal is kept for lock_directory_problem.
int open_lock_directory();

// Why the last open_lock_directory failed (what, which path, the system's error, and what to do
// about it where the user can), or why a name's file could not be made in the directory it
// gave; cut to out_size - 1 characters; "" after a success. Returns the length copied.
size_t lock_directory_problem(char* out, size_t out_size);
// Keeps why a name's file could not be made in dir, a directory that open_lock_directory gave:
// for a full file system, whether it lacks space or inodes.
void keep_name_file_problem(int dir, int error);

// After the last handle to a name is closed: removes the name's file unless some process holds
// it, and the namespace's directory once no file is left in it. A process that is creating the
// name at the same time keeps it.
void remove_unused_name(const char* name);

// True when name is usable as a file name below the directory: 1 to 63 characters of letters,
// digits, '_', '-' and '.', and not "." or "..".
bool valid_object_name(const char* name);

}  // namespace velk::platform
