// What the command-line programs need of the system they run on, for Linux and Windows alike:
// a terminal test, the interrupt (Ctrl-C), a new file created exclusively, a file put in place
// of another, and where the library reads ZINTSIO.INI. The simulated drives sit on a pty, so
// they exist only where one does (VELK_HAVE_SIMULATOR).
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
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
#include <fcntl.h>
#include <unistd.h>
#define VELK_HAVE_SIMULATOR 1
#define VELK_PORT_EXAMPLE "/dev/ttyUSB0"
#endif

namespace velk::host {

// The characters that end a directory in a path.
#ifdef _WIN32
constexpr const char* kDirectoryEnds = "/\\";
#else
constexpr const char* kDirectoryEnds = "/";
#endif

// Whether standard output (1) or standard error (2) is a terminal someone watches.
inline bool is_terminal(int stream) {
#ifdef _WIN32
    return _isatty(stream) != 0;
#else
    return isatty(stream) != 0;
#endif
}

// Calls `handler` on Ctrl-C and on a request to end (SIGTERM; Ctrl-Break on Windows).
inline void on_interrupt(void (*handler)(int)) {
#ifdef _WIN32
    std::signal(SIGINT, handler);
    std::signal(SIGBREAK, handler);
#else
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

inline long process_id() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// A new file, never an existing one or a link, for writing; -1 with errno on failure.
inline int create_new(const std::string& path) {
#ifdef _WIN32
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

// Puts `from` in place of `to`, which may exist (Windows' rename refuses that).
inline bool replace_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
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
