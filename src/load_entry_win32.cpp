// The DLL's entry point.
//
// Attach claims a channel and starts the server thread, as the constructor does on Linux;
// thread notifications do nothing.
//
// Detach on FreeLibrary runs under the loader lock, where no thread can end: a thread's exit
// needs that lock for its own detach notifications. So the unload stops the channel as
// close_velk does, but thread_join only waits for the server thread's last step (it has closed
// the port and its handles and parks in one kernel call), then ends the parked thread, which
// holds nothing of ours, and closes its handles. No code of the DLL runs on that thread after
// the wait, so the DLL can go away under it, and nothing is left behind.
//
// Detach at the end of the process (lpReserved set): the system has already ended every other
// thread, possibly inside one of our locks, and closes every handle itself. Nothing is left to
// do, and touching our locks could hang, so this detach does nothing at all.
//
// Like the Linux entry points, this belongs to the DLL, not to a layer: it calls down into the
// channel lifecycle, and tells the Windows thread layer which kind of detach it is in.
#include "channel/channel_lifecycle.h"
#include "platform/win32/win32_internal.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            velk::on_process_attach();
            break;
        case DLL_PROCESS_DETACH:
            if (reserved != nullptr) break;
            velk::platform::set_join_context(velk::platform::JoinContext::loader_lock);
            velk::on_process_detach();
            velk::platform::set_join_context(velk::platform::JoinContext::normal);
            break;
        default:
            break;
    }
    return TRUE;
}
