/*
 * velkcom_text.h: names and meanings of the codes that velkcom.h hands out, for programs that
 * report them: the link states of get_velk_state, the port errors of get_sio_error and the
 * line-error bits of get_com_errlog. Only static (inline) functions: nothing here is part of
 * the library's exported interface, and the header works from C (C89 on) and C++.
 *
 * The library can also say why, line by line: set VELKCOM_TRACE=stderr (or a file path)
 * before starting the program.
 */
#ifndef VELKCOM_TEXT_H
#define VELKCOM_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "velkcom.h"

/* C89 has no inline: there the GNU and Microsoft spellings serve, else plain static functions
 * (the compiler may then warn about the ones a program does not call). */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define VELK_TEXT_FUNCTION static inline
#elif defined(__GNUC__)
#define VELK_TEXT_FUNCTION static __inline__
#elif defined(_MSC_VER)
#define VELK_TEXT_FUNCTION static __inline
#else
#define VELK_TEXT_FUNCTION static
#endif

/* Line-error bits of get_com_errlog (the meanings of the Windows CE_ values). */
#define VELK_CE_RXOVER 0x0001u   /* the input buffer overflowed */
#define VELK_CE_OVERRUN 0x0002u  /* a character was lost: the port read too late */
#define VELK_CE_RXPARITY 0x0004u /* parity error */
#define VELK_CE_FRAME 0x0008u    /* framing error: wrong rate, or noise on the line */
#define VELK_CE_BREAK 0x0010u    /* a break was detected */

/* The rate in baud of a baud code (init_velk_config, get_current_baud); -1 for a code outside
 * the table, which the library runs at 9600 baud. */
VELK_TEXT_FUNCTION int32_t velk_baud_rate(int32_t code) {
    switch (code) {
        case 4:
            return 9600;
        case 5:
            return 19200;
        case 6:
            return 38400;
        case 17:
            return 14400;
        case 19:
            return 57600;
        case 20:
            return 115200;
        default:
            return -1;
    }
}

/* The name of a link state, as velkcom.h spells it ("LINK_READY"); "unknown" for others. */
VELK_TEXT_FUNCTION const char* velk_link_state_name(int32_t state) {
    switch (state) {
        case LINK_IDLE:
            return "LINK_IDLE";
        case LINK_WAIT_INIT:
            return "LINK_WAIT_INIT";
        case LINK_INIT_FAILED:
            return "LINK_INIT_FAILED";
        case LINK_INITIALIZING:
            return "LINK_INITIALIZING";
        case LINK_READY:
            return "LINK_READY";
        default:
            return "unknown";
    }
}

/* What a link state means, in a few words. */
VELK_TEXT_FUNCTION const char* velk_link_state_text(int32_t state) {
    switch (state) {
        case LINK_IDLE:
            return "idle or not bound";
        case LINK_WAIT_INIT:
            return "waiting for init";
        case LINK_INIT_FAILED:
            return "initialisation failed";
        case LINK_INITIALIZING:
            return "initialising";
        case LINK_READY:
            return "ready";
        default:
            return "unknown";
    }
}

/* The name of a port error ("SIO_ERR_PORT_OPEN"); "none" for 0. */
VELK_TEXT_FUNCTION const char* velk_sio_error_name(int32_t code) {
    switch (code) {
        case 0:
            return "none";
        case SIO_ERR_PORT_BUSY:
            return "SIO_ERR_PORT_BUSY";
        case SIO_ERR_PORT_OPEN:
            return "SIO_ERR_PORT_OPEN";
        case SIO_ERR_PORT_STATE:
            return "SIO_ERR_PORT_STATE";
        case SIO_ERR_PORT_TIMEOUTS:
            return "SIO_ERR_PORT_TIMEOUTS";
        case SIO_ERR_BAUD:
            return "SIO_ERR_BAUD";
        case SIO_ERR_PORT_LOST:
            return "SIO_ERR_PORT_LOST";
        default:
            return "unknown";
    }
}

/* What a port error means. */
VELK_TEXT_FUNCTION const char* velk_sio_error_text(int32_t code) {
    switch (code) {
        case 0:
            return "none";
        case SIO_ERR_PORT_BUSY:
            return "port held by another user";
        case SIO_ERR_PORT_OPEN:
            return "port could not be opened";
        case SIO_ERR_PORT_STATE:
            return "not a serial port";
        case SIO_ERR_PORT_TIMEOUTS:
            return "port time-outs could not be read";
        case SIO_ERR_BAUD:
            return "baud rate could not be applied";
        case SIO_ERR_PORT_LOST:
            return "port went away (adapter unplugged?)";
        default:
            return "unknown";
    }
}

/* The name of one line-error bit ("CE_FRAME"); NULL for a bit without one. */
VELK_TEXT_FUNCTION const char* velk_com_error_name(uint32_t bit) {
    switch (bit) {
        case VELK_CE_RXOVER:
            return "CE_RXOVER";
        case VELK_CE_OVERRUN:
            return "CE_OVERRUN";
        case VELK_CE_RXPARITY:
            return "CE_RXPARITY";
        case VELK_CE_FRAME:
            return "CE_FRAME";
        case VELK_CE_BREAK:
            return "CE_BREAK";
        default:
            return NULL;
    }
}

/* What one line-error bit means; NULL for a bit without a meaning. */
VELK_TEXT_FUNCTION const char* velk_com_error_text(uint32_t bit) {
    switch (bit) {
        case VELK_CE_RXOVER:
            return "input buffer overflow";
        case VELK_CE_OVERRUN:
            return "character lost (overrun)";
        case VELK_CE_RXPARITY:
            return "parity error";
        case VELK_CE_FRAME:
            return "framing error";
        case VELK_CE_BREAK:
            return "break detected";
        default:
            return NULL;
    }
}

/*
 * The names of the bits set in a mask, joined by "|" ("CE_OVERRUN|CE_FRAME"; "none" for 0;
 * bits without a name as hex), into out, cut to its size and always terminated. Returns out.
 */
VELK_TEXT_FUNCTION char* velk_com_errors_text(uint32_t mask, char* out, size_t size) {
    static const char hex[] = "0123456789ABCDEF";
    size_t used = 0;
    uint32_t bit;
    if (out == NULL || size == 0) return out;
    out[0] = 0;
    if (mask == 0) {
        const char* none = "none";
        while (*none && used + 1 < size) out[used++] = *none++;
        out[used] = 0;
        return out;
    }
    for (bit = 1; bit != 0; bit <<= 1) {
        char unnamed[11];
        const char* name;
        if ((mask & bit) == 0) continue;
        name = velk_com_error_name(bit);
        if (name == NULL) {
            int i;
            unnamed[0] = '0';
            unnamed[1] = 'x';
            for (i = 0; i < 8; ++i) unnamed[2 + i] = hex[(bit >> (28 - 4 * i)) & 15u];
            unnamed[10] = 0;
            name = unnamed;
        }
        if (used > 0 && used + 1 < size) out[used++] = '|';
        while (*name && used + 1 < size) out[used++] = *name++;
    }
    out[used] = 0;
    return out;
}

#endif
