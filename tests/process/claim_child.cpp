// A process that loads the library and does what it is told on stdin, one command a line,
// answering each on stdout. Used by the tests that need several processes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "velkcom.h"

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
