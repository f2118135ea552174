// The serial-port services over POSIX terminals (Linux), in this order: the port table, open and
// close, properties, settings, time-outs and transfers, break and line errors, the op tables.
//
// Ports are opened non-blocking; a transfer that cannot go at once waits in poll() against a
// deadline on the monotonic clock, so that the total time-out rule holds whatever VMIN/VTIME
// say; the stop signal is polled beside the port so that a stopping server thread is never held
// up by a read.
#include "platform/serial_posix.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fork.h"
#include "platform/lock.h"
#include "platform/posix/descriptor_posix.h"
#include "platform/posix/idioms.h"
#include "platform/posix/system_calls.h"
#include "platform/replaceable_table.h"
#include "platform/serial_port.h"
#include "platform/stop_signal.h"
#include "platform/thread.h"

namespace velk::platform {

namespace {

// ---- The port table ---------------------------------------------------------------------------

// The library uses one port; the others leave room for tests and tools.
constexpr int kMaxPorts = 8;

// Driver counters at the last clear_errors, so that each call reports only what is new.
struct LineCounts {
    int frame = 0;
    int overrun = 0;
    int parity = 0;
    int brk = 0;
    int buf_overrun = 0;
};

struct PortSlot {
    std::atomic<bool> in_use{false};
    int fd = -1;
    FileIdentity identity = {};  // what fd named at the open
    // Set by verify for the one exchange that follows it (see exchange_slot); only the thread
    // that runs the exchange reads or writes it.
    bool verified = false;
    PortTimeouts timeouts = {};
    bool has_counters = false;
    LineCounts counts;
};

// The ports, the latest failure and the op table in use. A port's slot is read by the thread
// that uses the port; the table lock guards opening and closing, and a fork.
struct SerialState {
    PortSlot ports[kMaxPorts];
    Lock table_lock;
    pthread_once_t fork_handlers = PTHREAD_ONCE_INIT;
    // The latest failure's call and errno, for the trace: the handle is not always there to
    // keep it on (an open that failed has none).
    std::atomic<const char*> failed_call{nullptr};
    std::atomic<int> failed_errno{0};
};

SerialState g_serial;

PortSlot* open_slot(PortHandle port) {
    if (port < 0 || port >= kMaxPorts) return nullptr;
    PortSlot* slot = &g_serial.ports[port];
    return slot->in_use.load(std::memory_order_acquire) ? slot : nullptr;
}

// What a terminal answers once its device has gone: an unplugged USB adapter hangs its tty up,
// which then fails every call with EIO (and reads 0), and its name opens nothing until it is
// back (ENOENT, ENODEV, ENXIO); a descriptor that is no longer ours is gone for us as well.
bool error_means_gone(int error) {
    return error == EIO || error == ENODEV || error == ENXIO || error == ENOENT || error == EBADF;
}

// Keeps errno as the failing call left it; returns false for the caller to pass on.
bool failed(const char* call, int error = -1) {
    const int saved = errno;
    g_serial.failed_errno.store(error >= 0 ? error : saved, std::memory_order_relaxed);
    g_serial.failed_call.store(call, std::memory_order_relaxed);
    errno = saved;
    return false;
}

// The slot of an open port, or nullptr for a handle that names none. Also nullptr once the
// descriptor was closed under us: the number may be another file's by now, which must never
// see our bytes.
PortSlot* slot_of(PortHandle port) {
    PortSlot* slot = open_slot(port);
    if (slot == nullptr) return nullptr;
    if (still_ours(slot->fd, slot->identity)) return slot;
    failed("fstat", EBADF);
    return nullptr;
}

// The slot for a call of an exchange: one that verify has just checked is trusted without a
// check of its own.
//
// Why this opens no window for a descriptor closed and reused under us: a check is a snapshot
// in any case, so what matters is what may run between it and each call that uses the number.
// verify runs at the start of send_frame; between it and the write come only the line-error
// query (TIOCGICOUNT, which only reads, and only on a device with counters) and the purge, two
// calls that do not wait and put no byte into any file, so the write follows its check by
// microseconds as it did with a check of its own. The read was never closer to its check than
// the poll before it, which waits up to the whole time-out for the answer; that poll now
// follows the write instead of a check, a few microseconds later. Every call outside an
// exchange (settings, break, RS-485, a read without a verify) still checks for itself.
PortSlot* exchange_slot(PortHandle port) {
    PortSlot* slot = open_slot(port);
    if (slot != nullptr && slot->verified) return slot;
    return slot_of(port);
}

// A forked child lets go of its copies of the ports at once: a copy would keep the parent's
// lock on the port for as long as the child lives. Only the descriptors: the exclusive flag
// and the settings belong to the parent, who still has the port open.
void close_ports_in_child() {
    for (PortSlot& slot : g_serial.ports) {
        if (!slot.in_use.load(std::memory_order_relaxed)) continue;
        close_if_ours(slot.fd, slot.identity);
        slot.fd = -1;
        slot.in_use.store(false, std::memory_order_relaxed);
    }
    g_serial.table_lock.release();
}

void lock_table() {
    g_serial.table_lock.acquire();
}
void unlock_table() {
    g_serial.table_lock.release();
}
void register_fork_handlers() {
    at_fork(lock_table, unlock_table, close_ports_in_child);
}

bool read_counts(int fd, LineCounts* counts) {
    serial_icounter_struct icount = {};
    if (ioctl_retry(fd, TIOCGICOUNT, &icount) != 0) return false;
    *counts =
        LineCounts{icount.frame, icount.overrun, icount.parity, icount.brk, icount.buf_overrun};
    return true;
}

// ---- Open and close ---------------------------------------------------------------------------

OpenResult posix_open(const char* name, PortHandle* out) {
    *out = kInvalidPort;
    if (name == nullptr) return OpenResult::failed;
    pthread_once(&g_serial.fork_handlers, register_fork_handlers);
    const SystemCalls& calls = system_calls();
    // From the open until the slot holds the descriptor, so that a fork in between cannot
    // leave the child a copy that it does not know of.
    LockGuard lock(g_serial.table_lock);
    int fd = retry_on_eintr(
        [&] { return calls.open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0); });
    // EBUSY: another opener set TIOCEXCL.
    if (fd < 0) {
        failed("open");
        return errno == EBUSY ? OpenResult::busy : OpenResult::failed;
    }

    // The lock closes the window that TIOCEXCL alone leaves between two openers, and holds also
    // against a privileged one, whom TIOCEXCL lets through.
    int rc = retry_on_eintr([&] { return calls.flock(fd, LOCK_EX | LOCK_NB); });
    if (rc != 0) {
        failed("flock");
        const bool held = errno == EWOULDBLOCK;
        calls.close(fd);
        return held ? OpenResult::busy : OpenResult::failed;
    }
    // Refused on anything but a terminal; get_properties then tells that it is no serial port.
    (void)calls.ioctl(fd, TIOCEXCL, nullptr);
    fd = keep_high(fd);
    FileIdentity identity;
    if (!identity_of(fd, &identity)) {
        failed("fstat");
        calls.close(fd);
        return OpenResult::failed;
    }

    for (int i = 0; i < kMaxPorts; ++i) {
        PortSlot& slot = g_serial.ports[i];
        if (slot.in_use.load(std::memory_order_relaxed)) continue;
        slot.fd = fd;
        slot.identity = identity;
        slot.verified = false;
        slot.timeouts = PortTimeouts{};
        slot.has_counters = read_counts(fd, &slot.counts);
        slot.in_use.store(true, std::memory_order_release);
        *out = i;
        return OpenResult::opened;
    }
    (void)calls.ioctl(fd, TIOCNXCL, nullptr);
    calls.close(fd);
    failed("open", EMFILE);  // our own table of ports is full
    return OpenResult::failed;
}

bool posix_close(PortHandle port) {
    LockGuard lock(g_serial.table_lock);
    PortSlot* slot = open_slot(port);
    if (slot == nullptr) return false;
    bool closed = true;
    // A descriptor closed under us is given up without touching the number.
    if (still_ours(slot->fd, slot->identity)) {
        const SystemCalls& calls = system_calls();
        // The exclusive flag outlives our descriptor while others hold the tty open.
        (void)calls.ioctl(slot->fd, TIOCNXCL, nullptr);
        // The descriptor is gone whatever close says; only EINTR is no failure.
        closed = calls.close(slot->fd) == 0 || errno == EINTR || failed("close");
    }
    slot->fd = -1;
    slot->verified = false;
    slot->in_use.store(false, std::memory_order_release);
    return closed;
}

// ---- Properties -------------------------------------------------------------------------------

bool posix_get_properties(PortHandle port, PortProps* props) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || props == nullptr) return false;
    if (!system_calls().isatty(slot->fd)) return failed("isatty");
    // Linux sets any rate on a terminal (BOTHER), so every rate of the library's table is offered.
    props->settable_baud =
        kBaud9600 | kBaud14400 | kBaud19200 | kBaud38400 | kBaud57600 | kBaud115200;
    return true;
}

// ---- Settings ---------------------------------------------------------------------------------

constexpr uint32_t kRawClearedInput = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL;
constexpr uint32_t kRawClearedLocal = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
constexpr uint32_t kRawSetControl = CLOCAL | CREAD;

uint32_t dtr_control(uint32_t flags) {
    return (flags >> kFlagDtrControlShift) & 3u;
}
uint32_t rts_control(uint32_t flags) {
    return (flags >> kFlagRtsControlShift) & 3u;
}

// "Binary" on this side means the library's raw mode: no line discipline processing, reads
// governed by our own time-outs, and the modem's carrier ignored.
bool is_raw(const TtyAttrs& attrs) {
    return (attrs.iflag & kRawClearedInput) == 0 && (attrs.oflag & OPOST) == 0 &&
           (attrs.lflag & kRawClearedLocal) == 0 &&
           (attrs.cflag & kRawSetControl) == kRawSetControl && attrs.cc[VMIN] == 0 &&
           attrs.cc[VTIME] == 0;
}

void make_raw(TtyAttrs* attrs) {
    attrs->iflag &= ~kRawClearedInput;
    attrs->oflag &= ~static_cast<uint32_t>(OPOST);
    attrs->lflag &= ~kRawClearedLocal;
    attrs->cflag |= kRawSetControl;
    attrs->cc[VMIN] = 0;
    attrs->cc[VTIME] = 0;
}

uint8_t byte_size_of(uint32_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

uint8_t parity_of(uint32_t cflag) {
    if ((cflag & PARENB) == 0) return 0;
    const bool odd = (cflag & PARODD) != 0;
    if ((cflag & CMSPAR) != 0) return odd ? 3 : 4;
    return odd ? 1 : 2;
}

void set_bit(uint32_t* word, uint32_t bit, bool on) {
    if (on) {
        *word |= bit;
    } else {
        *word &= ~bit;
    }
}

}  // namespace

void tty_to_settings(const TtyAttrs& attrs, PortSettings* s) {
    s->baud_rate = tty_speed(attrs);
    s->byte_size = byte_size_of(attrs.cflag);
    s->parity = parity_of(attrs.cflag);
    s->stop_bits = (attrs.cflag & CSTOPB) != 0 ? 2 : 0;
    uint32_t flags = 0;
    if (is_raw(attrs)) flags |= kFlagBinary;
    if ((attrs.iflag & INPCK) != 0) flags |= kFlagParity;
    if ((attrs.cflag & CRTSCTS) != 0) {
        flags |= kFlagOutxCtsFlow;
        flags |= 2u << kFlagRtsControlShift;
    }
    if ((attrs.iflag & IXON) != 0) flags |= kFlagOutX;
    if ((attrs.iflag & IXOFF) != 0) flags |= kFlagInX;
    s->flags = flags;
    s->xon_lim = 0;
    s->xoff_lim = 0;
    s->xon_char = static_cast<char>(attrs.cc[VSTART]);
    s->xoff_char = static_cast<char>(attrs.cc[VSTOP]);
    s->error_char = 0;
    s->eof_char = static_cast<char>(attrs.cc[VEOF]);
    s->evt_char = 0;
}

bool tty_from_settings(const PortSettings& s, TtyAttrs* attrs) {
    PortSettings now = {};
    tty_to_settings(*attrs, &now);

    if (s.baud_rate != now.baud_rate) {
        if (s.baud_rate == 0) return false;
        tty_set_speed(attrs, s.baud_rate);
    }
    if (s.byte_size != now.byte_size) {
        static constexpr uint32_t kSizes[] = {CS5, CS6, CS7, CS8};
        if (s.byte_size < 5 || s.byte_size > 8) return false;
        attrs->cflag = (attrs->cflag & ~static_cast<uint32_t>(CSIZE)) | kSizes[s.byte_size - 5];
    }
    if (s.parity != now.parity) {
        if (s.parity > 4) return false;
        attrs->cflag &= ~static_cast<uint32_t>(PARENB | PARODD | CMSPAR);
        if (s.parity == 1) attrs->cflag |= PARENB | PARODD;
        if (s.parity == 2) attrs->cflag |= PARENB;
        if (s.parity == 3) attrs->cflag |= PARENB | PARODD | CMSPAR;
        if (s.parity == 4) attrs->cflag |= PARENB | CMSPAR;
    }
    if (s.stop_bits != now.stop_bits) {
        // One and a half stop bits do not exist here.
        if (s.stop_bits != 0 && s.stop_bits != 2) return false;
        set_bit(&attrs->cflag, CSTOPB, s.stop_bits == 2);
    }
    if ((s.flags & kFlagParity) != (now.flags & kFlagParity)) {
        set_bit(&attrs->iflag, INPCK, (s.flags & kFlagParity) != 0);
    }
    // One kernel flag stands for both directions of hardware handshake.
    const bool want_crtscts = (s.flags & kFlagOutxCtsFlow) != 0 || rts_control(s.flags) == 2;
    if (want_crtscts != ((attrs->cflag & CRTSCTS) != 0)) {
        set_bit(&attrs->cflag, CRTSCTS, want_crtscts);
    }
    if ((s.flags & kFlagOutX) != (now.flags & kFlagOutX)) {
        set_bit(&attrs->iflag, IXON, (s.flags & kFlagOutX) != 0);
    }
    if ((s.flags & kFlagInX) != (now.flags & kFlagInX)) {
        set_bit(&attrs->iflag, IXOFF, (s.flags & kFlagInX) != 0);
    }
    if (s.xon_char != now.xon_char) attrs->cc[VSTART] = static_cast<uint8_t>(s.xon_char);
    if (s.xoff_char != now.xoff_char) attrs->cc[VSTOP] = static_cast<uint8_t>(s.xoff_char);
    if (s.eof_char != now.eof_char) attrs->cc[VEOF] = static_cast<uint8_t>(s.eof_char);
    // Only towards raw: the way back to a cooked mode is the native settings saved with it.
    if ((s.flags & kFlagBinary) != 0 && (now.flags & kFlagBinary) == 0) make_raw(attrs);
    return true;
}

namespace {

static_assert(sizeof(TtyAttrs) <= sizeof(PortSettings::native), "native settings fit");

bool posix_get_state(PortHandle port, PortSettings* s) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || s == nullptr) return false;
    TtyAttrs attrs = {};
    if (!tty_read_attrs(slot->fd, &attrs)) return failed("TCGETS2");
    tty_to_settings(attrs, s);
    int lines = 0;
    // Devices without modem lines (a pty) refuse this: their lines read as off.
    if (ioctl_retry(slot->fd, TIOCMGET, &lines) == 0) {
        if ((lines & TIOCM_DTR) != 0) s->flags |= 1u << kFlagDtrControlShift;
        if ((attrs.cflag & CRTSCTS) == 0 && (lines & TIOCM_RTS) != 0) {
            s->flags |= 1u << kFlagRtsControlShift;
        }
    }
    std::memset(s->native, 0, sizeof s->native);
    std::memcpy(s->native, &attrs, sizeof attrs);
    s->native_valid = true;
    return true;
}

void set_line(int fd, int line, bool on) {
    // Ignored where the device has no modem lines.
    (void)ioctl_retry(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

bool posix_set_state(PortHandle port, const PortSettings* s) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || s == nullptr) return false;
    TtyAttrs attrs = {};
    if (s->native_valid) {
        std::memcpy(&attrs, s->native, sizeof attrs);
    } else if (!tty_read_attrs(slot->fd, &attrs)) {
        return failed("TCGETS2");
    }
    if (!tty_from_settings(*s, &attrs)) return failed("TCSETS2", EINVAL);
    if (!tty_write_attrs(slot->fd, attrs)) return failed("TCSETS2");
    // Handshake and toggle modes have no separate line setting here.
    const uint32_t dtr = dtr_control(s->flags);
    if (dtr <= 1) set_line(slot->fd, TIOCM_DTR, dtr == 1);
    const uint32_t rts = rts_control(s->flags);
    if (rts <= 1) set_line(slot->fd, TIOCM_RTS, rts == 1);
    return true;
}

// ---- Time-outs and transfers ------------------------------------------------------------------

// The time-outs live in the slot: no descriptor is touched, so none is checked.
bool posix_get_timeouts(PortHandle port, PortTimeouts* timeouts) {
    PortSlot* slot = open_slot(port);
    if (slot == nullptr || timeouts == nullptr) return false;
    *timeouts = slot->timeouts;
    return true;
}

bool posix_set_timeouts(PortHandle port, const PortTimeouts* timeouts) {
    PortSlot* slot = open_slot(port);
    if (slot == nullptr || timeouts == nullptr) return false;
    slot->timeouts = *timeouts;
    return true;
}

int64_t now_ns() {
    timespec ts = {};
    system_calls().clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// No deadline when both parts are 0, as on Windows.
constexpr int64_t kNoDeadline = -1;

int64_t deadline_for(uint32_t multiplier, uint32_t constant, uint32_t size) {
    if (multiplier == 0 && constant == 0) return kNoDeadline;
    const int64_t total_ms = static_cast<int64_t>(multiplier) * size + constant;
    return now_ns() + total_ms * 1000000;
}

enum class Wait { ready, timed_out, stopped, failed };

// The poll's time-out for a deadline, rounded up; -1 for none, 0 once it has passed.
int poll_timeout_ms(int64_t deadline) {
    if (deadline == kNoDeadline) return -1;
    const int64_t left = deadline - now_ns();
    if (left <= 0) return 0;
    const int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until the port has `events`, the deadline passes or the stop signal fires. Ends never
// before the deadline: the poll time is rounded up.
Wait wait_port(int fd, short events, int64_t deadline) {
    for (;;) {
        if (stop_signal_fired()) return Wait::stopped;
        const int stop_fd = stop_signal_fd();
        if (poll_timeout_ms(deadline) == 0) return Wait::timed_out;
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        // A signal that cuts the poll short polls again, for what is left of the time.
        const int rc = retry_on_eintr([&] {
            return system_calls().poll(fds, stop_fd >= 0 ? 2 : 1, poll_timeout_ms(deadline));
        });
        if (rc < 0) return Wait::failed;
        if (rc == 0) continue;
        if (stop_fd >= 0 && fds[1].revents != 0) {
            if (stop_signal_fired()) return Wait::stopped;
            // Readable while not fired: the number is no longer our pipe's.
            stop_signal_repair();
            continue;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            errno = EBADF;
            return Wait::failed;
        }
        // A hang-up or error is ready too: the transfer that follows reports it.
        if (fds[0].revents != 0) return Wait::ready;
    }
}

bool read_port(PortSlot* slot, void* buffer, uint32_t size, uint32_t* done) {
    const int64_t deadline = deadline_for(slot->timeouts.read_total_multiplier,
                                          slot->timeouts.read_total_constant, size);
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (*done < size) {
        const Wait wait = wait_port(slot->fd, POLLIN, deadline);
        if (wait == Wait::failed) return failed("poll");
        if (wait != Wait::ready) return true;  // a short count, not an error
        const ssize_t n = retry_on_eintr(
            [&] { return system_calls().read(slot->fd, bytes + *done, size - *done); });
        if (n > 0) {
            *done += static_cast<uint32_t>(n);
            continue;
        }
        // Readable yet nothing to read: the device went away (a hung-up tty reads 0).
        if (n == 0) return failed("read", EIO);
        if (errno == EAGAIN) continue;
        return failed("read");
    }
    return true;
}

// The read ends the exchange that verify began.
bool posix_read(PortHandle port, void* buffer, uint32_t size, uint32_t* done) {
    if (done != nullptr) *done = 0;
    PortSlot* slot = exchange_slot(port);
    if (slot == nullptr || buffer == nullptr || done == nullptr) return false;
    const bool ok = read_port(slot, buffer, size, done);
    slot->verified = false;
    return ok;
}

bool posix_write(PortHandle port, const void* buffer, uint32_t size, uint32_t* done) {
    if (done != nullptr) *done = 0;
    PortSlot* slot = exchange_slot(port);
    if (slot == nullptr || buffer == nullptr || done == nullptr) return false;
    const int64_t deadline = deadline_for(slot->timeouts.write_total_multiplier,
                                          slot->timeouts.write_total_constant, size);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // The write first: the output queue nearly always has room for a frame, and a poll before
    // every write would cost a system call for nothing. Only a write that would block waits.
    while (*done < size) {
        const ssize_t n = retry_on_eintr(
            [&] { return system_calls().write(slot->fd, bytes + *done, size - *done); });
        if (n > 0) {
            *done += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0) return failed("write", EIO);
        if (errno != EAGAIN) return failed("write");
        const Wait wait = wait_port(slot->fd, POLLOUT, deadline);
        if (wait == Wait::failed) return failed("poll");
        if (wait != Wait::ready) return true;
    }
    return true;
}

// ---- Break, line errors, purge, pause ---------------------------------------------------------

bool posix_set_break(PortHandle port) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr) return false;
    return ioctl_retry(slot->fd, TIOCSBRK, nullptr) == 0 || failed("TIOCSBRK");
}

bool posix_clear_break(PortHandle port) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr) return false;
    return ioctl_retry(slot->fd, TIOCCBRK, nullptr) == 0 || failed("TIOCCBRK");
}

bool posix_clear_errors(PortHandle port, uint32_t* errors) {
    PortSlot* slot = exchange_slot(port);
    if (slot == nullptr) return false;
    uint32_t mask = 0;
    LineCounts now = {};
    if (slot->has_counters && read_counts(slot->fd, &now)) {
        const LineCounts& was = slot->counts;
        if (now.buf_overrun != was.buf_overrun) mask |= kLineRxOver;
        if (now.overrun != was.overrun) mask |= kLineOverrun;
        if (now.parity != was.parity) mask |= kLineParity;
        if (now.frame != was.frame) mask |= kLineFrame;
        if (now.brk != was.brk) mask |= kLineBreak;
        slot->counts = now;
    }
    if (errors != nullptr) *errors = mask;
    return true;
}

bool posix_purge(PortHandle port, uint32_t flags) {
    PortSlot* slot = exchange_slot(port);
    if (slot == nullptr) return false;
    const bool tx = (flags & kPurgeTxClear) != 0;
    const bool rx = (flags & kPurgeRxClear) != 0;
    if (!tx && !rx) return true;
    const int queue = tx && rx ? TCIOFLUSH : tx ? TCOFLUSH : TCIFLUSH;
    return system_calls().tcflush(slot->fd, queue) == 0 || failed("tcflush");
}

void posix_sleep(uint32_t ms) {
    sleep_ms(ms);
}

PortError posix_last_error() {
    const int error = g_serial.failed_errno.load(std::memory_order_relaxed);
    return PortError{g_serial.failed_call.load(std::memory_order_relaxed), error,
                     error_means_gone(error)};
}

bool posix_verify(PortHandle port) {
    PortSlot* slot = open_slot(port);
    if (slot == nullptr) return false;
    slot->verified = still_ours(slot->fd, slot->identity);
    return slot->verified || failed("fstat", EBADF);
}

// A hung-up terminal polls POLLHUP (with POLLERR for a USB adapter pulled out) whatever it is
// asked for, so asking for nothing finds exactly that, without waiting.
bool posix_still_there(PortHandle port) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr) return false;
    pollfd fd = {slot->fd, 0, 0};
    const int rc = retry_on_eintr([&] { return system_calls().poll(&fd, 1, 0); });
    if (rc < 0) return failed("poll");
    if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return failed("poll", (fd.revents & POLLNVAL) != 0 ? EBADF : EIO);
    }
    return true;
}

// ---- Low latency and RS-485 -------------------------------------------------------------------
//
// Both are refused by devices that lack them (a pty: ENOTTY), which the port driver expects.

bool posix_get_low_latency(PortHandle port, bool* on) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || on == nullptr) return false;
    serial_struct info = {};
    if (ioctl_retry(slot->fd, TIOCGSERIAL, &info) != 0) return failed("TIOCGSERIAL");
    *on = (info.flags & ASYNC_LOW_LATENCY) != 0;
    return true;
}

bool posix_set_low_latency(PortHandle port, bool on) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr) return false;
    serial_struct info = {};
    if (ioctl_retry(slot->fd, TIOCGSERIAL, &info) != 0) return failed("TIOCGSERIAL");
    if (on) {
        info.flags |= ASYNC_LOW_LATENCY;
    } else {
        info.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
    }
    if (ioctl_retry(slot->fd, TIOCSSERIAL, &info) != 0) return failed("TIOCSSERIAL");
    return true;
}

static_assert(sizeof(serial_rs485) <= sizeof(Rs485Settings::native), "RS-485 settings fit");

bool posix_get_rs485(PortHandle port, Rs485Settings* s) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || s == nullptr) return false;
    serial_rs485 conf = {};
    if (ioctl_retry(slot->fd, TIOCGRS485, &conf) != 0) return failed("TIOCGRS485");
    s->flags = conf.flags;
    s->delay_rts_before_send = conf.delay_rts_before_send;
    s->delay_rts_after_send = conf.delay_rts_after_send;
    std::memset(s->native, 0, sizeof s->native);
    std::memcpy(s->native, &conf, sizeof conf);
    s->native_valid = true;
    return true;
}

bool posix_set_rs485(PortHandle port, const Rs485Settings* s) {
    PortSlot* slot = slot_of(port);
    if (slot == nullptr || s == nullptr) return false;
    serial_rs485 conf = {};
    if (s->native_valid) std::memcpy(&conf, s->native, sizeof conf);
    conf.flags = s->flags;
    conf.delay_rts_before_send = s->delay_rts_before_send;
    conf.delay_rts_after_send = s->delay_rts_after_send;
    if (ioctl_retry(slot->fd, TIOCSRS485, &conf) != 0) return failed("TIOCSRS485");
    return true;
}

// ---- Advice on a refused open ----------------------------------------------------------------

bool in_group(gid_t gid) {
    const SystemCalls& calls = system_calls();
    if (calls.getegid() == gid) return true;
    gid_t groups[256];
    const int n = calls.getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] == gid) return true;
    }
    return false;
}

// The name of a group from /etc/group, read through a fixed buffer; "" when not found.
void group_name(gid_t gid, char* out, size_t size) {
    out[0] = 0;
    const SystemCalls& calls = system_calls();
    const int fd = calls.open("/etc/group", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return;
    char text[16384];
    size_t used = 0;
    ssize_t n;
    while (used < sizeof text - 1 && (n = retry_on_eintr([&] {
                                          return calls.read(fd, text + used,
                                                            sizeof text - 1 - used);
                                      })) > 0) {
        used += static_cast<size_t>(n);
    }
    calls.close(fd);
    text[used] = 0;
    // Lines are name:password:gid:members.
    for (char* line = text; line != nullptr && *line != 0;) {
        char* end = std::strchr(line, '\n');
        if (end != nullptr) *end = 0;
        char* first = std::strchr(line, ':');
        char* second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
        if (second != nullptr) {
            char* after = nullptr;
            const unsigned long id = std::strtoul(second + 1, &after, 10);
            if (after != second + 1 && *after == ':' && id == gid &&
                static_cast<size_t>(first - line) < size) {
                std::memcpy(out, line, static_cast<size_t>(first - line));
                out[first - line] = 0;
                return;
            }
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
}

}  // namespace

bool port_open_hint(const char* name, int error, char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    out[0] = 0;
    if (name == nullptr) return false;
    struct stat st;
    if (error == ENOENT) {
        snprintf(out, size,
                 "no such device; is the adapter plugged in? A name from "
                 "/dev/serial/by-id/ stays the same across replugging");
        return true;
    }
    if (error != EACCES || system_calls().fstatat(AT_FDCWD, name, &st, 0) != 0) return false;
    if ((st.st_mode & S_IRGRP) == 0 || (st.st_mode & S_IWGRP) == 0 || in_group(st.st_gid)) {
        return false;
    }
    char group[64];
    group_name(st.st_gid, group, sizeof group);
    if (group[0] == 0) snprintf(group, sizeof group, "%lu", static_cast<unsigned long>(st.st_gid));
    snprintf(out, size,
             "the device belongs to group %s, which this user is not in: "
             "sudo usermod -aG %s $USER, then log in again",
             group, group);
    return true;
}

namespace {

// ---- The op tables ----------------------------------------------------------------------------

// Each entry is filled from the function of its own name, so that no entry can be given
// another's, and the count shows that none is left out.
#define VELK_ENTRY(name) (ops.name = posix_##name, ++filled.entries)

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
    VELK_ENTRY(get_low_latency);
    VELK_ENTRY(set_low_latency);
    VELK_ENTRY(get_rs485);
    VELK_ENTRY(set_rs485);
    VELK_ENTRY(verify);
    VELK_ENTRY(still_there);
    return filled;
}

#undef VELK_ENTRY

constexpr FilledTable<SerialOps> kSystemOps = system_ops();
static_assert(kSystemOps.complete(), "every port call has its entry");

}  // namespace

ReplaceableTable<SerialOps> serial_ops_detail::g_serial_ops{kSystemOps.table};

}  // namespace velk::platform
