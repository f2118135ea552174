// Private to the Windows platform: what its parts, and the DLL's entry point, share.
#pragma once

#include <windows.h>

namespace velk::platform {

// The manual-reset event behind the stop signal; nullptr when it could not be made.
HANDLE stop_signal_event();

// Whether the library runs under the loader lock, where no thread can begin or end (set by
// DllMain around the load and unload handlers; see thread_win32).
enum class LoaderContext {
    normal,       // an application call (close_velk, reopen_velk, the first init call)
    loader_lock,  // LoadLibrary or FreeLibrary
};
void set_loader_context(LoaderContext context);

// Finds the loader's lock calls, so that system texts are never looked up while an unload
// waits (error_text_win32). Called while the DLL loads.
void find_loader_lock();

}  // namespace velk::platform
