// Where the presence files of named objects live: a directory private to the user, with a
// subdirectory per VELKCOM_NAMESPACE. The files themselves mean nothing; the locks that open
// descriptors hold on them do, and the kernel drops those when a process ends.
#pragma once

#include "platform/named_objects.h"

namespace velk::platform {

// Records why a name could not be had; errno is taken as it stands when error is -1.
void note_name_failure(NameProblem problem, int error = -1);

// Opens the directory for the current namespace (creating it if needed) and returns a
// descriptor for it, or -1 when it cannot be made safe: it must be a real directory owned by
// the user and closed to everybody else. The caller closes the descriptor.
//
// The base is $VELKCOM_RUNTIME_DIR when set, else /tmp/velkcom-<uid>.
int open_lock_directory();

// True when name is usable as a file name below the directory: 1 to 63 characters of letters,
// digits, '_', '-' and '.', and not "." or "..".
bool valid_object_name(const char* name);

}  // namespace velk::platform
