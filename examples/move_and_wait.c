/*
 * move_and_wait: move one axis to a position and wait until it is there, with a time-out.
 *
 *     move_and_wait PORT AXIS POSITION [TIMEOUT_MS]
 *     move_and_wait /dev/ttyUSB0 0 10000 5000
 *
 * Build: cc -std=c11 move_and_wait.c -lvelkcom
 * Exit status: 0 in position, 1 on a failure or time-out (the axis is then stopped), 2 for a
 * bad argument.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <velkcom.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static bool parse_long(const char* text, long low, long high, long* out) {
    char* end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < low || value > high) return false;
    *out = value;
    return true;
}

static int fail(const char* what) {
    fprintf(stderr, "%s: link state %d, port error %d, line errors 0x%08X\n", what,
            (int)get_velk_state(), (int)get_sio_error(), (unsigned)get_com_errlog());
    close_velk();
    return 1;
}

int main(int argc, char** argv) {
    long axis = 0;
    long position = 0;
    long timeout_ms = 10000;
    if (argc < 4 || argc > 5 || !parse_long(argv[2], 0, 15, &axis) ||
        !parse_long(argv[3], INT32_MIN, INT32_MAX, &position) ||
        (argc == 5 && !parse_long(argv[4], 1, 600000, &timeout_ms))) {
        fprintf(stderr, "usage: move_and_wait PORT AXIS(0-15) POSITION [TIMEOUT_MS]\n");
        return 2;
    }

    int32_t list[16];
    for (int i = 0; i < 16; ++i) list[i] = -1;
    list[axis] = 0;
    double start = now_ms();
    /* A call after a failed attempt would start the next one: look at the state first. */
    for (;;) {
        if (get_velk_state() == LINK_INIT_FAILED) return fail("the link did not come up");
        if (init_velk_config(argv[1], 20, 2, 0, 0, list)) break;
        if (now_ms() - start > 5000) return fail("the link did not come up in time");
        pause_ms(5);
    }

    if (!set_son((int32_t)axis)) return fail("the servo did not switch on");
    if (!move_abs((int32_t)axis, (int32_t)position)) return fail("the move was refused");

    /* The bit tests read the last status stored, so ask the drive afresh each time. A drive
     * may take a moment to start: wait until it runs or stands at the target. */
    start = now_ms();
    int started = 0;
    for (;;) {
        int32_t here = 0;
        if (!check_status((int32_t)axis)) return fail("the drive does not answer");
        if (!check_alrm((int32_t)axis)) {
            fprintf(stderr, "axis %ld is in alarm\n", axis);
            close_velk();
            return 1;
        }
        if (read_svmem((int32_t)axis, 0x7400, &here) && here == position) started = 1;
        if (check_run((int32_t)axis)) started = 1;
        if (started && check_pfin((int32_t)axis) && !check_run((int32_t)axis)) {
            printf("axis %ld in position at %d after %.0f ms\n", axis, (int)here, now_ms() - start);
            break;
        }
        if (now_ms() - start > (double)timeout_ms) {
            follow_position((int32_t)axis); /* stop it where it is */
            fprintf(stderr, "axis %ld not in position after %ld ms; stopped at %d\n", axis,
                    timeout_ms, (int)here);
            close_velk();
            return 1;
        }
        pause_ms(20);
    }
    close_velk();
    return 0;
}
