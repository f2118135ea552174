// The library's answer when a call of the Windows platform layer fails, under wine against the
// Linux simulator on a COM port. Each case puts a table of system calls in place that makes one
// kind of call fail with a real error code, and checks a clean refusal: the documented return
// values, link state and port error, nothing half claimed; once the fault is lifted the same
// process brings the link up, and the handles and threads it holds are as before.
//
//     wine_failures_test list          the cases' names, one a line
//     wine_failures_test CASE PORT     runs one case; prints PASS or FAIL and what went wrong
//
// Linked with the library's core (no DllMain): the program starts and stops the channel itself.
#include <windows.h>
// after windows.h, which it needs
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/channel_lifecycle.h"
#include "channel/channel_names.h"
#include "platform/named_objects.h"
#include "platform/stop_signal.h"
#include "platform/trace_sink.h"
#include "platform/win32/system_calls_win32.h"
#include "serial/port_driver.h"
#include "velkcom.h"

namespace {

using velk::platform::SystemCalls;

int g_failures = 0;

#define CHECK(cond)                                                                             \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::printf("    line %d: failed: %s (state %d, port error %d)\n", __LINE__, #cond, \
                        static_cast<int>(get_velk_state()), static_cast<int>(get_sio_error())); \
            ++g_failures;                                                                       \
        }                                                                                       \
    } while (0)

// ---- the failing table ----------------------------------------------------------------------

enum class Call {
    create_mutex,
    create_event,
    create_thread,
    create_file,
    get_comm_state,
    set_comm_state,
    get_comm_timeouts,
    read_file,
    write_file,
};

// Which calls of the kind fail: all, the named ones whose name holds a part, or the unnamed.
struct Fault {
    Call call;
    DWORD error;
    const char* name_part;  // nullptr: every call of the kind
    bool unnamed_only;
};

struct Failing {
    Fault fault{};
    std::atomic<bool> active{false};
    std::atomic<int> failures{0};
};

Failing g_failing;

const SystemCalls& real() {
    return velk::platform::real_system_calls();
}

// True when this call is to fail; the system's error code is set then.
bool fails(Call call, const char* name = nullptr) {
    if (!g_failing.active.load() || g_failing.fault.call != call) return false;
    const Fault& f = g_failing.fault;
    if (f.unnamed_only && name != nullptr) return false;
    if (f.name_part != nullptr && (name == nullptr || std::strstr(name, f.name_part) == nullptr)) {
        return false;
    }
    g_failing.failures.fetch_add(1);
    SetLastError(f.error);
    return true;
}

HANDLE failing_create_mutex(const char* name) {
    return fails(Call::create_mutex, name) ? nullptr : real().create_mutex(name);
}
HANDLE failing_create_event(BOOL manual_reset, BOOL initially_set, const char* name) {
    return fails(Call::create_event, name) ? nullptr
                                           : real().create_event(manual_reset, initially_set, name);
}
HANDLE failing_create_thread(LPTHREAD_START_ROUTINE entry, void* argument) {
    return fails(Call::create_thread) ? nullptr : real().create_thread(entry, argument);
}
HANDLE failing_create_file(const char* path, DWORD access, DWORD flags) {
    return fails(Call::create_file, path) ? INVALID_HANDLE_VALUE
                                          : real().create_file(path, access, flags);
}
BOOL failing_get_comm_state(HANDLE file, DCB* out) {
    return fails(Call::get_comm_state) ? FALSE : real().get_comm_state(file, out);
}
BOOL failing_set_comm_state(HANDLE file, DCB* dcb) {
    return fails(Call::set_comm_state) ? FALSE : real().set_comm_state(file, dcb);
}
BOOL failing_get_comm_timeouts(HANDLE file, COMMTIMEOUTS* out) {
    return fails(Call::get_comm_timeouts) ? FALSE : real().get_comm_timeouts(file, out);
}
BOOL failing_read_file(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* io) {
    return fails(Call::read_file) ? FALSE : real().read_file(file, buffer, size, done, io);
}
BOOL failing_write_file(HANDLE file, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* io) {
    return fails(Call::write_file) ? FALSE : real().write_file(file, buffer, size, done, io);
}

SystemCalls failing_table() {
    SystemCalls calls = real();
    calls.create_mutex = failing_create_mutex;
    calls.create_event = failing_create_event;
    calls.create_thread = failing_create_thread;
    calls.create_file = failing_create_file;
    calls.get_comm_state = failing_get_comm_state;
    calls.set_comm_state = failing_set_comm_state;
    calls.get_comm_timeouts = failing_get_comm_timeouts;
    calls.read_file = failing_read_file;
    calls.write_file = failing_write_file;
    return calls;
}

const SystemCalls g_table = failing_table();

void put_fault_in_place(const Fault& fault) {
    g_failing.fault = fault;
    g_failing.failures.store(0);
    g_failing.active.store(true);
}

void lift_fault() {
    g_failing.active.store(false);
}

// ---- what the process holds ---------------------------------------------------------------

int thread_count() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snap);
    return count;
}

// The handles open in the process, found one by one: wine answers GetProcessHandleCount with 0.
// Handle values are multiples of four, handed out from the lowest free one.
int handle_count() {
    int count = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

int channel_names_held() {
    int held = 0;
    for (int row = 0; row < velk::kChannelCount; ++row) {
        for (const char* name : velk::channel_names(row).names) {
            held += velk::platform::name_held_here(name) ? 1 : 0;
        }
    }
    return held;
}

// ---- the link -------------------------------------------------------------------------------

void one_axis(int32_t (&list)[16]) {
    for (int32_t& entry : list) entry = -1;
    list[0] = 0;
}

// The polling protocol until the link is ready or the initialisation failed (generous bound).
bool link_up(const char* port, int32_t reset_on_error) {
    int32_t list[16];
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < 30000) {
        one_axis(list);
        if (init_velk_config(port, 20, 2, reset_on_error, 0, list) == 1) return true;
        Sleep(5);
    }
    return false;
}

// Hands the configuration over and waits until the initialisation has failed. The init call
// is repeated only while the link waits for it: once failed, the next call would start another.
bool init_fails(const char* port) {
    int32_t list[16];
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < 30000) {
        const int32_t state = get_velk_state();
        if (state == LINK_INIT_FAILED) return true;
        if (state == LINK_IDLE || state == LINK_WAIT_INIT) {
            one_axis(list);
            if (init_velk_config(port, 20, 2, 0, 0, list) != 0) return false;
        }
        Sleep(5);
    }
    return false;
}

template <typename Condition>
bool eventually(Condition condition) {
    const ULONGLONG start = GetTickCount64();
    while (!condition() && GetTickCount64() - start < 30000) Sleep(5);
    return condition();
}

// ---- the trace --------------------------------------------------------------------------------

// The library's trace goes to this file (in the run's directory), started afresh for each fault.
constexpr const char* kTracePath = "wine-failures-trace.txt";

void trace_afresh() {
    velk::platform::trace_sink_reset();
    DeleteFileA(kTracePath);
}

std::string traced_so_far() {
    std::string text;
    if (std::FILE* f = std::fopen(kTracePath, "rb")) {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        std::fclose(f);
    }
    return text;
}

// ---- the cases ------------------------------------------------------------------------------

enum class Stage {
    claim,     // no claim name can be had: no channel is claimed at all
    start,     // the fault stands while the channel is started: it is given back whole
    server,    // the server thread cannot make its handles: claimed, but never bound
    init,      // the fault stands while the link is brought up: the initialisation fails
    exchange,  // the fault stands during a command on a ready link: the command fails
};

struct Case {
    const char* label;
    Fault fault;
    Stage stage;
    int32_t sio_error;       // get_sio_error once the fault has been met
    int32_t reset_on_error;  // of the link the exchange runs on
    int32_t state;           // get_velk_state once the fault has been met
    // What the trace tells beside the error code and its text: the failed call and what it
    // was made on; nullptr where the failure is traced without the code (none of it checked).
    const char* traced;
    const char* hint;  // the advice of the trace line, nullptr when none
};

constexpr DWORD kNoMemory = ERROR_NOT_ENOUGH_MEMORY;

const Case kCases[] = {
    {"claim-mutex-cannot-be-created",
     {Call::create_mutex, kNoMemory, "ClientExist", false},
     Stage::claim,
     0,
     0,
     0,
     "CreateMutex ",
     nullptr},
    {"resource-mutex-cannot-be-created",
     {Call::create_mutex, kNoMemory, "Resaurce", false},
     Stage::start,
     0,
     0,
     0,
     "the system cannot create the named object",
     nullptr},
    {"init-event-cannot-be-created",
     {Call::create_event, ERROR_NO_SYSTEM_RESOURCES, "InitEvent", false},
     Stage::start,
     0,
     0,
     0,
     "the system cannot create the named object",
     nullptr},
    {"receive-event-cannot-be-created",
     {Call::create_event, kNoMemory, "RxEvent", false},
     Stage::start,
     0,
     0,
     0,
     "the system cannot create the named object",
     nullptr},
    {"thread-events-cannot-be-created",
     {Call::create_event, kNoMemory, nullptr, true},
     Stage::start,
     0,
     0,
     0,
     "the server thread cannot be started",
     nullptr},
    {"server-thread-cannot-start",
     {Call::create_thread, ERROR_NOT_ENOUGH_MEMORY, nullptr, false},
     Stage::start,
     0,
     0,
     0,
     "the server thread cannot be started",
     nullptr},
    {"server-mutex-cannot-be-created",
     {Call::create_mutex, kNoMemory, "ServerExist", false},
     Stage::server,
     0,
     0,
     0,
     nullptr,
     nullptr},
    {"port-does-not-exist",
     {Call::create_file, ERROR_FILE_NOT_FOUND, nullptr, false},
     Stage::init,
     SIO_ERR_PORT_OPEN,
     0,
     LINK_INIT_FAILED,
     "CreateFile COM",
     "is the COM number right?"},
    {"port-is-busy",
     {Call::create_file, ERROR_ACCESS_DENIED, nullptr, false},
     Stage::init,
     SIO_ERR_PORT_BUSY,
     0,
     LINK_INIT_FAILED,
     "CreateFile COM",
     "open in another program"},
    {"port-settings-cannot-be-read",
     {Call::get_comm_state, ERROR_INVALID_FUNCTION, nullptr, false},
     Stage::init,
     SIO_ERR_PORT_STATE,
     0,
     LINK_INIT_FAILED,
     "GetCommState COM",
     nullptr},
    {"port-timeouts-cannot-be-read",
     {Call::get_comm_timeouts, ERROR_INVALID_FUNCTION, nullptr, false},
     Stage::init,
     SIO_ERR_PORT_TIMEOUTS,
     0,
     LINK_INIT_FAILED,
     "GetCommTimeouts COM",
     nullptr},
    {"baud-rate-cannot-be-set",
     {Call::set_comm_state, ERROR_INVALID_PARAMETER, nullptr, false},
     Stage::init,
     SIO_ERR_BAUD,
     0,
     LINK_INIT_FAILED,
     "SetCommState COM",
     nullptr},
    {"read-fails-during-a-command",
     {Call::read_file, ERROR_GEN_FAILURE, nullptr, false},
     Stage::exchange,
     0,
     0,
     LINK_READY,
     "call=ReadFile",
     nullptr},
    {"write-fails-during-a-command",
     {Call::write_file, ERROR_GEN_FAILURE, nullptr, false},
     Stage::exchange,
     0,
     0,
     LINK_READY,
     "call=WriteFile",
     nullptr},
    {"read-fails-during-a-command-that-resets",
     {Call::read_file, ERROR_IO_DEVICE, nullptr, false},
     Stage::exchange,
     0,
     1,
     LINK_WAIT_INIT,
     "call=ReadFile",
     nullptr},
    {"write-fails-during-a-command-that-resets",
     {Call::write_file, ERROR_GEN_FAILURE, nullptr, false},
     Stage::exchange,
     0,
     1,
     LINK_WAIT_INIT,
     "call=WriteFile",
     nullptr},
};

// A refused start: nothing claimed, no thread, every call fails cleanly.
void expect_no_channel(const char* port) {
    CHECK(velk::no_channel());
    CHECK(velk::claimed_row() == -1);
    CHECK(!velk::channel_held());
    CHECK(channel_names_held() == 0);
    CHECK(!velk::platform::name_in_use(velk::channel_names(0).names[velk::kClientExist]));
    int32_t list[16];
    one_axis(list);
    CHECK(init_velk_config(port, 20, 2, 0, 0, list) == 0);
    CHECK(get_velk_state() == 0);
    CHECK(get_sio_error() == 0);
    CHECK(check_status(0) == 0);
}

// The system's reason, as the trace tells it: the error code, its text, the call that failed.
void expect_reason(const Case& c) {
    if (c.traced == nullptr) return;
    const std::string trace = traced_so_far();
    char text[256];
    const std::string said =
        velk::platform::error_text(static_cast<int>(c.fault.error), text, sizeof text);
    CHECK(said.rfind("system error", 0) != 0);  // the system has a text for it
    CHECK(trace.find("errno=" + std::to_string(c.fault.error) + " ") != std::string::npos);
    CHECK(trace.find(said) != std::string::npos);
    CHECK(trace.find(c.traced) != std::string::npos);
    if (c.hint != nullptr) CHECK(trace.find(c.hint) != std::string::npos);
    if (g_failures != 0) std::printf("    the trace:\n%s", trace.c_str());
}

void meet_fault(const Case& c, const char* port) {
    switch (c.stage) {
        case Stage::claim: {
            velk::start_channel();
            expect_no_channel(port);
            // Kept for the diagnostics: every name failed, none was held by another process,
            // and why the last one could not be had.
            const velk::ClaimFailure& kept = velk::last_claim_failure();
            CHECK(kept.unusable == velk::kChannelCount);
            CHECK(kept.taken == 0);
            CHECK(kept.failure.problem == velk::platform::NameProblem::kernel_object);
            CHECK(kept.failure.error == static_cast<int>(c.fault.error));
            CHECK(std::strstr(kept.detail, "CreateMutex ") != nullptr);
            break;
        }
        case Stage::start: {
            const ULONGLONG start = GetTickCount64();
            velk::start_channel();
            CHECK(GetTickCount64() - start < 10000);  // told at once, not after a wait
            expect_no_channel(port);
            break;
        }
        case Stage::server: {
            velk::start_channel();
            CHECK(velk::claimed_row() == 0);
            CHECK(eventually([] { return g_failing.failures.load() > 1; }));  // tried again
            int32_t list[16];
            one_axis(list);
            CHECK(init_velk_config(port, 20, 2, 0, 0, list) == 0);
            CHECK(get_velk_state() == 0);  // not bound while the server has no handles
            break;
        }
        case Stage::init:
            velk::start_channel();
            CHECK(velk::claimed_row() == 0);
            CHECK(init_fails(port));
            CHECK(get_sio_error() == c.sio_error);
            CHECK(get_velk_state() == c.state);
            // Kept with the failure: the call and its error code.
            CHECK(velk::last_port_failure().cause.error == static_cast<int>(c.fault.error));
            CHECK(velk::last_port_failure().cause.call != nullptr);
            break;
        case Stage::exchange:
            velk::start_channel();
            CHECK(link_up(port, c.reset_on_error));
            put_fault_in_place(c.fault);
            CHECK(check_status(0) == 0);
            CHECK(eventually([&] { return get_velk_state() == c.state; }));
            CHECK(get_sio_error() == c.sio_error);
            break;
    }
}

int run_case(const Case& c, const char* port) {
    velk::platform::set_system_calls(&g_table);
    _putenv_s("VELKCOM_TRACE", kTracePath);
    // One link up and down first: what the system makes on first use is not counted.
    velk::start_channel();
    CHECK(link_up(port, 0));
    CHECK(close_velk() == 1);
    velk::platform::stop_signal_close();
    if (g_failures != 0) {
        std::printf("FAIL %s: no link before the fault\n", c.label);
        return 1;
    }
    trace_afresh();  // and not counted: the trace's file is open only while there is one
    const int threads = thread_count();
    const int handles = handle_count();

    if (c.stage != Stage::exchange) put_fault_in_place(c.fault);
    meet_fault(c, port);
    CHECK(g_failing.failures.load() > 0);  // the fault was met
    lift_fault();
    expect_reason(c);

    if (c.stage == Stage::claim || c.stage == Stage::start) CHECK(reopen_velk() == 1);
    CHECK(velk::claimed_row() == 0);
    CHECK(link_up(port, 0));
    CHECK(get_velk_state() == LINK_READY);
    CHECK(check_status(0) == 1);
    const ULONGLONG closing = GetTickCount64();
    CHECK(close_velk() == 1);
    CHECK(GetTickCount64() - closing < 10000);
    CHECK(!velk::channel_held());
    CHECK(channel_names_held() == 0);
    velk::platform::stop_signal_close();

    trace_afresh();
    const int threads_after = thread_count();
    const int handles_after = handle_count();
    std::printf("    threads %d -> %d, handles %d -> %d\n", threads, threads_after, handles,
                handles_after);
    CHECK(threads > 0 && threads_after == threads);
    CHECK(handles > 0 && handles_after == handles);
    std::printf("%s %s\n", g_failures == 0 ? "PASS" : "FAIL", c.label);
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        for (const Case& c : kCases) std::printf("%s\n", c.label);
        return 0;
    }
    if (argc == 3) {
        for (const Case& c : kCases) {
            if (std::strcmp(c.label, argv[1]) == 0) return run_case(c, argv[2]);
        }
    }
    std::fprintf(stderr, "usage: wine_failures_test list | CASE PORT\n");
    return 2;
}
