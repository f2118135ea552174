// The trace captured on Windows: a temporary file that the program started again hands the
// library through VELKCOM_TRACE. This process only waits for that one and passes on its exit
// status; the library it loaded gives its channel back first, so that the other has it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"  // windows.h
#include "trace_capture.h"
#include "velkcom.h"

namespace velkctl {

namespace {

constexpr const char* kCaptureVariable = "VELKCTL_TRACE_FILE";

// Ctrl-C reaches both programs: the one started again ends on it, this one waits for it.
BOOL WINAPI wait_for_the_other(DWORD) {
    return TRUE;
}

// The standard handles, inherited by the program started again whatever they are (a
// console, a file, a pipe).
void pass_standard_handles(STARTUPINFOA* start) {
    start->dwFlags |= STARTF_USESTDHANDLES;
    HANDLE* handles[] = {&start->hStdInput, &start->hStdOutput, &start->hStdError};
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        *handles[i] = GetStdHandle(which[i]);
        if (*handles[i] != nullptr && *handles[i] != INVALID_HANDLE_VALUE) {
            SetHandleInformation(*handles[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
    }
}

}  // namespace

void capture_trace(char**) {
    if (std::getenv(kCaptureVariable) != nullptr) return;  // this is the program started again
    const char* chosen = std::getenv("VELKCOM_TRACE");
    if (chosen != nullptr && chosen[0] != 0) return;
    char dir[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    char self[MAX_PATH + 1];
    const DWORD dir_length = GetTempPathA(sizeof dir, dir);
    const DWORD self_length = GetModuleFileNameA(nullptr, self, sizeof self);
    if (dir_length == 0 || dir_length > MAX_PATH || self_length == 0 || self_length >= MAX_PATH ||
        GetTempFileNameA(dir, "vkt", 0, path) == 0) {
        return;  // go on without the reasons
    }
    close_velk();
    SetEnvironmentVariableA("VELKCOM_TRACE", path);
    SetEnvironmentVariableA(kCaptureVariable, path);
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    pass_standard_handles(&start);
    PROCESS_INFORMATION started = {};
    std::string command = GetCommandLineA();
    if (!CreateProcessA(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                        &started)) {
        // Go on here, without the reasons.
        SetEnvironmentVariableA("VELKCOM_TRACE", nullptr);
        SetEnvironmentVariableA(kCaptureVariable, nullptr);
        DeleteFileA(path);
        reopen_velk();
        return;
    }
    SetConsoleCtrlHandler(wait_for_the_other, TRUE);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    DeleteFileA(path);
    std::fflush(nullptr);
    std::exit(static_cast<int>(status));
}

std::vector<std::string> trace_lines() {
    const char* path = std::getenv(kCaptureVariable);
    std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr) return {};
    std::string text;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    std::fclose(file);
    return lines_of(text);
}

// trace_tail and trace_limit serve velkctl serve, which Windows builds lack.

}  // namespace velkctl
