// The DLL's entry point.
//
// Both run under the loader lock, where no thread can begin or end: both need that lock.
//
// Attach claims a channel, as the constructor does on Linux; the server thread, which could
// not begin before LoadLibrary returns, is begun by the first init call instead. Thread
// notifications do nothing.
//
// Detach on FreeLibrary stops the channel as close_velk does, but thread_join cannot wait for
// the server thread's end: it waits until the thread parks in its last kernel call, then ends
// it there, holding nothing, and the DLL can go away under it (thread_win32.cpp). The server
// thread never waits for the loader lock meanwhile (error_text_win32.cpp).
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
            velk::platform::find_loader_lock();
            velk::platform::set_loader_context(velk::platform::LoaderContext::loader_lock);
            velk::on_process_attach();
            velk::platform::set_loader_context(velk::platform::LoaderContext::normal);
            break;
        case DLL_PROCESS_DETACH:
            if (reserved != nullptr) break;
            velk::platform::set_loader_context(velk::platform::LoaderContext::loader_lock);
            velk::on_process_detach();
            velk::platform::set_loader_context(velk::platform::LoaderContext::normal);
            break;
        default:
            break;
    }
    return TRUE;
}
