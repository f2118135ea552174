/*
 * The library through its import library, against the Linux simulator on a COM port under wine.
 *
 *     wine_api_test link PORT       link up, commands, tables, multi-axis, time-outs, close,
 *                                   close with break, reopen
 *     wine_api_test ini             link up from ZINTSIO.INI in the Windows directory
 *
 * Exit status 0 when every check passed; each failure is printed.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <velkcom.h>
#include <windows.h>

static int failures = 0;

#define CHECK(cond)                                                                              \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            fprintf(stderr, "%s:%d: failed: %s (state %d, port error %d)\n", __FILE__, __LINE__, \
                    #cond, (int)get_velk_state(), (int)get_sio_error());                         \
            ++failures;                                                                          \
        }                                                                                        \
    } while (0)

/* Repeats the init call until the link is ready (the first call only starts it). */
static int link_up(const char* port, int32_t* list) {
    ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < 20000) {
        if (port != NULL ? init_velk_config(port, 20, 2, 0, 0, list) : init_velk()) return 1;
        Sleep(5);
    }
    return 0;
}

static void axes_list(int32_t* list, int count) {
    for (int i = 0; i < 16; ++i) list[i] = i < count ? 0 : -1;
}

static int wait_position(int32_t axis, int32_t want) {
    ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < 20000) {
        int32_t here = 0;
        if (read_svmem(axis, 0x7400, &here) && here == want) return 1;
        Sleep(10);
    }
    return 0;
}

static void commands(void) {
    uint8_t status[4] = {0};
    CHECK(set_son(0) == 1);
    CHECK(check_status(0) == 1);
    CHECK(check_son(0) == 1);
    CHECK(get_status(0, status) == 1);
    CHECK(check_alrm(0) == 1 || check_alrm(0) == 0);
    CHECK(move_abs(0, 1500) == 1);
    CHECK(wait_position(0, 1500));
    CHECK(move_inc(0, -500) == 1);
    CHECK(wait_position(0, 1000));
    CHECK(set_son(1) == 1);
    CHECK(hmove_inc(1, 700) == 1);
    CHECK(follow_position(0) == 1);
    CHECK(write_velocity(0, 100, 100) == 1);
    int32_t value = 1234;
    CHECK(write_svmem(0, 0x40, &value) == 1);
    int32_t back = 0;
    CHECK(read_svmem(0, 0x40, &back) == 1);
    CHECK(back == 1234);
    /* The last frames on the wire: the answer and the command of the read above. */
    uint8_t trx_rx[64] = {0}, trx_tx[64] = {0};
    CHECK(get_trx_buf(trx_rx, trx_tx) == 1);
    CHECK(trx_tx[0] != 0 && trx_rx[0] != 0);
}

static void tables(void) {
    /* A block read and written back unchanged; then read again, the same. */
    int32_t block[64] = {0};
    int32_t again[64] = {0};
    CHECK(read_point(0, 3, block) == 1);
    CHECK(write_point(0, 3, block) == 1);
    CHECK(read_point(0, 3, again) == 1);
    CHECK(memcmp(block, again, sizeof block) == 0);
    CHECK(read_param(0, block) == 1);
    CHECK(write_param(0, block) == 1);
}

static void multi_axis(void) {
    int32_t list[16], positions[16];
    for (int i = 0; i < 16; ++i) {
        list[i] = i < 2 ? i : -1;
        positions[i] = 400 + i;
    }
    CHECK(set_son(0) == 1 && set_son(1) == 1);
    CHECK(MultiAx_AbsMove(list, positions) == 1);
    CHECK(wait_position(0, 400));
    CHECK(wait_position(1, 401));
    uint8_t monitor[128] = {0};
    CHECK(MultiAx_Monitor(list, monitor) == 1);
    CHECK(MultiAx_Stop(list) == 1);
}

static void timeouts(void) {
    /* Axis 9 has no drive: the call ends failed within the time-out and retries, and the next
     * call to a present drive gets its own answer. */
    ULONGLONG start = GetTickCount64();
    CHECK(check_status(9) == 0);
    CHECK(GetTickCount64() - start < 5000);
    int32_t back = 0;
    int32_t value = 77;
    CHECK(write_svmem(0, 0x40, &value) == 1);
    CHECK(read_svmem(0, 0x40, &back) == 1 && back == 77);
}

static int run_link(const char* port) {
    int32_t list[16];
    axes_list(list, 2);
    CHECK(link_up(port, list));
    CHECK(get_velk_state() == LINK_READY);
    commands();
    tables();
    multi_axis();
    timeouts();

    CHECK(close_velk() == 1);
    CHECK(check_status(0) == 0);
    CHECK(reopen_velk() == 1);
    axes_list(list, 2);
    CHECK(link_up(port, list));
    CHECK(check_status(0) == 1);
    CHECK(close_velk_brk() == 1);
    CHECK(check_status(0) == 0);
    CHECK(reopen_velk() == 1);
    return failures == 0 ? 0 : 1;
}

static int run_ini(void) {
    CHECK(link_up(NULL, NULL));
    CHECK(check_status(0) == 1);
    CHECK(close_velk() == 1);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 3 && strcmp(argv[1], "link") == 0) return run_link(argv[2]);
    if (argc == 2 && strcmp(argv[1], "ini") == 0) return run_ini();
    fprintf(stderr, "usage: wine_api_test link PORT | ini\n");
    return 2;
}
