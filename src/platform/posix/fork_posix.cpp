#include <pthread.h>

#include "platform/fork.h"

namespace velk::platform {

// pthread_atfork records the caller's shared object, so the C library forgets these handlers at
// dlclose and never calls into an unloaded library.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

}  // namespace velk::platform
