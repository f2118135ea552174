// Kept apart from the rest of the port code: <asm/termbits.h> cannot share a unit with
// <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "platform/posix/idioms.h"
#include "platform/serial_posix.h"

namespace velk::platform {

static_assert(NCCS == kTtyControlChars, "kernel control characters");

namespace {

struct StandardRate {
    uint32_t rate;
    uint32_t code;
};

// Standard rates keep their classic code, so that settings written by other programs and put
// back by us read the same afterwards.
constexpr StandardRate kStandardRates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

}  // namespace

bool tty_read_attrs(int fd, TtyAttrs* attrs) {
    struct termios2 t = {};
    if (ioctl_retry(fd, TCGETS2, &t) != 0) return false;
    *attrs = TtyAttrs{};
    attrs->iflag = t.c_iflag;
    attrs->oflag = t.c_oflag;
    attrs->cflag = t.c_cflag;
    attrs->lflag = t.c_lflag;
    attrs->line = t.c_line;
    for (int i = 0; i < kTtyControlChars; ++i) attrs->cc[i] = t.c_cc[i];
    attrs->ispeed = t.c_ispeed;
    attrs->ospeed = t.c_ospeed;
    return true;
}

bool tty_write_attrs(int fd, const TtyAttrs& attrs) {
    struct termios2 t = {};
    t.c_iflag = attrs.iflag;
    t.c_oflag = attrs.oflag;
    t.c_cflag = attrs.cflag;
    t.c_lflag = attrs.lflag;
    t.c_line = attrs.line;
    for (int i = 0; i < kTtyControlChars; ++i) t.c_cc[i] = attrs.cc[i];
    t.c_ispeed = attrs.ispeed;
    t.c_ospeed = attrs.ospeed;
    return ioctl_retry(fd, TCSETS2, &t) == 0;
}

void tty_set_speed(TtyAttrs* attrs, uint32_t rate) {
    uint32_t code = BOTHER;
    for (const StandardRate& standard : kStandardRates) {
        if (standard.rate == rate) code = standard.code;
    }
    // The input rate follows the output rate (CIBAUD zero).
    attrs->cflag &= ~static_cast<uint32_t>(CBAUD | CIBAUD);
    attrs->cflag |= code;
    attrs->ispeed = rate;
    attrs->ospeed = rate;
}

uint32_t tty_speed(const TtyAttrs& attrs) {
    return attrs.ospeed;
}

}  // namespace velk::platform
