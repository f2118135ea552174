// The system's account of a failure to have a name: on POSIX, the channel directory's problem,
// or why a name's file could not be made in it.
// Kept apart from the named objects, so that a test or benchmark can put its own in their place.
#include "platform/lock_directory.h"
#include "platform/named_objects.h"

namespace velk::platform {

size_t name_failure_detail(char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) return 0;
    out[0] = 0;
    const NameProblem problem = last_name_failure().problem;
    if (problem != NameProblem::directory && problem != NameProblem::name_file) return 0;
    return lock_directory_problem(out, out_size);
}

}  // namespace velk::platform
