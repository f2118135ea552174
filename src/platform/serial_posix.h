// Private to the POSIX serial port: the kernel's terminal settings with their exact rate
// (termios2), in a form that does not need the kernel's termios headers, which clash with the
// C library's. The flag bits are the same values as in <termios.h>.
#pragma once

#include <cstdint>

#include "platform/serial_port.h"

namespace velk::platform {

constexpr int kTtyControlChars = 19;  // the kernel's NCCS

struct TtyAttrs {
    uint32_t iflag;
    uint32_t oflag;
    uint32_t cflag;
    uint32_t lflag;
    uint8_t line;
    uint8_t cc[kTtyControlChars];
    uint32_t ispeed;
    uint32_t ospeed;
};

// TCGETS2 / TCSETS2.
bool tty_read_attrs(int fd, TtyAttrs* attrs);
bool tty_write_attrs(int fd, const TtyAttrs& attrs);
// Sets input and output to one rate, any rate: a standard rate by its code, others as BOTHER.
void tty_set_speed(TtyAttrs* attrs, uint32_t rate);
uint32_t tty_speed(const TtyAttrs& attrs);

// The DCB fields that terminal settings express. Modem lines (DTR, RTS enable) are not part of
// them and read as off; fBinary is set when the settings are the library's raw mode (no input,
// output or local processing, CLOCAL and CREAD, VMIN = VTIME = 0).
void tty_to_settings(const TtyAttrs& attrs, PortSettings* settings);
// Puts the fields over attrs, changing only what differs from what attrs already express, so
// that fields read from settings and put back leave every bit as it was. fBinary only ever
// makes the settings raw. False for a value the terminal cannot take (1.5 stop bits, a byte
// size outside 5 to 8, parity past space, rate 0).
bool tty_from_settings(const PortSettings& settings, TtyAttrs* attrs);

}  // namespace velk::platform
