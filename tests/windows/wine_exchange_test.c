/*
 * The command exchange through the DLL, against the Linux simulator on a COM port under wine:
 * the wire cases (what every command form and operation puts on the wire and makes of its
 * answer), late answers, and the receive time-outs.
 *
 *     wine_exchange_test answers        the wire cases' answers, for the simulator's --answers
 *     wine_exchange_test forms PORT     every wire case once (and write_svmem), answered as
 *                                       its row says; prints "AXIS COMMAND" for each frame it
 *                                       expects, in order
 *     wine_exchange_test late PORT      axis 1 answers late (after the caller has given up):
 *                                       no answer ever goes to a later command
 *     wine_exchange_test shuffle PORT   late and missing answers at random on every drive,
 *                                       four threads at once: each gets its own answers
 *     wine_exchange_test timeouts PORT  axis 1 answers after 500 ms: one V6 (a 1000 ms
 *                                       receive time-out), then one R4 (100 ms per attempt)
 *
 * The script compares the simulator's frame log with what these send. Exit status 0 when
 * every check here passed; each failure is printed.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <velkcom.h>
#include <windows.h>

#include "support/wire_cases.h"

static volatile LONG failures = 0;

#define CHECK(cond, ...)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "%s:%d: failed: %s: ", __FILE__, __LINE__, #cond);     \
            fprintf(stderr, __VA_ARGS__);                                          \
            fprintf(stderr, " (state %d, port error %d)\n", (int)get_velk_state(), \
                    (int)get_sio_error());                                         \
            InterlockedIncrement(&failures);                                       \
        }                                                                          \
    } while (0)

/* The simulator's memory word before anything wrote it (its own formula). */
static int32_t default_word(int axis, int32_t address) {
    return (int32_t)(((uint32_t)axis << 24) ^ ((uint32_t)address * 2654435761u));
}

static int link_up(const char* port, unsigned axes) {
    int32_t list[16];
    for (int i = 0; i < 16; ++i) list[i] = (axes >> i) & 1 ? 0 : -1;
    ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < 20000) {
        if (init_velk_config(port, 20, 2, 0, 0, list)) return 1;
        Sleep(5);
    }
    return 0;
}

/* R4 of an address: 1 with the word when the drive answered without an error. */
static int read_word(int axis, int32_t address, int32_t* value) {
    int32_t error = -1;
    return memcmd_form0("R4", axis, address, value, &error) == 1 && error == 0;
}

/* ---- the wire cases ------------------------------------------------------------------------ */

/* The axes the wire cases use: 0 to 3, 10 and 11. */
#define WIRE_AXES 0x0C0Fu

/* "AXIS COMMAND DATA" for every row: the answers the simulator is to give (its --answers). */
static int print_answers(void) {
    for (size_t i = 0; i < kWireCaseCount; ++i) {
        const struct WireCase* c = &kWireCases[i];
        printf("%d %.11s %.10s\n", wire_case_axis(c), c->request + WIRE_COMMAND_AT,
               c->response + WIRE_DATA_AT);
    }
    return 0;
}

/* Every row's call through the DLL, with the simulator answering as the row says: what the call
 * returns and hands back, and the status it leaves in the slot. Prints "AXIS COMMAND" for each
 * frame it expects on the wire, in order, for the script to compare with the simulator's log. */
static int run_forms(const char* port) {
    CHECK(link_up(port, WIRE_AXES), "link up on %s", port);
    if (failures) return 1;
    for (size_t i = 0; i < kWireCaseCount; ++i) {
        const struct WireCase* c = &kWireCases[i];
        const int axis = wire_case_axis(c);
        uint8_t status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        int32_t value = 0x5A5A5A5A, error = -1;
        CHECK(reset_stwrf(axis) == 1, "%s: reset_stwrf", c->name);
        int32_t result = c->call(status, &value, &error);
        CHECK(result == c->result, "%s returned %d", c->name, (int)result);
        if (wire_case_is_form(c)) CHECK(error == c->error, "%s: error %d", c->name, (int)error);
        if (c->kind == kWireStatusForm)
            CHECK(memcmp(status, c->slot, 4) == 0, "%s: status %02X %02X %02X %02X", c->name,
                  status[0], status[1], status[2], status[3]);
        CHECK(value == (c->has_value ? c->value : 0x5A5A5A5A), "%s: value 0x%08X", c->name,
              (unsigned)value);
        uint8_t kept[4];
        CHECK(get_status(axis, kept) == 1, "%s: get_status", c->name);
        if (c->has_slot)
            CHECK(memcmp(kept, c->slot, 4) == 0, "%s: slot %02X %02X %02X %02X", c->name, kept[0],
                  kept[1], kept[2], kept[3]);
        CHECK(check_stwrf(axis) == (c->has_slot ? 1 : 0), "%s: check_stwrf", c->name);
        printf("%d %.11s\n", axis, c->request + WIRE_COMMAND_AT);
    }
    /* write_svmem, answered by the drive: the pointer first, then the word. */
    int32_t word = 0x111;
    CHECK(write_svmem(1, 0xA, &word) == 1, "write_svmem");
    printf("1 T40000000A0\n1 W4000001110\n");
    CHECK(close_velk() == 1, "close");
    return failures == 0 ? 0 : 1;
}

/* ---- late answers -------------------------------------------------------------------------- */

static int run_late(const char* port) {
    /* Axis 1 answers everything 350 ms late (the simulator's fault), longer than a caller
     * waits; axis 0 answers at once. Whatever a call returns, it is never another's answer. */
    CHECK(link_up(port, 0x1), "link up on %s", port);
    if (failures) return 1;
    int answered = 0;
    for (int round = 0; round < 6; ++round) {
        int32_t value = 0;
        int32_t address = 0x100 + round;
        if (read_word(1, address, &value))
            CHECK(value == default_word(1, address), "round %d: axis 1 took 0x%08X", round,
                  (unsigned)value);
        for (int axis = 0; axis < 2; ++axis) {
            address = 0x200 + round * 16 + axis;
            value = 0;
            int ok = read_word(axis, address, &value);
            if (axis == 0) {
                CHECK(ok, "round %d: axis 0 failed", round);
                ++answered;
            }
            if (ok)
                CHECK(value == default_word(axis, address),
                      "round %d: axis %d at 0x%X took 0x%08X, not 0x%08X", round, axis,
                      (unsigned)address, (unsigned)value, (unsigned)default_word(axis, address));
        }
    }
    CHECK(answered == 6, "axis 0 answered %d of 6", answered);
    CHECK(close_velk() == 1, "close");
    return failures == 0 ? 0 : 1;
}

static volatile LONG shuffle_answered = 0, shuffle_failed = 0;

static DWORD WINAPI shuffle_thread(LPVOID arg) {
    int axis = (int)(INT_PTR)arg;
    uint32_t random = 977u * (uint32_t)(axis + 1);
    for (int i = 0; i < 30; ++i) {
        random = random * 1103515245u + 12345u;
        int32_t address = 0x100 + (int32_t)((random >> 8) % 0x2FF);
        int32_t value = 0;
        if (!read_word(axis, address, &value)) {
            InterlockedIncrement(&shuffle_failed);
        } else {
            CHECK(value == default_word(axis, address), "axis %d at 0x%X took 0x%08X", axis,
                  (unsigned)address, (unsigned)value);
            InterlockedIncrement(&shuffle_answered);
        }
    }
    return 0;
}

static int run_shuffle(const char* port) {
    CHECK(link_up(port, 0xF), "link up on %s", port);
    if (failures) return 1;
    HANDLE threads[4];
    for (int axis = 0; axis < 4; ++axis)
        threads[axis] = CreateThread(NULL, 0, shuffle_thread, (LPVOID)(INT_PTR)axis, 0, NULL);
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (int axis = 0; axis < 4; ++axis) CloseHandle(threads[axis]);
    printf("answered %ld, failed %ld\n", (long)shuffle_answered, (long)shuffle_failed);
    CHECK(shuffle_answered + shuffle_failed == 120, "%ld calls",
          (long)(shuffle_answered + shuffle_failed));
    CHECK(shuffle_answered > 80, "only %ld answered", (long)shuffle_answered);
    CHECK(close_velk() == 1, "close");
    return failures == 0 ? 0 : 1;
}

/* ---- receive time-outs --------------------------------------------------------------------- */

static int run_timeouts(const char* port) {
    /* Axis 1 is not on the link (it answers 500 ms late, so it would not come up), but its
     * commands go out: V6 waits 1000 ms for its answer in one attempt, R4 100 ms in each. */
    CHECK(link_up(port, 0x1), "link up on %s", port);
    if (failures) return 1;
    int32_t value = 0, error = -1;
    ULONGLONG start = GetTickCount64();
    CHECK(memcmd_form3("V6", 1, 0, 0, &value, &error) == 0, "V6 taken");
    ULONGLONG took = GetTickCount64() - start;
    CHECK(took >= 250 && took < 3000, "the caller waited %llu ms", (unsigned long long)took);
    Sleep(900);
    start = GetTickCount64();
    CHECK(memcmd_form0("R4", 1, 0, &value, &error) == 0, "R4 taken");
    took = GetTickCount64() - start;
    CHECK(took >= 250 && took < 3000, "the caller waited %llu ms", (unsigned long long)took);
    Sleep(900);
    /* Axis 0 is served as before. */
    CHECK(read_word(0, 0x123, &value) && value == default_word(0, 0x123), "axis 0 afterwards");
    CHECK(close_velk() == 1, "close");
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "answers") == 0) return print_answers();
    if (argc == 3 && strcmp(argv[1], "forms") == 0) return run_forms(argv[2]);
    if (argc == 3 && strcmp(argv[1], "late") == 0) return run_late(argv[2]);
    if (argc == 3 && strcmp(argv[1], "shuffle") == 0) return run_shuffle(argv[2]);
    if (argc == 3 && strcmp(argv[1], "timeouts") == 0) return run_timeouts(argv[2]);
    fprintf(stderr, "usage: wine_exchange_test answers | forms|late|shuffle|timeouts PORT\n");
    return 2;
}
