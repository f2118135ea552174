/* Words for the drive error codes that the library itself gives a meaning, for programs that
 * report them. A drive sends its code (0 to 255) with the error flag of its answer; the
 * meaning of most codes belongs to the drive's own manual. */
#ifndef VELKCOM_DRIVE_ERRORS_H
#define VELKCOM_DRIVE_ERRORS_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "velkcom.h"

/* The code with which a drive answers the opening of a table that it holds open already; the
 * table functions take it for a successful opening. */
#define VELK_DRIVE_ERR_TABLE_OPEN 248

/* The meaning of a drive error code, or a null pointer where the library knows none. */
static inline const char* velk_drive_error_meaning(int32_t code) {
    switch (code) {
        case 0:
            return "no error";
        case VELK_DRIVE_ERR_TABLE_OPEN:
            return "table open already (accepted on a table opening)";
        default:
            return 0;
    }
}

/* "drive error 248 (0xF8: table open already ...)": the number always, the meaning where the
 * library knows one; into out, cut to its size and always terminated. Returns out. */
static inline char* velk_drive_error_text(int32_t code, char* out, size_t size) {
    const char* meaning = velk_drive_error_meaning(code);
    if (out == NULL || size == 0) return out;
    snprintf(out, size, "drive error %d (0x%02X%s%s)", (int)code, (unsigned)code,
             meaning ? ": " : "", meaning ? meaning : "");
    return out;
}

/* After a call to `axis` failed: whether the drive refused it, answering with its error flag
 * set (*code then holds its error code), rather than staying silent. It reads the
 * status-written flag, which the caller clears with reset_stwrf before the call. */
static inline bool velk_drive_refused(int32_t axis, int32_t* code) {
    uint8_t status[4] = {0, 0, 0, 0};
    if (check_stwrf(axis) != 1 || get_status(axis, status) != 1 || (status[3] & 0x80) == 0)
        return false;
    if (code) *code = status[2];
    return true;
}

#endif
