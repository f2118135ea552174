// A process that loads the library and does what it is told on stdin, one command a line,
// answering each on stdout. Used by the tests that need several processes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "velkcom.h"

namespace {

double now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// "statuses N": N status queries to axis 0; how many succeeded and the slowest, in ms.
void timed_statuses(int count) {
    int ok = 0;
    double slowest = 0;
    for (int i = 0; i < count; ++i) {
        uint8_t status[4] = {0, 0, 0, 0};
        int32_t error = 0;
        const double start = now_ms();
        ok += dircmd_form1('n', 0, status, &error) == 1 ? 1 : 0;
        const double took = now_ms() - start;
        if (took > slowest) slowest = took;
    }
    printf("%d %.1f\n", ok, slowest);
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("ready\n");
    char line[512];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        if (strncmp(line, "init ", 5) == 0) {
            int32_t axes[16];
            for (int32_t& a : axes) a = -1;
            axes[0] = 0;
            printf("%d\n", init_velk_config(line + 5, 4, 0, 0, 0, axes));
        } else if (strcmp(line, "state") == 0) {
            printf("%d\n", get_velk_state());
        } else if (strcmp(line, "close") == 0) {
            printf("%d\n", close_velk());
        } else if (strcmp(line, "reopen") == 0) {
            printf("%d\n", reopen_velk());
        } else if (strcmp(line, "status") == 0) {
            uint8_t status[4] = {0, 0, 0, 0};
            int32_t error = 0;
            printf("%d\n", dircmd_form1('n', 0, status, &error));
        } else if (strncmp(line, "statuses ", 9) == 0) {
            timed_statuses(atoi(line + 9));
        } else if (strcmp(line, "timed-close") == 0) {
            const double start = now_ms();
            const int32_t closed = close_velk();
            printf("%d %.1f\n", closed, now_ms() - start);
        } else if (strncmp(line, "up ", 3) == 0) {
            // Brings the link up on the port named, at 9600 baud with axis 0: 1 once ready.
            int32_t axes[16];
            int32_t ready = 0;
            for (int tries = 0; tries < 800 && ready != 1; ++tries) {
                for (int32_t& a : axes) a = -1;
                axes[0] = 0;
                ready = init_velk_config(line + 3, 4, 2, 0, 0, axes);
                if (ready != 1) usleep(10000);
            }
            printf("%d\n", ready);
        } else if (strcmp(line, "getters") == 0) {
            int16_t axes[16] = {7};
            int32_t got_axes = get_axes(axes);
            printf("%d %d %d %d %d %d %d\n", get_velk_state(), get_sio_error(), get_com_errlog(),
                   get_current_baud(), got_axes, axes[0], exchg_2axes(0, 1));
        } else if (strcmp(line, "exit") == 0) {
            exit(0);  // without close_velk: the unload must not hold the exit up
        } else {
            printf("?\n");
        }
    }
    return 0;
}
