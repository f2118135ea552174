// The shared object's entry points: loading claims a channel and starts the server thread,
// unloading (dlclose, or the end of the process) stops them.
//
// They belong to the shared object, not to a layer: like a program's main they call down into
// the channel lifecycle, and nothing calls them. velk_core, which tests link, leaves them out.
#include "channel/channel_lifecycle.h"

namespace {

__attribute__((constructor)) void velkcom_loaded() {
    velk::on_process_attach();
}

__attribute__((destructor)) void velkcom_unloaded() {
    velk::on_process_detach();
}

}  // namespace
