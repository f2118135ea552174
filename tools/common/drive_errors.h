/* Words for the drive error codes that the library itself gives a meaning, for programs that
 * report them. A drive sends its code (0 to 255) with the error flag of its answer; the
 * meaning of most codes belongs to the drive's own manual. */
#ifndef VELKCOM_DRIVE_ERRORS_H
#define VELKCOM_DRIVE_ERRORS_H

#include <stdint.h>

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

#endif
