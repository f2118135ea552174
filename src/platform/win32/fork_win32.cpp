// Windows has no fork: the handlers are never called.
#include "platform/fork.h"

namespace velk::platform {

void at_fork(void (*)(), void (*)(), void (*)()) {}

}  // namespace velk::platform
