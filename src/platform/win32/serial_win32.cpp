// The serial-port services over the Windows communications calls, in this order: the port
// table, open and close, properties and settings, time-outs and transfers, break and line
// errors, the op table.
//
// Ports are opened for overlapped I/O only so that a transfer can wait on the stop signal beside
// its own completion: the port's COMMTIMEOUTS still end it, and a stopping server thread cancels
// it at once instead of waiting them out.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/lock.h"
#include "platform/replaceable_table.h"
#include "platform/serial_port.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"
#include "platform/win32/system_calls_win32.h"
#include "platform/win32/win32_internal.h"

namespace velk::platform {

namespace {

// ---- The port table ---------------------------------------------------------------------------

constexpr int kMaxPorts = 8;
// The size counts the terminator, so a COM name, with its four-character prefix, may have 255
// characters and another name 259.
constexpr size_t kMaxPath = 260;

// One open port. The handles mean something only while in_use is true. Both transfer directions
// share io_done, so a second transfer started on the same port before the first has ended would
// reset and signal the first one's event.
struct PortSlot {
    std::atomic<bool> in_use{false};
    HANDLE file = nullptr;
    HANDLE io_done = nullptr;  // the event of the slot's overlapped transfers
};

// The ports, and the call that failed last with its GetLastError code (read by the thread that
// reports it); the lock guards opening and closing.
struct SerialState {
    PortSlot ports[kMaxPorts];
    Lock table_lock;
    std::atomic<const char*> failed_call{nullptr};
    std::atomic<int> failed_error{0};
};

SerialState g_serial;

// Keeps the system's reason of a failed call for last_error; error 0 takes GetLastError.
bool failed(const char* call, DWORD error = 0) {
    const DWORD code = error != 0 ? error : GetLastError();
    g_serial.failed_error.store(static_cast<int>(code), std::memory_order_relaxed);
    g_serial.failed_call.store(call, std::memory_order_relaxed);
    SetLastError(code);
    return false;
}

// Turns a handle into its slot, or nullptr when it is out of range or not open. The acquire load
// pairs with the release store in win_open: a caller that sees in_use set also sees the two
// handles stored before it.
PortSlot* slot_of(PortHandle port) {
    if (port < 0 || port >= kMaxPorts) return nullptr;
    PortSlot* slot = &g_serial.ports[port];
    return slot->in_use.load(std::memory_order_acquire) ? slot : nullptr;
}

// The tests run left to right and stop at the first mismatch, so a name shorter than three
// characters is not read past its terminator. "com12" passes; "COM" and "COM1:" do not.
bool is_com_name(const char* name) {
    if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') ||
        (name[2] != 'M' && name[2] != 'm') || name[3] == '\0') {
        return false;
    }
    for (const char* p = name + 3; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// "COMn" becomes "\\.\COMn", the only form that reaches COM10 and up; other names are handed
// over unchanged.
bool device_path(const char* name, char (&path)[kMaxPath]) {
    const size_t n = std::strlen(name);
    const char* prefix = is_com_name(name) ? "\\\\.\\" : "";
    const size_t p = std::strlen(prefix);
    // For "COM10" p is 4 and n is 5, so 10 bytes are needed with the terminator. A name that does
    // not fit is refused, not cut, since a cut name could open another device.
    if (p + n + 1 > kMaxPath) return false;
    std::memcpy(path, prefix, p);
    std::memcpy(path + p, name, n + 1);
    return true;
}

// ---- Open and close ---------------------------------------------------------------------------

OpenResult win_open(const char* name, PortHandle* out) {
    *out = kInvalidPort;
    char path[kMaxPath];
    if (name == nullptr || name[0] == '\0' || !device_path(name, path)) {
        failed("CreateFile", ERROR_INVALID_NAME);
        return OpenResult::failed;
    }
    const SystemCalls& calls = system_calls();
    HANDLE file = calls.create_file(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    if (file == INVALID_HANDLE_VALUE) {
        failed("CreateFile");
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                   ? OpenResult::busy
                   : OpenResult::failed;
    }
    HANDLE io_done = calls.create_event(TRUE, FALSE, nullptr);
    if (io_done == nullptr) {
        failed("CreateEvent");
        calls.close_handle(file);
        return OpenResult::failed;
    }
    LockGuard hold(g_serial.table_lock);
    for (int i = 0; i < kMaxPorts; ++i) {
        PortSlot& slot = g_serial.ports[i];
        if (slot.in_use.load(std::memory_order_relaxed)) continue;
        slot.file = file;
        slot.io_done = io_done;
        slot.in_use.store(true, std::memory_order_release);
        *out = i;
        return OpenResult::opened;
    }
    calls.close_handle(io_done);
    calls.close_handle(file);
    failed("CreateFile", ERROR_TOO_MANY_OPEN_FILES);  // our own table of ports is full
    return OpenResult::failed;
}

bool win_close(PortHandle port) {
    LockGuard hold(g_serial.table_lock);
    PortSlot* slot = slot_of(port);
    if (slot == nullptr) return false;
    const SystemCalls& calls = system_calls();
    const bool ok = calls.close_handle(slot->file) != 0 || failed("CloseHandle");
    calls.close_handle(slot->io_done);
    slot->file = nullptr;
    slot->io_done = nullptr;
    slot->in_use.store(false, std::memory_order_release);
    return ok;
}

// ---- Properties and settings ------------------------------------------------------------------

bool win_get_properties(PortHandle port, PortProps* props) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || props == nullptr) return false;
    COMMPROP prop;
    std::memset(&prop, 0, sizeof prop);
    prop.wPacketLength = props->packet_length;
    if (!system_calls().get_comm_properties(slot->file, &prop)) return failed("GetCommProperties");
    props->settable_baud = prop.dwSettableBaud;
    return true;
}

static_assert(sizeof(DCB) <= sizeof(PortSettings::native), "a DCB fits the native settings");

// Gathers the DCB's bit fields into one flags word, and to_dcb takes them apart again. A field
// added to one must be added to the other, or a get followed by a set would lose it.
void from_dcb(const DCB& dcb, PortSettings* s) {
    s->baud_rate = dcb.BaudRate;
    uint32_t f = 0;
    f |= dcb.fBinary ? kFlagBinary : 0;
    f |= dcb.fParity ? kFlagParity : 0;
    f |= dcb.fOutxCtsFlow ? kFlagOutxCtsFlow : 0;
    f |= dcb.fOutxDsrFlow ? kFlagOutxDsrFlow : 0;
    // DTR and RTS control are two-bit values, not switches, so they are shifted in whole: a 2 here
    // comes back as 2 from the shift and the mask with 3 in to_dcb.
    f |= static_cast<uint32_t>(dcb.fDtrControl) << kFlagDtrControlShift;
    f |= dcb.fDsrSensitivity ? kFlagDsrSensitivity : 0;
    f |= dcb.fTXContinueOnXoff ? kFlagTxContinueOnXoff : 0;
    f |= dcb.fOutX ? kFlagOutX : 0;
    f |= dcb.fInX ? kFlagInX : 0;
    f |= dcb.fErrorChar ? kFlagErrorChar : 0;
    f |= dcb.fNull ? kFlagNull : 0;
    f |= static_cast<uint32_t>(dcb.fRtsControl) << kFlagRtsControlShift;
    f |= dcb.fAbortOnError ? kFlagAbortOnError : 0;
    s->flags = f;
    s->xon_lim = dcb.XonLim;
    s->xoff_lim = dcb.XoffLim;
    s->byte_size = dcb.ByteSize;
    s->parity = dcb.Parity;
    s->stop_bits = dcb.StopBits;
    s->xon_char = dcb.XonChar;
    s->xoff_char = dcb.XoffChar;
    s->error_char = dcb.ErrorChar;
    s->eof_char = dcb.EofChar;
    s->evt_char = dcb.EvtChar;
}

// Overwrites just the fields that PortSettings names. The length and the reserved fields keep what
// *dcb held, so the caller must fill it first.
void to_dcb(const PortSettings& s, DCB* dcb) {
    const uint32_t f = s.flags;
    dcb->BaudRate = s.baud_rate;
    dcb->fBinary = (f & kFlagBinary) != 0;
    dcb->fParity = (f & kFlagParity) != 0;
    dcb->fOutxCtsFlow = (f & kFlagOutxCtsFlow) != 0;
    dcb->fOutxDsrFlow = (f & kFlagOutxDsrFlow) != 0;
    dcb->fDtrControl = (f >> kFlagDtrControlShift) & 3u;
    dcb->fDsrSensitivity = (f & kFlagDsrSensitivity) != 0;
    dcb->fTXContinueOnXoff = (f & kFlagTxContinueOnXoff) != 0;
    dcb->fOutX = (f & kFlagOutX) != 0;
    dcb->fInX = (f & kFlagInX) != 0;
    dcb->fErrorChar = (f & kFlagErrorChar) != 0;
    dcb->fNull = (f & kFlagNull) != 0;
    dcb->fRtsControl = (f >> kFlagRtsControlShift) & 3u;
    dcb->fAbortOnError = (f & kFlagAbortOnError) != 0;
    dcb->XonLim = s.xon_lim;
    dcb->XoffLim = s.xoff_lim;
    dcb->ByteSize = s.byte_size;
    dcb->Parity = s.parity;
    dcb->StopBits = s.stop_bits;
    dcb->XonChar = s.xon_char;
    dcb->XoffChar = s.xoff_char;
    dcb->ErrorChar = s.error_char;
    dcb->EofChar = s.eof_char;
    dcb->EvtChar = s.evt_char;
}

bool win_get_state(PortHandle port, PortSettings* s) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || s == nullptr) return false;
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!system_calls().get_comm_state(slot->file, &dcb)) return failed("GetCommState");
    from_dcb(dcb, s);
    std::memset(s->native, 0, sizeof s->native);
    std::memcpy(s->native, &dcb, sizeof dcb);
    s->native_valid = true;
    return true;
}

bool win_set_state(PortHandle port, const PortSettings* s) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || s == nullptr) return false;
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    if (s->native_valid) {
        std::memcpy(&dcb, s->native, sizeof dcb);
    } else {
        dcb.DCBlength = sizeof dcb;
        if (!system_calls().get_comm_state(slot->file, &dcb)) return failed("GetCommState");
    }
    dcb.DCBlength = sizeof dcb;
    to_dcb(*s, &dcb);
    return system_calls().set_comm_state(slot->file, &dcb) != 0 || failed("SetCommState");
}

// ---- Time-outs and transfers ------------------------------------------------------------------

bool win_get_timeouts(PortHandle port, PortTimeouts* t) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || t == nullptr) return false;
    COMMTIMEOUTS ct;
    if (!system_calls().get_comm_timeouts(slot->file, &ct)) return failed("GetCommTimeouts");
    *t = PortTimeouts{ct.ReadIntervalTimeout, ct.ReadTotalTimeoutMultiplier,
                      ct.ReadTotalTimeoutConstant, ct.WriteTotalTimeoutMultiplier,
                      ct.WriteTotalTimeoutConstant};
    return true;
}

bool win_set_timeouts(PortHandle port, const PortTimeouts* t) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || t == nullptr) return false;
    COMMTIMEOUTS ct = {t->read_interval, t->read_total_multiplier, t->read_total_constant,
                       t->write_total_multiplier, t->write_total_constant};
    return system_calls().set_comm_timeouts(slot->file, &ct) != 0 || failed("SetCommTimeouts");
}

// One overlapped transfer, ended by the port's time-outs or, at once, by the stop signal (the
// count moved until then is kept: a short count, not an error, as a time-out).
bool transfer(PortSlot* slot, bool reading, void* buffer, uint32_t size, uint32_t* done) {
    *done = 0;
    if (size == 0) return true;
    if (stop_signal_fired()) return true;
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = slot->io_done;
    const SystemCalls& calls = system_calls();
    calls.reset_event(slot->io_done);
    DWORD moved = 0;
    const BOOL started = reading ? calls.read_file(slot->file, buffer, size, &moved, &ov)
                                 : calls.write_file(slot->file, buffer, size, &moved, &ov);
    const char* call = reading ? "ReadFile" : "WriteFile";
    if (!started && GetLastError() != ERROR_IO_PENDING) return failed(call);
    HANDLE stop = stop_signal_event();
    HANDLE both[2] = {slot->io_done, stop};
    const DWORD rc = calls.wait_for_any(stop != nullptr ? 2 : 1, both, INFINITE);
    if (rc != WAIT_OBJECT_0) calls.cancel_io(slot->file, &ov);
    if (!calls.overlapped_result(slot->file, &ov, &moved, TRUE)) {
        *done = moved;
        return GetLastError() == ERROR_OPERATION_ABORTED || failed(call);
    }
    *done = moved;
    return true;
}

// The count is zeroed before the checks, so a refused call also reports nothing moved.
bool win_read(PortHandle port, void* buffer, uint32_t size, uint32_t* done) {
    if (done != nullptr) *done = 0;
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || buffer == nullptr || done == nullptr) return false;
    return transfer(slot, true, buffer, size, done);
}

bool win_write(PortHandle port, const void* buffer, uint32_t size, uint32_t* done) {
    if (done != nullptr) *done = 0;
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || buffer == nullptr || done == nullptr) return false;
    // The cast only lets both directions share transfer's signature; with reading false the buffer
    // goes to write_file, which takes it as const.
    return transfer(slot, false, const_cast<void*>(buffer), size, done);
}

// ---- Break, line errors, purge, pause ---------------------------------------------------------

bool win_set_break(PortHandle port) {
    PortSlot* slot = slot_of(port);
    return slot != nullptr &&
           (system_calls().set_comm_break(slot->file) != 0 || failed("SetCommBreak"));
}

bool win_clear_break(PortHandle port) {
    PortSlot* slot = slot_of(port);
    return slot != nullptr &&
           (system_calls().clear_comm_break(slot->file) != 0 || failed("ClearCommBreak"));
}

bool win_clear_errors(PortHandle port, uint32_t* errors) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr) return false;
    DWORD mask = 0;
    if (!system_calls().clear_comm_error(slot->file, &mask)) return failed("ClearCommError");
    if (errors != nullptr) *errors = mask;
    return true;
}

bool win_purge(PortHandle port, uint32_t flags) {
    PortSlot* slot = slot_of(port);
    return slot != nullptr &&
           (system_calls().purge_comm(slot->file, flags) != 0 || failed("PurgeComm"));
}

// Goes through sleep_ms, so the pause ends early once the stop signal fires.
void win_sleep(uint32_t ms) {
    sleep_ms(ms);
}

// A device that went away is not told apart here (gone stays false): the transfers fail.
PortError win_last_error() {
    return PortError{g_serial.failed_call.load(std::memory_order_relaxed),
                     g_serial.failed_error.load(std::memory_order_relaxed), false};
}

}  // namespace

bool port_open_hint(const char*, int error, char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = 0;
    const char* hint = nullptr;
    switch (static_cast<DWORD>(error)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            hint = "is the COM number right? see Device Manager, Ports (COM & LPT)";
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            // Windows gives a port to one handle at a time and refuses the next with either.
            hint = "is the port open in another program? Windows lets one program at a time use it";
            break;
        case ERROR_INVALID_NAME:
            hint = "ports are named COM1, COM2, and so on";
            break;
        default:
            return false;
    }
    snprintf(out, size, "%s", hint);
    return true;
}

namespace {

// ---- The op table -----------------------------------------------------------------------------

// Each entry is filled from the function of its own name, so that no entry can be given
// another's, and the count shows that none is left out.
#define VELK_ENTRY(name) (ops.name = win_##name, ++filled.entries)

constexpr FilledTable<SerialOps> system_ops() {
    FilledTable<SerialOps> filled{};
    SerialOps& ops = filled.table;
    VELK_ENTRY(open);
    VELK_ENTRY(get_properties);
    VELK_ENTRY(get_state);
    VELK_ENTRY(set_state);
    VELK_ENTRY(get_timeouts);
    VELK_ENTRY(set_timeouts);
    VELK_ENTRY(set_break);
    VELK_ENTRY(clear_break);
    VELK_ENTRY(clear_errors);
    VELK_ENTRY(purge);
    VELK_ENTRY(read);
    VELK_ENTRY(write);
    VELK_ENTRY(sleep);
    VELK_ENTRY(close);
    VELK_ENTRY(last_error);
    return filled;
}

#undef VELK_ENTRY

// Not on Windows: the low-latency flag (the adapter's driver settings) and RS-485 mode; a handle
// needs no check before an exchange, and a device gone shows in the transfers.
constexpr FilledTable<SerialOps> kSystemOps = system_ops();
static_assert(kSystemOps.complete(6), "every port call but the six optional ones has its entry");

}  // namespace

ReplaceableTable<SerialOps> serial_ops_detail::g_serial_ops{kSystemOps.table};

}  // namespace velk::platform
