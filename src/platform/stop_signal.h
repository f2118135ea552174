// One process-wide signal that ends the server thread's pauses and port waits at once, so that
// a released channel does not wait out a running receive or initialisation before it stops.
#pragma once

namespace velk::platform {

// Clears the signal; called before a server thread starts.
void stop_signal_clear();
// Fires the signal: every sleep_ms and every port read or write in progress or to come ends
// early until the next clear.
void stop_signal_fire();
bool stop_signal_fired();
// A descriptor that polls readable while the signal is fired; -1 if none could be made.
int stop_signal_fd();
// To be called when stop_signal_fd() polled readable while the signal was not fired: the
// descriptor was closed under the library, and the number may now be somebody else's. Makes
// a new one; the next stop_signal_fd() hands it out.
void stop_signal_repair();
// Lets go of the descriptors (at unload); a later use makes new ones.
void stop_signal_close();

}  // namespace velk::platform
