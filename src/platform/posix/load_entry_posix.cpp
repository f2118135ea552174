// The shared object's entry points: loading claims a channel and starts the server thread,
// unloading (dlclose, or the end of the process) stops them.
#include "platform/load_entry.h"

namespace {

__attribute__((constructor)) void velkcom_loaded() {
    velk::on_process_attach();
}

__attribute__((destructor)) void velkcom_unloaded() {
    velk::on_process_detach();
}

}  // namespace
