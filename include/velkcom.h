/*
 * velkcom.h - drive up to sixteen servo drives on one serial line.
 *
 * Every function returns a signed 32-bit integer: 1 for success and 0 for failure, unless it
 * is documented as a getter. Axes are numbered 0 to 15; an axis outside that range is refused
 * with 0 before anything is sent or written. A null pointer where a buffer is expected is
 * refused the same way.
 *
 * Threads: any number of application threads may call the functions at the same time; one
 * lock serialises them for the length of one exchange with a drive (or one configuration
 * write). The exceptions are close_velk, close_velk_brk and reopen_velk, which must not be
 * called while another thread of the application is inside this library. get_trx_buf and the
 * getters take no lock and may be called at any moment.
 *
 * Waits: every call that talks to a drive waits at most 300 ms for the lock and 300 ms for the
 * answer. An exchange ends with its call: nothing is sent for it, and no answer waited for,
 * later than 270 ms after the call got the lock (only the first attempt of memcmd_form3, which
 * waits up to 1000 ms for its answer, may go on longer), so a drive that does not answer never
 * makes the call queued behind miss its 300 ms. For a drive that stays silent that leaves room
 * for three attempts at 19200 baud and faster, two at 9600 and 14400; spoilt answers come
 * quickly and leave room for more. The line itself carries nothing that tells two answers of
 * one drive apart: a drive that answers after its exchange has ended could be heard by the next
 * call to the same axis, which would return that answer as its own. So after an exchange that
 * got no answer, the next call to that axis waits until 150 ms after the last moment an answer
 * was due (within its 300 ms for the lock and without holding it: calls to other axes go
 * between), and whatever arrived meanwhile is dropped: an answer up to about 150 ms late never
 * reaches a later call; a still later one can. Answers of other axes are never taken.
 *
 * Resends: an attempt whose answer is lost or spoilt is followed by another, up to the retry
 * count, only for a command that does the same however often the drive gets it: reads and
 * status, absolute moves, jogs, homing, stops, moves to a point, settings, servo on and off,
 * resets, the pointer set "T4", opening, closing, loading and saving tables. A drive that carried
 * out a request whose answer was spoilt carries out the resend too, so a command that adds up
 * goes out once: an incremental move ("m", also preloaded as "hm"), the start of preloaded
 * commands ("t"), and any letter or code this header does not name. A write at the drive's
 * address pointer ("W4") goes out again only after a "T4" has put the pointer back, the two
 * counting as one attempt, where the library knows the address: write_svmem, write_param,
 * write_point and the link's initialisation; a "W4" of memcmd_form0 or cmd_unform goes out once.
 * When a call of such a command returns 0, the drive may have carried it out: read back what
 * matters (the position, read_svmem of 0x7400 on the usual drives; the memory word) before
 * acting again. A failed call on an axis is also a sign that the next answer of that axis may
 * be stale (above).
 */
#ifndef VELKCOM_H
#define VELKCOM_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VELKCOM_BUILDING)
#define VELKCOM_API /* exported by velkcom.def, under its ordinals */
#else
#define VELKCOM_API __declspec(dllimport)
#endif
#else
#define VELKCOM_API __attribute__((visibility("default")))
#endif

/* The calling convention of every exported function: __stdcall on 32-bit Windows, as DLLs
 * that every Windows language can call use (the names stay undecorated); nothing elsewhere. */
#ifndef VELKCOM_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define VELKCOM_CALL __stdcall
#else
#define VELKCOM_CALL
#endif
#endif

/**
 * @file velkcom.h
 * @brief Drive up to sixteen servo drives on one serial line: 84 plain C functions.
 *
 * Link with -lvelkcom (pkg-config velkcom, or find_package(velkcom) in CMake). Start with the
 * init functions below: they explain the polling protocol that brings the link up, the axis
 * list and the init arguments once for all. velkcom(3) and the guide give the whole picture.
 *
 * Conventions of every function:
 * - Axes are numbered 0 to 15. An axis outside that range, or a null pointer where a buffer
 *   is expected, is refused with 0 before anything is sent or written.
 * - 1 is success and 0 failure, unless a function is documented as a getter.
 * - Outputs are written only on success; on failure the caller's storage is left as it was.
 * - A call that talks to a drive makes one exchange: one request frame to one axis, one answer
 *   back. It waits at most 300 ms for the lock and 300 ms for the answer.
 * - Numbers go on the wire as hexadecimal fields of fixed width (1, 2, 4 or 8 digits); a
 *   value wider than its field keeps its leading digits (300, 12C in two digits, is sent as
 *   12), and a negative value is sent as its 32-bit two's complement. Ranges below name what
 *   fits.
 * - Positions, increments, speeds and limits are in the drive's own units, as its parameters
 *   set them; the library passes them through unchanged.
 */

/* The library's version; the build refuses a header whose numbers differ from its own. */
#define VELKCOM_VERSION_MAJOR 1
#define VELKCOM_VERSION_MINOR 0
#define VELKCOM_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/** Link states, as get_velk_state reports them. */
enum velk_link_state {
    LINK_IDLE = 0,         /* server thread starting, or library not yet bound */
    LINK_WAIT_INIT = 1,    /* port closed, waiting for an init request */
    LINK_INIT_FAILED = 2,  /* the last initialisation failed, port closed */
    LINK_INITIALIZING = 3, /* bringing the link up, also by itself after its port went away */
    LINK_READY = 4         /* serving commands at the working baud rate */
};

/** Port error codes, as get_sio_error reports them (0 until the first error). A failed
 * initialisation leaves its code here, or 0 when it failed for another reason (a drive that did
 * not answer), also after close_velk and reopen_velk; a later success does not clear it. */
enum velk_sio_error {
    SIO_ERR_PORT_BUSY = -1,     /* the port is held by another user */
    SIO_ERR_PORT_OPEN = -12,    /* the port could not be opened (no such device, bad name) */
    SIO_ERR_PORT_STATE = -9,    /* opened, but it is no serial port */
    SIO_ERR_PORT_TIMEOUTS = -6, /* opened, but its time-outs could not be read */
    SIO_ERR_BAUD = -8,          /* a baud rate or its time-outs could not be applied */
    SIO_ERR_PORT_LOST = -13     /* the port went away under the link (adapter unplugged); */
                                /* the link is not ready until it is back */
};

/* Baud codes: 4 = 9600, 5 = 19200, 6 = 38400, 17 = 14400, 19 = 57600, 20 = 115200 baud; any
 * other code runs the port at 9600 baud and is still written to the drives. */

/** @name Link control
 * Bringing the link up is a polling protocol: call an init function again until it returns 1.
 * The call that finds the link waiting hands the configuration over and returns 0; a call
 * while the link is being brought up returns 0; once the link is ready a call returns 1.
 * After a failed initialisation (get_velk_state 2) the next call starts a new one.
 *
 *     while (!init_velk_config(port, 20, 2, 0, 0, axes)) {
 *         if (get_velk_state() == LINK_INIT_FAILED) break;  // why: get_sio_error()
 *         nanosleep(&(struct timespec){0, 10000000}, NULL);  // 10 ms: the link comes up
 *     }
 *
 * A configuration takes effect at the next initialisation: while the link is ready, init
 * calls change nothing. The link waits for a new configuration again after close_velk and
 * reopen_velk, or after a failed exchange when reset_on_error is set.
 *
 * The init arguments:
 * - port: the device path, e.g. "/dev/ttyUSB0" or a stable "/dev/serial/by-id/..." link; at
 *   most 127 characters (a longer name fails the initialisation with SIO_ERR_PORT_OPEN, and
 *   is never cut down to another port's name). The port is opened for this process alone.
 * - baud_code: the working rate after the link is up: 4 = 9600, 5 = 19200, 6 = 38400,
 *   17 = 14400, 19 = 57600, 20 = 115200 baud. Every drive is told the code at 9600 baud first;
 *   any other code runs the port at 9600 baud and is still written to the drives.
 * - retry_count: further attempts of a transaction after a silent or spoilt answer: 0 makes
 *   one attempt, 2 (the usual) three. Only commands that a resend cannot repeat are resent,
 *   and all attempts fall within 270 ms from the lock (see Resends and Waits at the top). A
 *   negative count fails every exchange without sending; a huge one is bounded by those
 *   270 ms and ends when the channel is closed.
 * - reset_on_error: non-zero drops the link after any failed exchange; the application then
 *   brings it up again with a new init call. 0 keeps the link up through failures.
 * - auto_baud: non-zero runs the link at the fastest rate the port supports (code 20 on a
 *   port that does 115200 baud) instead of baud_code; get_current_baud tells the code chosen.
 *
 * The axis list: 16 signed 32-bit entries indexed by axis; -1 means the axis is not used,
 * anything else that it is. Every listed axis must answer its initialisation, or the whole
 * initialisation fails (LINK_INIT_FAILED, get_sio_error 0). A list with every entry -1 makes
 * the library probe all sixteen axes (several seconds at 9600 baud when most are silent);
 * init_velk_config then returns what it found in the list (0 for a drive that answered, -1
 * for the others), and the link is ready even when no drive answered.
 *
 * Thread rule of the init functions: any thread, beside any other call but the three that
 * close or reopen the channel. Each holds the lock only for its own short work. */
/** @{ */

/** Brings the link up from "ZINTSIO.INI": one step of the polling protocol above.
 *
 * Reads section "SYSTEM" of "ZINTSIO.INI" in the directory named by VELKCOM_CONFIG_DIR, else
 * in /etc: "PORT" (default "COM1", at most 63 characters), "BRSL" (baud code in hexadecimal,
 * at most two digits: 14 is code 20; default 14), "NRT" (retry count, one decimal digit;
 * default 2), "RESET" (reset_on_error, one digit; default 0), "AUTOMATIC" (auto_baud, one
 * digit; default 0) and "AXIS" (two-digit decimal axis numbers one after the other: 0103 is
 * axes 1 and 3, an odd last character is a number of its own, an empty value probes all
 * sixteen; default 00, axis 0 alone). A missing file, a missing key, a value that does not
 * parse, and a file larger than 1 MiB all give the defaults; nothing is reported. Section and
 * key names match without regard to case.
 * @return init_velk_config(PORT, BRSL, NRT, RESET, AUTOMATIC, AXIS list): 1 once the link is
 * ready, else 0. */
VELKCOM_API int32_t VELKCOM_CALL init_velk(void);
/** As init_velk, reading only "PORT", "BRSL", "NRT" and "AXIS"; returns
 * init_sio_zint(PORT, BRSL, NRT, AXIS list). */
VELKCOM_API int32_t VELKCOM_CALL init_sio(void);
/** Brings the link up with the configuration given: one step of the polling protocol.
 * @param port device path, 1 to 127 characters
 * @param baud_code working baud code (4, 5, 6, 17, 19, 20)
 * @param retry_count further attempts per transaction (usually 2)
 * @param reset_on_error non-zero: drop the link after a failed exchange
 * @param auto_baud non-zero: the fastest rate the port supports instead of baud_code
 * @param axis_list 16 entries, read; once the link is ready, written with the axis table
 * @return 1 when the link is ready (axis_list then holds the axes served: 0 used, -1 not);
 * 0 while it comes up, after it failed, with no channel, or when the lock did not come within
 * 300 ms. Port failures show in get_velk_state and get_sio_error, not here. */
VELKCOM_API int32_t VELKCOM_CALL init_velk_config(const char* port, int32_t baud_code,
                                                  int32_t retry_count, int32_t reset_on_error,
                                                  int32_t auto_baud, int32_t* axis_list);
/** As init_velk_config with reset_on_error and auto_baud 0; the axis list is only read, never
 * written back (a probe's result is then read with get_axes). */
VELKCOM_API int32_t VELKCOM_CALL init_sio_zint(const char* port, int32_t baud_code,
                                               int32_t retry_count, const int32_t* axis_list);
/** Stops the channel: the server thread ends, the port gets its old settings back and is
 * closed, and the channel is free for another process. get_velk_state keeps reporting the last
 * state; every later init call and command fails until reopen_velk. Returns 1.
 * Thread rule: not while another thread of the application is inside this library. */
VELKCOM_API int32_t VELKCOM_CALL close_velk(void);
/** As close_velk, after holding a break on the line for 200 ms when the port is open (no
 * break when it is closed). Returns 1, also when no break could be sent.
 * Thread rule: as close_velk. */
VELKCOM_API int32_t VELKCOM_CALL close_velk_brk(void);
/** Claims a channel again (after close_velk, or in the child of a fork, which starts without
 * one) and starts a new server thread; the next init call binds to it. Called while the
 * channel is still held, it stops it first, as close_velk does, so that one server thread
 * runs at any time. Returns 1 whatever the claim achieved: get_velk_state stays 0 when no
 * channel was free. Thread rule: as close_velk. */
VELKCOM_API int32_t VELKCOM_CALL reopen_velk(void);
/** @} */

/** @name Getters
 * They take no lock, send nothing and may be called from any thread at any moment,
 * also beside close_velk. Before the first init call has bound the library they return 0. */
/** @{ */

/** The link state: one of enum velk_link_state (0 before the library is bound). */
VELKCOM_API int32_t VELKCOM_CALL get_velk_state(void);
/** The port error of the last failed initialisation: one of enum velk_sio_error, or 0 when it
 * failed for another reason (a drive that did not answer) or none has failed yet;
 * SIO_ERR_PORT_LOST once the port went away under a ready link. Never a code left from an
 * earlier attempt; a later success keeps the last failure's code. */
VELKCOM_API int32_t VELKCOM_CALL get_sio_error(void);
/** The line-error mask of the last failed send or receive, with the bits of the Windows CE_
 * codes (0x0001 receive buffer overflow, 0x0002 overrun, 0x0004 parity, 0x0008 framing,
 * 0x0010 break); 0 on a device that
 * reports none, such as a pseudo-terminal. */
VELKCOM_API int32_t VELKCOM_CALL get_com_errlog(void);
/** The baud code (not the rate): 4 while the link waits for an init call, then the code that
 * call handed over (or the one auto_baud chose), which is the working code once it is ready. */
VELKCOM_API int32_t VELKCOM_CALL get_current_baud(void);
/** Writes the low 16 bits of the 16 axis-table entries into axes[0..15]: 0 (or another value
 * that is not -1) for an axis in use, -1 for one that is not. After a probe it tells which
 * drives answered. May see a concurrent init or exchg_2axes half done.
 * @param axes 16 entries, written
 * @return 1; 0 for a null pointer or before the library is bound. */
VELKCOM_API int32_t VELKCOM_CALL get_axes(int16_t* axes);
/** Swaps everything the library keeps for two axes: their axis-table entries and their
 * command slots (last command and answer, status bytes, status-written flag). Nothing is
 * sent and no drive changes; afterwards get_status(a) reports what get_status(b) reported.
 * Equal axes change nothing.
 * @return 1; 0 when an axis is outside 0 to 15 or the lock did not come within 300 ms. */
VELKCOM_API int32_t VELKCOM_CALL exchg_2axes(int32_t axis_a, int32_t axis_b);
/** @} */

/** @name Trace */
/** @{ */

/** Copies the last frame received and the last frame sent, 16 bytes each, for a look at the
 * line. A request frame is STX, the axis digit, 11 command characters, two checksum digits,
 * ETX; an answer is STX, "U", the axis digit, 10 data characters, two checksum digits and, once
 * accepted, a 0 where its ETX was. Never a half-written frame; all zero before the first.
 * For every frame with its time, set VELKCOM_TRACE (see velkcom(3)).
 * @param rx_copy 16 bytes, written
 * @param tx_copy 16 bytes, written
 * @return 1; 0 for a null pointer. Thread rule: no lock, any thread, any moment. */
VELKCOM_API int32_t VELKCOM_CALL get_trx_buf(uint8_t* rx_copy, uint8_t* tx_copy);
/** @} */

/** @name Raw command forms
 * The library's raw command layer, for drive commands that have no function of their own.
 * Each lays out 11 command characters from a command letter (or a two-character code) and its
 * arguments, written as upper-case hexadecimal fields of fixed width, and sends them to one
 * axis. The forms whose names begin with h put "h" in front (the drive holds the command until
 * start_preload_command); hdircmd_form1 is the exception and sends exactly what dircmd_form1
 * sends.
 *
 * Result: 1 whenever the drive answered, also with an error; the drive error code (0 to 255,
 * 0 when the answer carries no error flag) then comes back through `error`. 0 when the link is
 * not ready, the lock or the answer did not come within 300 ms each, or every attempt failed;
 * then nothing is written through the output pointers. Outputs: `status`, 4 bytes, the
 * answer's status word least significant byte first (byte 3 bit 7 is the error flag, byte 2
 * then the error code); `value`, the answer's 32-bit value (not written when the error flag is
 * set); `error`, the code. The answer's status bytes also stay in the axis's slot for
 * get_status. Each waits 100 ms per attempt for its answer (memcmd_form3 1000 ms, for
 * commands that make the drive work); the caller still waits at most 300 ms. A command that
 * adds up ("W4", "m", "hm", "t", and any letter or code not named here) goes out once, as the
 * forms do not know where the drive's pointer stands: when such a call returns 0 the drive
 * may have carried it out (see Resends at the top).
 *
 * Thread rule: any thread. In the layouts below, digits are hexadecimal and 0 is filler. */
/** @{ */

/** code[0..1], operand in 8 digits, 0; decodes a value. Used for "R4" (read the word at an
 * address), "T4" (set the drive's address pointer) and "W4" (write a word at the pointer and
 * move the pointer on; not resent: after 0, read the word back, or use write_svmem). */
VELKCOM_API int32_t VELKCOM_CALL memcmd_form0(const char* code, int32_t axis, int32_t operand,
                                              int32_t* value, int32_t* error);
/** code[0..1], selector in 2 digits, number in 2 digits, five 0; decodes a status. Used for
 * "Q1" (open a table) and "Q3" (selector 0: load the parameters; 1: move to point number). */
VELKCOM_API int32_t VELKCOM_CALL memcmd_form1(const char* code, int32_t axis, int32_t selector,
                                              int32_t number, uint8_t* status, int32_t* error);
/** code[0..1], selector in 2 digits, seven 0; decodes a status. */
VELKCOM_API int32_t VELKCOM_CALL memcmd_form2(const char* code, int32_t axis, int32_t selector,
                                              uint8_t* status, int32_t* error);
/** As memcmd_form1, decoding a value and waiting 1000 ms per attempt. Used for "V5" (close a
 * written table) and "V6" (save a table). */
VELKCOM_API int32_t VELKCOM_CALL memcmd_form3(const char* code, int32_t axis, int32_t selector,
                                              int32_t number, int32_t* value, int32_t* error);
/** "h", then as memcmd_form1 with one 0 less. */
VELKCOM_API int32_t VELKCOM_CALL hmemcmd_form1(const char* code, int32_t axis, int32_t selector,
                                               int32_t number, uint8_t* status, int32_t* error);
/** letter, operand in 8 digits, two 0: the moves "a", "m", "j" and the writes "b", "i". An
 * incremental move "m" is not resent. */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form0(char letter, int32_t axis, int32_t operand,
                                              uint8_t* status, int32_t* error);
/** letter, ten 0: "n" (status), "d" (follow position), "t" (start the preloaded command; not
 * resent). */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form1(char letter, int32_t axis, uint8_t* status,
                                              int32_t* error);
/** letter, first in 1 digit, second in 2 digits, seven 0: "g" (select_svparm). */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form2(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error);
/** letter, first and second in 2 digits each, six 0: "l" (write_trqlim). */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form3(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error);
/** letter, first in 2 digits, eight 0: "o" (homing), "r" (resets). */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form4(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error);
/** letter, first in 1 digit, nine 0: "q" (servo on and off). */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form5(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error);
/** letter, two 0, first in 2 digits, six 0: "s" (config_pio). */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form6(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error);
/** letter, first in 1 digit, second and third in 4 digits each, 0: "v" (speeds, rotation). */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form7(char letter, int32_t axis, int32_t first,
                                              int32_t second, int32_t third, uint8_t* status,
                                              int32_t* error);
/** letter, first in 8 digits, second in 1 digit, 0: "z" (zones). */
VELKCOM_API int32_t VELKCOM_CALL dircmd_form8(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error);
/** "h", letter, operand in 8 digits, 0: a preloaded move ("hm" is not resent). */
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form0(char letter, int32_t axis, int32_t operand,
                                               uint8_t* status, int32_t* error);
/** The same characters as dircmd_form1 (no "h"): letter, ten 0. */
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form1(char letter, int32_t axis, uint8_t* status,
                                               int32_t* error);
/** "h", letter, first in 2 digits, seven 0: a preloaded homing. */
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form4(char letter, int32_t axis, int32_t first,
                                               uint8_t* status, int32_t* error);
/** Sends text[0..10] unchanged (at least 11 characters are read). Mode 1 keeps the answer's
 * status in the axis's slot and reports only the error code (value is not written); any other
 * mode decodes a value, as memcmd_form0 does. The text is resent after a lost answer only when
 * its letter or code (after an "h") names a command that a resend cannot repeat; "W4", "m",
 * "t" and any other text go out once (see Resends at the top). */
VELKCOM_API int32_t VELKCOM_CALL cmd_unform(int32_t axis, int32_t mode, const char* text,
                                            int32_t* value, int32_t* error);
/** @} */

/** @name Motion and control
 * Each sends one command to one axis and returns 1 when the drive answered without error.
 * It returns 0 when the link is not ready, the lock or the answer did not come within 300 ms
 * each, every attempt failed, or the drive refused the command with its error flag (also
 * with code 0). After a refusal the answer's status is in the axis's slot: get_status gives
 * the error code in byte 2. A command returns as soon as the drive has taken it: the motion
 * itself goes on; check_status and check_pfin tell when it has ended.
 *
 * The h variants preload: the drive takes the command and holds it until
 * start_preload_command (one "t" to one axis; the MultiAx_ functions start several drives this
 * way). clear_preload_command drops what a drive holds.
 *
 * Thread rule: any thread, one exchange each. */
/** @{ */

/** Moves the axis to an absolute position (any 32-bit value, drive units). */
VELKCOM_API int32_t VELKCOM_CALL move_abs(int32_t axis, int32_t position);
/** Preloads move_abs. */
VELKCOM_API int32_t VELKCOM_CALL hmove_abs(int32_t axis, int32_t position);
/** Moves the axis by a signed increment from where it is (any 32-bit value, drive units).
 * Never resent: after 0 the drive may have moved, so read the position (read_svmem of
 * 0x7400 on the usual drives) before moving again. */
VELKCOM_API int32_t VELKCOM_CALL move_inc(int32_t axis, int32_t increment);
/** Preloads move_inc; never resent either. */
VELKCOM_API int32_t VELKCOM_CALL hmove_inc(int32_t axis, int32_t increment);
/** Jogs the axis at a signed speed (32 bits, drive units; the sign is the direction) until it
 * is stopped (follow_position) or jogged at 0. */
VELKCOM_API int32_t VELKCOM_CALL move_jog(int32_t axis, int32_t value);
/** Preloads move_jog. */
VELKCOM_API int32_t VELKCOM_CALL hmove_jog(int32_t axis, int32_t value);
/** Homes the axis: the drive runs its homing sequence number `value` (0 to 255, as its
 * parameters define them) and sets the origin bit (check_org) when it is at its origin. */
VELKCOM_API int32_t VELKCOM_CALL move_org(int32_t axis, int32_t value);
/** Preloads move_org. */
VELKCOM_API int32_t VELKCOM_CALL hmove_org(int32_t axis, int32_t value);
/** Stops the axis where it is: the drive takes its present position as its new target
 * ("follow position"), so a move, a jog or a homing ends there. The stop of this library. */
VELKCOM_API int32_t VELKCOM_CALL follow_position(int32_t axis);
/** The same command as follow_position: a stop takes effect at once even in a preload
 * sequence, so nothing waits for start_preload_command. MultiAx_Stop sends it. */
VELKCOM_API int32_t VELKCOM_CALL hfollow_position(int32_t axis);
/** Starts the command the drive holds preloaded (the "t" command to this one axis; drives
 * that share the line and hold a preloaded command start with it). Never resent, as a second
 * start could run an incremental move again: after 0 the drives may have started. */
VELKCOM_API int32_t VELKCOM_CALL start_preload_command(int32_t axis);
/** Drops the command the drive holds preloaded. It sends the same characters as check_status
 * and takes the answer's status into the slot like it. */
VELKCOM_API int32_t VELKCOM_CALL clear_preload_command(int32_t axis);
/** Sets the drive's present position to `value` (32 bits, drive units) without moving. */
VELKCOM_API int32_t VELKCOM_CALL write_position(int32_t axis, int32_t value);
/** Sets the in-position window: how close to its target (32 bits, drive units) the axis must
 * be for the in-position bit (check_pfin). */
VELKCOM_API int32_t VELKCOM_CALL write_inpos(int32_t axis, int32_t value);
/** Sets the torque limits: `first` and `second` (0 to 255 each, as the drive scales them) are
 * its first and second limit (forward and reverse on the usual drives), in that order. */
VELKCOM_API int32_t VELKCOM_CALL write_trqlim(int32_t axis, int32_t first, int32_t second);
/** Sets the two speeds of the drive's motion profile (0 to 65535 each, drive units): `first`
 * and `second` in that order; sent with the fixed selector 2. */
VELKCOM_API int32_t VELKCOM_CALL write_velocity(int32_t axis, int32_t first, int32_t second);
/** Turns the axis continuously at speed `first` (0 to 65535, drive units) until it is
 * stopped: forward when `flag` is non-zero (sent as 1), backward when it is 0 (sent as 0).
 * `second` (0 to 65535) goes with it as the drive's second speed value. The same command
 * letter as write_velocity, which sends the selector 2 where this sends 0 or 1. */
VELKCOM_API int32_t VELKCOM_CALL move_rotate(int32_t axis, int32_t flag, int32_t first,
                                             int32_t second);
/** Sets the forward zone limit to `value` (32 bits, drive units). */
VELKCOM_API int32_t VELKCOM_CALL write_fzone(int32_t axis, int32_t value);
/** Sets the reverse zone limit to `value` (32 bits, drive units). */
VELKCOM_API int32_t VELKCOM_CALL write_rzone(int32_t axis, int32_t value);
/** Selects a set of servo parameters: `first` (0 to 15) names the set or group and `second`
 * (0 to 255) the entry, as the drive's manual numbers them. */
VELKCOM_API int32_t VELKCOM_CALL select_svparm(int32_t axis, int32_t first, int32_t second);
/** Switches the servo on: the drive holds the axis and takes motion commands. */
VELKCOM_API int32_t VELKCOM_CALL set_son(int32_t axis);
/** Switches the servo off: the axis is free; motion commands are refused until set_son. */
VELKCOM_API int32_t VELKCOM_CALL set_soff(int32_t axis);
/** Resets the drive's alarm (check_alrm reports 1 again once the cause is gone). */
VELKCOM_API int32_t VELKCOM_CALL reset_alarm(int32_t axis);
/** Resets the drive's working memory: it takes back its saved parameters and points, and
 * unsaved changes are gone (the reset command with code 2, where reset_alarm sends 3). */
VELKCOM_API int32_t VELKCOM_CALL reset_memory(int32_t axis);
/** Configures the drive's programmable I/O with `value` (0 to 255: which inputs and outputs
 * serve which function, as the drive's manual lists them). */
VELKCOM_API int32_t VELKCOM_CALL config_pio(int32_t axis, int32_t value);
/** @} */

/** @name Status
 * check_status asks the drive; the others read what the last status-bearing answer left in
 * the axis's slot, however old it is, and send nothing. For the present state call
 * check_status first. The status word, byte 3 first: byte 3 bit 7 error flag (byte 2 is then
 * the drive error code), bit 2 run, bit 1 servo on; byte 0 bit 7 alarm, bit 5 origin, bit 4
 * in position (pfin). The library gives no other bit a meaning.
 *
 * The five bit tests cannot fail: when the link is not ready they return 1, like a set bit
 * (for check_alrm, like no alarm). Thread rule: any thread; only check_status and reset_stwrf
 * take the lock. */
/** @{ */

/** Asks the drive for its status; the answer's four bytes go to the axis's slot.
 * @return 1 when the drive answered without error; 0 on the usual failures (see Motion), also
 * when it answered with its error flag (the bytes are stored all the same). */
VELKCOM_API int32_t VELKCOM_CALL check_status(int32_t axis);
/** Copies the axis's stored status into status[0..3], least significant byte first.
 * @param status 4 bytes, written
 * @return 1; 0 when the link is not ready (status untouched). */
VELKCOM_API int32_t VELKCOM_CALL get_status(int32_t axis, uint8_t* status);
/** 1 while the drive reports motion (run bit), else 0. */
VELKCOM_API int32_t VELKCOM_CALL check_run(int32_t axis);
/** 1 while the servo is on, else 0. */
VELKCOM_API int32_t VELKCOM_CALL check_son(int32_t axis);
/** 1 when the axis is at its origin (after homing), else 0. */
VELKCOM_API int32_t VELKCOM_CALL check_org(int32_t axis);
/** 1 when the axis is in position (within the window of write_inpos), else 0. */
VELKCOM_API int32_t VELKCOM_CALL check_pfin(int32_t axis);
/** 1 when the drive reports no alarm, 0 when it is in alarm. */
VELKCOM_API int32_t VELKCOM_CALL check_alrm(int32_t axis);
/** Clears the axis's status-written flag, so that check_stwrf later tells whether a status
 * arrived since. @return 1; 0 when the link is not ready or the lock did not come in 300 ms. */
VELKCOM_API int32_t VELKCOM_CALL reset_stwrf(int32_t axis);
/** 1 when a status was stored for the axis since reset_stwrf (by any status-bearing answer,
 * also a refusal); 0 when not, or when the link is not ready. */
VELKCOM_API int32_t VELKCOM_CALL check_stwrf(int32_t axis);
/** @} */

/** @name Drive memory, parameter and point tables
 * A drive keeps 32-bit words addressed by number, among them a parameter table and numbered
 * points (0 to 255). A table block has 64 signed 32-bit entries: 0..31 are addresses (-1
 * skips the entry), 32 + i is the value of entry i; the functions never write entries 0..31.
 * For a point, the addresses are offsets from 1024. A table function opens the table, then
 * makes one exchange per entry (up to 35 for a read, 67 for a write) and stops at the first
 * that fails, returning 0: what was written stays written, what was read stays in the block.
 * A write ("W4") whose answer was lost goes out again only after a "T4" to its address, so it
 * never lands on the next word; when the function returns 0, that last word may be written.
 * A drive error fails the function, except 248 on the opening (the table was open already).
 *
 * Thread rule: any thread, but the memory and table functions of one axis from one thread at
 * a time: no lock is held across a sequence, so a command from elsewhere that moves the same
 * drive's address pointer can make a word land in the wrong place. */
/** @{ */

/** Reads the word at a drive address ("R4"). @param word written on success
 * @return 1 with the word stored; 0 with *word untouched. */
VELKCOM_API int32_t VELKCOM_CALL read_svmem(int32_t axis, int32_t address, int32_t* word);
/** Writes *value at a drive address: "T4" sets the address pointer, "W4" writes. A "W4"
 * whose answer was lost goes out again only after a "T4" to the address, so the word never
 * lands at the next one.
 * @return 1 when the word was written (also when the drive flags the write but reports its
 * pointer moved past the address); else 0, and the word may have been written. */
VELKCOM_API int32_t VELKCOM_CALL write_svmem(int32_t axis, int32_t address, const int32_t* value);
/** The drive's write count (the word at address 21); 0 also when it cannot be read. */
VELKCOM_API int32_t VELKCOM_CALL get_write_count(int32_t axis);
/** Reads the listed entries of the parameter table into block[32 + i].
 * @param block 64 entries: addresses read, values written
 * @return 1 when every listed entry was read (a block with no address sends only the
 * opening); else 0. */
VELKCOM_API int32_t VELKCOM_CALL read_param(int32_t axis, int32_t* block);
/** As read_param, for point `point` (0 to 255); block[i] holds offsets from 1024. */
VELKCOM_API int32_t VELKCOM_CALL read_point(int32_t axis, int32_t point, int32_t* block);
/** Writes block[32 + i] at each listed address of the parameter table, then closes the table
 * ("V5", which the drive may take up to 1000 ms to answer; the caller waits 300 ms, so a slow
 * drive can return 0 for work it completes). Sends an address only where the drive's pointer
 * is not already there, so a run of consecutive addresses costs one. Not saved in the drive
 * until save_param. @return 1 when every entry was written and the table closed; else 0. */
VELKCOM_API int32_t VELKCOM_CALL write_param(int32_t axis, const int32_t* block);
/** As write_param, for point `point` (0 to 255); until save_point. */
VELKCOM_API int32_t VELKCOM_CALL write_point(int32_t axis, int32_t point, const int32_t* block);
/** Loads the drive's saved parameter table into its working parameters. */
VELKCOM_API int32_t VELKCOM_CALL load_param(int32_t axis);
/** Saves the working parameter table in the drive's non-volatile memory (the drive's answer
 * may take longer than the caller's 300 ms wait: see write_param). */
VELKCOM_API int32_t VELKCOM_CALL save_param(int32_t axis);
/** Saves point `point` (0 to 255) in the drive's non-volatile memory. */
VELKCOM_API int32_t VELKCOM_CALL save_point(int32_t axis, int32_t point);
/** Moves the axis to stored point `point` (0 to 255). */
VELKCOM_API int32_t VELKCOM_CALL move_point(int32_t axis, int32_t point);
/** Preloads move_point. */
VELKCOM_API int32_t VELKCOM_CALL hmove_point(int32_t axis, int32_t point);
/** @} */

/** @name Several axes with one call
 * axis_list: 16 entries, -1 skips the axis. values: 16 entries indexed by axis (those of
 * skipped axes are not read). Each function goes through the listed axes in ascending order
 * and stops at the first that fails, returning 0: earlier axes keep what they were sent,
 * later ones get nothing, and no start command goes out. Every per-axis command is an exchange
 * of its own, so commands of other threads may come between them. Thread rule: any thread.
 *
 * The moves preload a command in every listed drive, then send one start command to the
 * highest listed axis, and return its result; a list that names no axis sends nothing and
 * returns 0. The start command and the preloaded increments of MultiAx_IncMove are never
 * resent (see Resends at the top): after 0 the axes may have started, so read back their
 * positions before acting again. */
/** @{ */

/** Preloads move_abs(i, positions[i]) in every listed axis, then starts them. */
VELKCOM_API int32_t VELKCOM_CALL MultiAx_AbsMove(const int32_t* axis_list,
                                                 const int32_t* positions);
/** Preloads move_inc(i, increments[i]) in every listed axis, then starts them. */
VELKCOM_API int32_t VELKCOM_CALL MultiAx_IncMove(const int32_t* axis_list,
                                                 const int32_t* increments);
/** Preloads move_org(i, value), one homing sequence (0 to 255) for all, then starts them. */
VELKCOM_API int32_t VELKCOM_CALL MultiAx_Homing(const int32_t* axis_list, int32_t value);
/** Stops every listed axis (follow_position, which acts at once), then sends the start. */
VELKCOM_API int32_t VELKCOM_CALL MultiAx_Stop(const int32_t* axis_list);
/** write_velocity(i, first, second) for every listed axis.
 * @param speed_block 128 bytes, read: for axis i the first speed at bytes 64 + 2i and the
 * second at 96 + 2i, each a signed 16-bit value, least significant byte first (0 to 32767
 * reach the drive unchanged; a negative one goes as FFFF). Bytes 0 to 63 are not read.
 * @return 1 (also for an empty list); 0 at the first refusal. */
VELKCOM_API int32_t VELKCOM_CALL MultiAx_SetSpeed(const int32_t* axis_list,
                                                  const uint8_t* speed_block);
/** For every listed axis, check_status and then a read of drive address 0x7400 (the present
 * position on the usual drives) into one block.
 * @param monitor_block 128 bytes, written for listed axes only: for axis i the 32-bit word at
 * bytes 4i to 4i + 3 (least significant first) and status bytes 3, 2, 1, 0 at 64 + i,
 * 80 + i, 96 + i, 112 + i.
 * @return 1 (also for an empty list, which leaves the block as it was); 0 at the first axis
 * that fails, whose status bytes may then be written while its word is not. */
VELKCOM_API int32_t VELKCOM_CALL MultiAx_Monitor(const int32_t* axis_list, uint8_t* monitor_block);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* VELKCOM_H */
