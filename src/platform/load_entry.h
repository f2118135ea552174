// The library's load and unload handlers. The platform's entry point of the shared library
// (a constructor and a destructor on Linux, DllMain on Windows) calls them; the channel
// lifecycle defines them.
#pragma once

namespace velk {

void on_process_attach();
void on_process_detach();

}  // namespace velk
