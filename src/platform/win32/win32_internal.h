// Private to the Windows platform: what its parts, and the DLL's entry point, share.
#pragma once

#include <windows.h>

namespace velk::platform {

// The manual-reset event behind the stop signal; nullptr when it could not be made.
HANDLE stop_signal_event();

// How thread_join may wait while the library is being unloaded (set by DllMain around the
// unload handler).
enum class JoinContext {
    normal,       // an application call (close_velk): wait for the thread's end
    loader_lock,  // FreeLibrary: the thread can never end while DllMain runs, see thread_win32
};
void set_join_context(JoinContext context);

}  // namespace velk::platform
