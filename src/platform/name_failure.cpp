// The reason of the latest failure to have a name, beside the named objects.
#include <atomic>
#include <cerrno>

#include "platform/lock_directory.h"

namespace velk::platform {

namespace {

// Read by whichever thread traces a failed claim.
struct LatestNameFailure {
    // Holds a NameProblem as an int; the initial 0 is NameProblem::none, so a read before any
    // failure gives "no failure" with error 0.
    std::atomic<int> problem{0};
    std::atomic<int> error{0};
};

LatestNameFailure g_failure;

}  // namespace

void note_name_failure(NameProblem problem, int error) {
    // Only a negative error takes errno, which must be read before another call can change it; an
    // explicit 0 is stored as 0, meaning no system number.
    g_failure.error.store(error >= 0 ? error : errno, std::memory_order_relaxed);
    g_failure.problem.store(static_cast<int>(problem), std::memory_order_relaxed);
}

// Reading clears nothing, so the same failure is returned until another is noted. The fields are
// loaded one by one, not as one snapshot.
NameFailure last_name_failure() {
    return NameFailure{static_cast<NameProblem>(g_failure.problem.load(std::memory_order_relaxed)),
                       g_failure.error.load(std::memory_order_relaxed)};
}

// Returns string literals, which the caller must not free.
const char* name_problem_text(NameProblem problem) {
    switch (problem) {
        case NameProblem::none:
            return "no failure";
        case NameProblem::bad_name:
            return "not a valid object name";
        case NameProblem::too_many_objects:
            return "too many named objects open in this process";
        case NameProblem::too_many_handles:
            return "too many handles open in this process";
        case NameProblem::directory:
            return "the channel directory cannot be used";
        case NameProblem::name_file:
            return "the lock file of a channel name cannot be opened";
        case NameProblem::name_lock:
            return "the lock of a channel name cannot be taken";
        case NameProblem::kernel_object:
            return "the system cannot create the named object";
    }
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // when a new one lacks a case.
    return "unknown";
}

}  // namespace velk::platform
