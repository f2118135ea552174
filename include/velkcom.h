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
 * answer. A call that gave up leaves its exchange to finish on the line; the result of that
 * exchange is dropped, never handed to a later call. The line itself carries nothing that tells
 * two answers of one drive apart, though: a drive that answers after its whole exchange (all
 * retry count + 1 attempts, each 100 ms and the time of 16 bytes; some 350 ms at the default
 * retry count 2) can be heard by the next call to the same axis, which then returns that answer
 * as its own. After an exchange that got no answer, the next request to that axis goes out only
 * 150 ms after the failure, and whatever arrived meanwhile is dropped: an answer up to about
 * 150 ms later than its exchange never reaches a later call; a still later one can, while the
 * next call to that axis runs. Answers of other axes are never taken. To keep clear of it, give
 * a slow drive a higher retry count, so that its answer falls within its own exchange, and treat
 * a failed call on an axis as a sign that the next answer of that axis may be stale: read back
 * what matters (status, position, a memory word) before acting on it.
 */
#ifndef VELKCOM_H
#define VELKCOM_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(VELKCOM_BUILDING)
#define VELKCOM_API __declspec(dllexport)
#else
#define VELKCOM_API __declspec(dllimport)
#endif
#else
#define VELKCOM_API __attribute__((visibility("default")))
#endif

/* The calling convention of every exported function. */
#ifndef VELKCOM_CALL
#define VELKCOM_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Link states, as get_velk_state reports them. */
enum velk_link_state {
    LINK_IDLE = 0,         /* server thread starting, or library not yet bound */
    LINK_WAIT_INIT = 1,    /* port closed, waiting for an init request */
    LINK_INIT_FAILED = 2,  /* the last initialisation failed, port closed */
    LINK_INITIALIZING = 3, /* bringing the link up */
    LINK_READY = 4         /* serving commands at the working baud rate */
};

/* Port error codes, as get_sio_error reports them (0 until the first error). */
enum velk_sio_error {
    SIO_ERR_PORT_BUSY = -1,      /* the port is held by another user */
    SIO_ERR_PORT_OPEN = -12,     /* the port could not be opened (no such device, bad name) */
    SIO_ERR_PORT_STATE = -9,     /* opened, but it is no serial port */
    SIO_ERR_PORT_TIMEOUTS = -6,  /* opened, but its time-outs could not be read */
    SIO_ERR_BAUD = -8            /* a baud rate or its time-outs could not be applied */
};

/* Baud codes: 4 = 9600, 5 = 19200, 6 = 38400, 17 = 14400, 19 = 57600, 20 = 115200 baud; any
 * other code runs the port at 9600 baud and is still written to the drives. */

/* ---- Link control --------------------------------------------------------------------------
 * Bringing the link up is a polling protocol: call an init function again until it returns 1.
 * The call that finds the link waiting hands the configuration over and returns 0; a call
 * while the link is being brought up returns 0; once the link is ready a call returns 1.
 * After a failed initialisation (get_velk_state 2) the next call starts a new one.
 *
 * The axis list has 16 entries indexed by axis: -1 means not used, anything else used. A list
 * with every entry -1 makes the library probe all sixteen axes; init_velk_config then returns
 * what it found in the list (0 for a drive that answered, -1 for the others).
 *
 * init_velk and init_sio read "ZINTSIO.INI", section "SYSTEM", from the directory named by the
 * environment variable VELKCOM_CONFIG_DIR, else from /etc. A port name is a device path such as
 * "/dev/ttyUSB0"; a name longer than 127 characters fails the initialisation with
 * SIO_ERR_PORT_OPEN. */
VELKCOM_API int32_t VELKCOM_CALL init_velk(void);
VELKCOM_API int32_t VELKCOM_CALL init_sio(void);
VELKCOM_API int32_t VELKCOM_CALL init_velk_config(const char* port, int32_t baud_code,
                                                  int32_t retry_count, int32_t reset_on_error,
                                                  int32_t auto_baud, int32_t* axis_list);
VELKCOM_API int32_t VELKCOM_CALL init_sio_zint(const char* port, int32_t baud_code,
                                               int32_t retry_count, const int32_t* axis_list);
/* Stops the channel: the port gets its old settings back and is closed. Returns 1. */
VELKCOM_API int32_t VELKCOM_CALL close_velk(void);
/* As close_velk, after a 200 ms break on the line when the port is open. Returns 1. */
VELKCOM_API int32_t VELKCOM_CALL close_velk_brk(void);
/* Claims a channel again after close_velk. Called while the channel is still held, it stops it
 * first, as close_velk does, so that one server thread runs at any time. Returns 1. */
VELKCOM_API int32_t VELKCOM_CALL reopen_velk(void);
/* Getters. Before the first init call has bound the library they return 0. */
VELKCOM_API int32_t VELKCOM_CALL get_velk_state(void);
VELKCOM_API int32_t VELKCOM_CALL get_sio_error(void);
VELKCOM_API int32_t VELKCOM_CALL get_com_errlog(void);
VELKCOM_API int32_t VELKCOM_CALL get_current_baud(void);
/* Writes the low 16 bits of the 16 axis-table entries. */
VELKCOM_API int32_t VELKCOM_CALL get_axes(int16_t* axes);
/* Swaps the axis-table entries and the command slots of two axes. */
VELKCOM_API int32_t VELKCOM_CALL exchg_2axes(int32_t axis_a, int32_t axis_b);

/* ---- Trace ---------------------------------------------------------------------------------
 * Copies the last frame received and the last frame sent, 16 bytes each. Never a half-written
 * frame. Returns 1. */
VELKCOM_API int32_t VELKCOM_CALL get_trx_buf(uint8_t* rx_copy, uint8_t* tx_copy);

/* ---- Raw command forms ---------------------------------------------------------------------
 * Each sends one command of 11 characters to one axis. They return 1 whenever the drive
 * answered, also with an error; the drive error code (0 to 255) comes back through `error`.
 * Nothing is written through the output pointers when a form returns 0. */
VELKCOM_API int32_t VELKCOM_CALL memcmd_form0(const char* code, int32_t axis, int32_t operand,
                                              int32_t* value, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL memcmd_form1(const char* code, int32_t axis, int32_t selector,
                                              int32_t number, uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL memcmd_form2(const char* code, int32_t axis, int32_t selector,
                                              uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL memcmd_form3(const char* code, int32_t axis, int32_t selector,
                                              int32_t number, int32_t* value, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL hmemcmd_form1(const char* code, int32_t axis, int32_t selector,
                                               int32_t number, uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form0(char letter, int32_t axis, int32_t operand,
                                              uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form1(char letter, int32_t axis, uint8_t* status,
                                              int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form2(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form3(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form4(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form5(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form6(char letter, int32_t axis, int32_t first,
                                              uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form7(char letter, int32_t axis, int32_t first,
                                              int32_t second, int32_t third, uint8_t* status,
                                              int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL dircmd_form8(char letter, int32_t axis, int32_t first,
                                              int32_t second, uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form0(char letter, int32_t axis, int32_t operand,
                                               uint8_t* status, int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form1(char letter, int32_t axis, uint8_t* status,
                                               int32_t* error);
VELKCOM_API int32_t VELKCOM_CALL hdircmd_form4(char letter, int32_t axis, int32_t first,
                                               uint8_t* status, int32_t* error);
/* Sends text[0..10] unchanged. Mode 1 keeps the answer's status in the axis's slot and reports
 * only the error code (value is not written); any other mode decodes a value. */
VELKCOM_API int32_t VELKCOM_CALL cmd_unform(int32_t axis, int32_t mode, const char* text,
                                            int32_t* value, int32_t* error);

/* ---- Motion and control --------------------------------------------------------------------
 * 1 when the drive answered without error, else 0. The answer's status stays in the axis's
 * slot for get_status. */
VELKCOM_API int32_t VELKCOM_CALL move_abs(int32_t axis, int32_t position);
VELKCOM_API int32_t VELKCOM_CALL hmove_abs(int32_t axis, int32_t position);
VELKCOM_API int32_t VELKCOM_CALL move_inc(int32_t axis, int32_t increment);
VELKCOM_API int32_t VELKCOM_CALL hmove_inc(int32_t axis, int32_t increment);
VELKCOM_API int32_t VELKCOM_CALL move_jog(int32_t axis, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL hmove_jog(int32_t axis, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL move_org(int32_t axis, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL hmove_org(int32_t axis, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL follow_position(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL hfollow_position(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL start_preload_command(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL clear_preload_command(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL write_position(int32_t axis, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL write_inpos(int32_t axis, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL write_trqlim(int32_t axis, int32_t first, int32_t second);
VELKCOM_API int32_t VELKCOM_CALL write_velocity(int32_t axis, int32_t first, int32_t second);
VELKCOM_API int32_t VELKCOM_CALL move_rotate(int32_t axis, int32_t flag, int32_t first,
                                             int32_t second);
VELKCOM_API int32_t VELKCOM_CALL write_fzone(int32_t axis, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL write_rzone(int32_t axis, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL select_svparm(int32_t axis, int32_t first, int32_t second);
VELKCOM_API int32_t VELKCOM_CALL set_son(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL set_soff(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL reset_alarm(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL reset_memory(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL config_pio(int32_t axis, int32_t value);

/* ---- Status --------------------------------------------------------------------------------
 * check_status asks the drive; the others read what the last answer left in the axis's slot.
 * The five bit tests return 1 when the link is not ready (check_alrm: 1 = no alarm). */
VELKCOM_API int32_t VELKCOM_CALL check_status(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL get_status(int32_t axis, uint8_t* status);
VELKCOM_API int32_t VELKCOM_CALL check_run(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL check_son(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL check_org(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL check_pfin(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL check_alrm(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL reset_stwrf(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL check_stwrf(int32_t axis);

/* ---- Drive memory, parameter and point tables ----------------------------------------------
 * A table block has 64 entries: 0..31 are addresses (-1 skips the entry), 32 + i is the value
 * of entry i. For a point, the addresses are offsets from 1024. */
VELKCOM_API int32_t VELKCOM_CALL read_svmem(int32_t axis, int32_t address, int32_t* word);
VELKCOM_API int32_t VELKCOM_CALL write_svmem(int32_t axis, int32_t address, const int32_t* value);
/* The drive's write count (address 21); 0 also when it cannot be read. */
VELKCOM_API int32_t VELKCOM_CALL get_write_count(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL read_param(int32_t axis, int32_t* block);
VELKCOM_API int32_t VELKCOM_CALL read_point(int32_t axis, int32_t point, int32_t* block);
VELKCOM_API int32_t VELKCOM_CALL write_param(int32_t axis, const int32_t* block);
VELKCOM_API int32_t VELKCOM_CALL write_point(int32_t axis, int32_t point, const int32_t* block);
VELKCOM_API int32_t VELKCOM_CALL load_param(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL save_param(int32_t axis);
VELKCOM_API int32_t VELKCOM_CALL save_point(int32_t axis, int32_t point);
VELKCOM_API int32_t VELKCOM_CALL move_point(int32_t axis, int32_t point);
VELKCOM_API int32_t VELKCOM_CALL hmove_point(int32_t axis, int32_t point);

/* ---- Several axes with one call ------------------------------------------------------------
 * axis_list: 16 entries, -1 skips the axis. values: 16 entries indexed by axis. The moves
 * preload a command in every listed drive, then send one start command to the highest listed
 * axis; a list that names no axis sends nothing and returns 0. speed_block: 128 bytes, signed
 * 16-bit values (least significant byte first) at 64 + 2i and 96 + 2i. monitor_block: 128
 * bytes; for axis i the word at drive address 0x7400 at 4i, status bytes 3, 2, 1, 0 at 64 + i,
 * 80 + i, 96 + i, 112 + i. */
VELKCOM_API int32_t VELKCOM_CALL MultiAx_AbsMove(const int32_t* axis_list, const int32_t* positions);
VELKCOM_API int32_t VELKCOM_CALL MultiAx_IncMove(const int32_t* axis_list, const int32_t* increments);
VELKCOM_API int32_t VELKCOM_CALL MultiAx_Homing(const int32_t* axis_list, int32_t value);
VELKCOM_API int32_t VELKCOM_CALL MultiAx_Stop(const int32_t* axis_list);
VELKCOM_API int32_t VELKCOM_CALL MultiAx_SetSpeed(const int32_t* axis_list, const uint8_t* speed_block);
VELKCOM_API int32_t VELKCOM_CALL MultiAx_Monitor(const int32_t* axis_list, uint8_t* monitor_block);

#ifdef __cplusplus
}
#endif

#endif /* VELKCOM_H */
