/*
 * The command exchange through the DLL, against the Linux simulator on a COM port under wine:
 * the characters every command form and operation puts on the wire, late answers, and the
 * receive time-outs.
 *
 *     wine_exchange_test forms PORT     every form and operation once, on axes 0 and 1; prints
 *                                       "AXIS COMMAND" for each frame it expects, in order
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

/* ---- forms and operations ----------------------------------------------------------------- */

typedef int32_t (*Call)(int32_t axis);

struct Case {
    const char* what;
    int axis;
    const char* wire;
    int must_answer; /* 1: the call returns 1 (an answer came; for operations: a clean one) */
};

static uint8_t st[4];
static int32_t word, err;

static int32_t f_dir0(int32_t a) {
    return dircmd_form0('a', a, 500, st, &err);
}
static int32_t f_hdir0(int32_t a) {
    return hdircmd_form0('a', a, 500, st, &err);
}
static int32_t f_dir0_neg(int32_t a) {
    return dircmd_form0('a', a, -1, st, &err);
}
static int32_t f_dir1(int32_t a) {
    return dircmd_form1('d', a, st, &err);
}
static int32_t f_hdir1(int32_t a) {
    return hdircmd_form1('d', a, st, &err);
}
static int32_t f_dir4(int32_t a) {
    return dircmd_form4('o', a, 5, st, &err);
}
static int32_t f_hdir4(int32_t a) {
    return hdircmd_form4('o', a, 5, st, &err);
}
static int32_t f_dir4_wide(int32_t a) {
    return dircmd_form4('o', a, 300, st, &err);
}
static int32_t f_dir4_neg(int32_t a) {
    return dircmd_form4('o', a, -1, st, &err);
}
static int32_t f_dir6(int32_t a) {
    return dircmd_form6('s', a, 90, st, &err);
}
static int32_t f_dir7(int32_t a) {
    return dircmd_form7('v', a, 2, 300, 100, st, &err);
}
static int32_t f_dir8(int32_t a) {
    return dircmd_form8('z', a, 1000, 1, st, &err);
}
static int32_t f_dir2(int32_t a) {
    return dircmd_form2('g', a, 3, 32, st, &err);
}
static int32_t f_dir2_wide(int32_t a) {
    return dircmd_form2('g', a, 16, 32, st, &err);
}
static int32_t f_dir3(int32_t a) {
    return dircmd_form3('l', a, 100, 200, st, &err);
}
static int32_t f_dir5(int32_t a) {
    return dircmd_form5('q', a, 1, st, &err);
}
static int32_t f_mem0_t(int32_t a) {
    return memcmd_form0("T4", a, 12, &word, &err);
}
static int32_t f_mem0_w(int32_t a) {
    return memcmd_form0("W4", a, -2, &word, &err);
}
static int32_t f_mem1(int32_t a) {
    return memcmd_form1("Q3", a, 1, 5, st, &err);
}
static int32_t f_hmem1(int32_t a) {
    return hmemcmd_form1("Q3", a, 1, 5, st, &err);
}
static int32_t f_mem3(int32_t a) {
    return memcmd_form3("V6", a, 1, 7, &word, &err);
}
static int32_t f_mem2(int32_t a) {
    return memcmd_form2("Q1", a, 3, st, &err);
}
static int32_t f_unform(int32_t a) {
    return cmd_unform(a, 0, "R4000000150trailing", &word, &err);
}

static int32_t o_move_abs(int32_t a) {
    return move_abs(a, -1);
}
static int32_t o_hmove_abs(int32_t a) {
    return hmove_abs(a, -1);
}
static int32_t o_move_inc(int32_t a) {
    return move_inc(a, 1000);
}
static int32_t o_hmove_inc(int32_t a) {
    return hmove_inc(a, 1000);
}
static int32_t o_move_jog(int32_t a) {
    return move_jog(a, -2);
}
static int32_t o_hmove_jog(int32_t a) {
    return hmove_jog(a, -2);
}
static int32_t o_move_org(int32_t a) {
    return move_org(a, 5);
}
static int32_t o_hmove_org(int32_t a) {
    return hmove_org(a, 5);
}
static int32_t o_follow(int32_t a) {
    return follow_position(a);
}
static int32_t o_hfollow(int32_t a) {
    return hfollow_position(a);
}
static int32_t o_start_preload(int32_t a) {
    return start_preload_command(a);
}
static int32_t o_clear_preload(int32_t a) {
    return clear_preload_command(a);
}
static int32_t o_write_position(int32_t a) {
    return write_position(a, 1000);
}
static int32_t o_write_inpos(int32_t a) {
    return write_inpos(a, 10);
}
static int32_t o_write_trqlim(int32_t a) {
    return write_trqlim(a, 100, 200);
}
static int32_t o_write_velocity(int32_t a) {
    return write_velocity(a, 300, 100);
}
static int32_t o_rotate_forward(int32_t a) {
    return move_rotate(a, 5, 100, 200);
}
static int32_t o_rotate_backward(int32_t a) {
    return move_rotate(a, 0, 100, 200);
}
static int32_t o_write_fzone(int32_t a) {
    return write_fzone(a, 1000);
}
static int32_t o_write_rzone(int32_t a) {
    return write_rzone(a, 1000);
}
static int32_t o_select_svparm(int32_t a) {
    return select_svparm(a, 3, 32);
}
static int32_t o_set_son(int32_t a) {
    return set_son(a);
}
static int32_t o_set_soff(int32_t a) {
    return set_soff(a);
}
static int32_t o_reset_alarm(int32_t a) {
    return reset_alarm(a);
}
static int32_t o_reset_memory(int32_t a) {
    return reset_memory(a);
}
static int32_t o_config_pio(int32_t a) {
    return config_pio(a, 90);
}
static int32_t o_check_status(int32_t a) {
    return check_status(a);
}
static int32_t o_read_svmem(int32_t a) {
    return read_svmem(a, 0x15, &word);
}
static int32_t o_write_svmem(int32_t a) {
    int32_t value = 0x111;
    return write_svmem(a, 0xA, &value);
}

static const struct {
    Call call;
    struct Case c;
} cases[] = {
    /* The raw forms: an answer, whatever the drive makes of the command. */
    {f_dir0, {"dircmd_form0 a 500", 0, "a000001F400", 1}},
    {f_hdir0, {"hdircmd_form0 a 500", 1, "ha000001F40", 1}},
    {f_dir0_neg, {"dircmd_form0 a -1", 0, "aFFFFFFFF00", 1}},
    {f_dir1, {"dircmd_form1 d", 1, "d0000000000", 1}},
    {f_hdir1, {"hdircmd_form1 d", 0, "d0000000000", 1}},
    {f_dir4, {"dircmd_form4 o 5", 1, "o0500000000", 1}},
    {f_hdir4, {"hdircmd_form4 o 5", 0, "ho050000000", 1}},
    {f_dir4_wide, {"dircmd_form4 o 300", 1, "o1200000000", 1}},
    {f_dir4_neg, {"dircmd_form4 o -1", 0, "oFF00000000", 1}},
    {f_dir6, {"dircmd_form6 s 90", 1, "s005A000000", 1}},
    {f_dir7, {"dircmd_form7 v 2 300 100", 0, "v2012C00640", 1}},
    {f_dir8, {"dircmd_form8 z 1000 1", 1, "z000003E810", 1}},
    {f_dir2, {"dircmd_form2 g 3 32", 0, "g3200000000", 1}},
    {f_dir2_wide, {"dircmd_form2 g 16 32", 1, "g1200000000", 1}},
    {f_dir3, {"dircmd_form3 l 100 200", 0, "l64C8000000", 1}},
    {f_dir5, {"dircmd_form5 q 1", 1, "q1000000000", 1}},
    {f_mem0_t, {"memcmd_form0 T4 12", 0, "T40000000C0", 1}},
    {f_mem0_w, {"memcmd_form0 W4 -2", 1, "W4FFFFFFFE0", 1}},
    {f_mem1, {"memcmd_form1 Q3 1 5", 0, "Q3010500000", 1}},
    {f_hmem1, {"hmemcmd_form1 Q3 1 5", 1, "hQ301050000", 1}},
    {f_mem3, {"memcmd_form3 V6 1 7", 0, "V6010700000", 1}},
    {f_mem2, {"memcmd_form2 Q1 3", 1, "Q1030000000", 1}},
    {f_unform, {"cmd_unform", 0, "R4000000150", 1}},
    /* The operations of one command each (the motion ones with the servo on, so that the
     * drive takes them; switching it off comes last). */
    {o_set_son, {"set_son", 0, "q1000000000", 1}},
    {o_set_son, {"set_son", 1, "q1000000000", 1}},
    {o_move_abs, {"move_abs", 0, "aFFFFFFFF00", 1}},
    {o_hmove_abs, {"hmove_abs", 1, "haFFFFFFFF0", 1}},
    {o_move_inc, {"move_inc", 0, "m000003E800", 1}},
    {o_hmove_inc, {"hmove_inc", 1, "hm000003E80", 1}},
    {o_move_jog, {"move_jog", 0, "jFFFFFFFE00", 1}},
    {o_hmove_jog, {"hmove_jog", 1, "hjFFFFFFFE0", 1}},
    {o_follow, {"follow_position", 0, "d0000000000", 1}},
    {o_hfollow, {"hfollow_position", 1, "d0000000000", 1}},
    {o_move_org, {"move_org", 0, "o0500000000", 1}},
    {o_hmove_org, {"hmove_org", 1, "ho050000000", 1}},
    {o_follow, {"follow_position", 0, "d0000000000", 1}},
    {o_follow, {"follow_position", 1, "d0000000000", 1}},
    {o_start_preload, {"start_preload_command", 0, "t0000000000", 1}},
    {o_clear_preload, {"clear_preload_command", 1, "n0000000000", 1}},
    {o_write_position, {"write_position", 0, "b000003E800", 1}},
    {o_write_inpos, {"write_inpos", 1, "i0000000A00", 1}},
    {o_write_trqlim, {"write_trqlim", 0, "l64C8000000", 1}},
    {o_write_velocity, {"write_velocity", 1, "v2012C00640", 1}},
    {o_rotate_forward, {"move_rotate forward", 0, "v1006400C80", 1}},
    {o_rotate_backward, {"move_rotate backward", 1, "v0006400C80", 1}},
    {o_follow, {"follow_position", 0, "d0000000000", 1}},
    {o_follow, {"follow_position", 1, "d0000000000", 1}},
    {o_write_fzone, {"write_fzone", 0, "z000003E800", 1}},
    {o_write_rzone, {"write_rzone", 1, "z000003E810", 1}},
    {o_select_svparm, {"select_svparm", 0, "g3200000000", 1}},
    {o_reset_alarm, {"reset_alarm", 1, "r0300000000", 1}},
    {o_config_pio, {"config_pio", 0, "s005A000000", 1}},
    {o_check_status, {"check_status", 1, "n0000000000", 1}},
    {o_read_svmem, {"read_svmem", 0, "R4000000150", 1}},
    {o_write_svmem, {"write_svmem", 1, "T40000000A0", 1}},
    {o_reset_memory, {"reset_memory", 0, "r0200000000", 1}},
    {o_set_soff, {"set_soff", 0, "q0000000000", 1}},
    {o_set_soff, {"set_soff", 1, "q0000000000", 1}},
};

static int run_forms(const char* port) {
    CHECK(link_up(port, 0x3), "link up on %s", port);
    if (failures) return 1;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct Case* c = &cases[i].c;
        int32_t result = cases[i].call(c->axis);
        if (c->must_answer)
            CHECK(result == 1, "%s on axis %d returned %d", c->what, c->axis, (int)result);
        printf("%d %s\n", c->axis, c->wire);
        /* write_svmem: the pointer first, then the word; both are on the wire. */
        if (cases[i].call == o_write_svmem) printf("%d W4000001110\n", c->axis);
    }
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
    if (argc == 3 && strcmp(argv[1], "forms") == 0) return run_forms(argv[2]);
    if (argc == 3 && strcmp(argv[1], "late") == 0) return run_late(argv[2]);
    if (argc == 3 && strcmp(argv[1], "shuffle") == 0) return run_shuffle(argv[2]);
    if (argc == 3 && strcmp(argv[1], "timeouts") == 0) return run_timeouts(argv[2]);
    fprintf(stderr, "usage: wine_exchange_test forms|late|shuffle|timeouts PORT\n");
    return 2;
}
