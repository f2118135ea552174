/*
 * link_from_ini: bring the link up from the configuration file and say how it went.
 *
 * init_velk reads "ZINTSIO.INI", section [SYSTEM], from $VELKCOM_CONFIG_DIR (else /etc):
 *
 *     [SYSTEM]
 *     PORT=/dev/ttyUSB0
 *     BRSL=14        ; baud code in hex: 14 = code 20 = 115200 baud
 *     NRT=2          ; retries per exchange
 *     AXIS=0001      ; two digits per axis: axes 0 and 1
 *
 * Build: cc -std=c11 link_from_ini.c -lvelkcom
 * Exit status: 0 when the link came up, 1 when it did not.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <velkcom.h>
#include <velkcom_text.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(void) {
    /* Listing the axes of sixteen drives at 9600 baud can take a few seconds. */
    const double limit_ms = 10000.0;
    double start = now_ms();
    int32_t last_state = -1;
    int32_t ready = 0;

    /* The first calls hand the configuration over; the link comes up in the background.
     * Look at the state before each call: a call after a failure starts the next attempt. */
    for (;;) {
        int32_t state = get_velk_state();
        if (state != last_state) {
            printf("state %d (%s) after %.0f ms\n", (int)state, velk_link_state_text(state),
                   now_ms() - start);
            last_state = state;
        }
        if (state == LINK_INIT_FAILED || now_ms() - start > limit_ms) break;
        if ((ready = init_velk()) == 1) break;
        pause_ms(5);
    }

    if (ready != 1) {
        int32_t sio = get_sio_error();
        fprintf(stderr,
                "the link did not come up: state %d (%s), port error %d (%s), "
                "line errors 0x%08X\n",
                (int)get_velk_state(), velk_link_state_text(get_velk_state()), (int)sio,
                velk_sio_error_text(sio), (unsigned)get_com_errlog());
        if (sio == 0 && get_velk_state() == LINK_INIT_FAILED)
            fprintf(stderr, "the port opened, but a listed drive did not answer\n");
        fprintf(stderr, "VELKCOM_TRACE=stderr shows the library's own reason, frame by frame\n");
        close_velk();
        return 1;
    }

    int16_t axes[16];
    get_axes(axes);
    printf("ready after %.0f ms at baud code %d; axes:", now_ms() - start, (int)get_current_baud());
    for (int axis = 0; axis < 16; ++axis)
        if (axes[axis] != -1) printf(" %d", axis);
    printf("\n");
    close_velk();
    return 0;
}
