/* Words for the link states and port errors of velkcom.h, for programs that report them. */
#ifndef VELKCOM_LINK_WORDS_H
#define VELKCOM_LINK_WORDS_H

#include "velkcom.h"

/* Returns a string literal for any value, never null, so the result can go straight to printf and
   must not be freed or changed. */
static inline const char* velk_state_name(int32_t state) {
    switch (state) {
        case LINK_IDLE: return "idle or not bound";
        case LINK_WAIT_INIT: return "waiting for init";
        case LINK_INIT_FAILED: return "initialisation failed";
        case LINK_INITIALIZING: return "initialising";
        case LINK_READY: return "ready";
        default: return "unknown";
    }
}

/* Zero, meaning no port error, reads "none", while a code without a case here reads "unknown"; a
   new code needs its own case to be named. */
static inline const char* velk_sio_error_name(int32_t code) {
    switch (code) {
        case 0: return "none";
        case SIO_ERR_PORT_BUSY: return "port held by another user";
        case SIO_ERR_PORT_OPEN: return "port could not be opened";
        case SIO_ERR_PORT_STATE: return "not a serial port";
        case SIO_ERR_PORT_TIMEOUTS: return "port time-outs could not be read";
        case SIO_ERR_BAUD: return "baud rate could not be applied";
        default: return "unknown";
    }
}

#endif
