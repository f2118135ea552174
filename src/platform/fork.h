// What the library does around a fork of the process. A child starts with nothing of the
// parent's: no channel, no thread, no port, no descriptor or lock of the parent's that either
// side could feel. Systems without fork never call the handlers.
#pragma once

namespace velk::platform {

// Registers handlers run around every fork: prepare in the forking thread before the fork,
// parent in the parent after it, child in the child, which then has that one thread only.
// Any of them may be nullptr. Handlers of a library that is unloaded are dropped with it.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace velk::platform
