/* Proves the installed library links and runs: asks for a port that is not there and expects
 * the initialisation to fail with the port-open error. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <time.h>
#include <velkcom.h>

int main(int argc, char** argv) {
    const char* port = argc > 1 ? argv[1] : "/nonexistent/tty";
    int32_t axes[16];
    for (int i = 0; i < 16; ++i) axes[i] = -1;
    axes[0] = 0;
    for (int tries = 0; tries < 500; ++tries) {
        if (get_velk_state() == LINK_INIT_FAILED) break;
        init_velk_config(port, 20, 2, 0, 0, axes);
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    int32_t state = get_velk_state();
    int32_t error = get_sio_error();
    printf("state %d, port error %d\n", (int)state, (int)error);
    close_velk();
    return state == LINK_INIT_FAILED && error == SIO_ERR_PORT_OPEN ? 0 : 1;
}
