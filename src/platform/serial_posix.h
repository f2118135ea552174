// Private to the POSIX serial port: the kernel's terminal settings with their exact rate
// (termios2), in a form that does not need the kernel's termios headers, which clash with the
// C library's. The flag bits are the same values as in <termios.h>.
#pragma once

#include <cstdint>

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

}  // namespace velk::platform
