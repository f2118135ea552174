// What the command-line programs need of the system they run on, for Linux and Windows alike:
// a terminal test, the interrupt (Ctrl-C) and where the library reads ZINTSIO.INI. The
// simulated drives sit on a pty, so they exist only where one does (VELK_HAVE_SIMULATOR).
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define VELK_HAVE_SIMULATOR 0
#define VELK_PORT_EXAMPLE "COM3"
#else
#include <unistd.h>
#define VELK_HAVE_SIMULATOR 1
#define VELK_PORT_EXAMPLE "/dev/ttyUSB0"
#endif

namespace velk::host {

// Whether standard output (1) or standard error (2) is a terminal someone watches.
inline bool is_terminal(int stream) {
#ifdef _WIN32
    return _isatty(stream) != 0;
#else
    return isatty(stream) != 0;
#endif
}

// Set by Ctrl-C, a closed terminal and a request to end, once catch_interrupts has run.
inline std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// From here on Ctrl-C, a request to end (SIGTERM; Ctrl-Break on Windows) and the hang-up of a
// closed terminal or a dropped SSH connection (SIGHUP) set the flag that interrupted() reads,
// instead of ending the program: it stops what it does cleanly, motion included.
inline void catch_interrupts() {
    void (*handler)(int) = [](int) { g_interrupted = true; };
#ifdef _WIN32
    std::signal(SIGINT, handler);
    std::signal(SIGBREAK, handler);
#else
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
#endif
}

inline bool interrupted() {
    return g_interrupted.load();
}

// The ZINTSIO.INI that init_velk reads: in the Windows directory on Windows; in
// $VELKCOM_CONFIG_DIR, else /etc, on Linux.
inline std::string config_file() {
#ifdef _WIN32
    char dir[MAX_PATH + 1] = {};
    UINT n = GetWindowsDirectoryA(dir, sizeof dir);
    return std::string(n > 0 && n < sizeof dir ? dir : "C:\\Windows") + "\\ZINTSIO.INI";
#else
    const char* dir = std::getenv("VELKCOM_CONFIG_DIR");
    return std::string(dir && dir[0] ? dir : "/etc") + "/ZINTSIO.INI";
#endif
}

}  // namespace velk::host
