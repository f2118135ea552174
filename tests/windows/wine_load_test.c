/*
 * The DLL loaded at run time (as any language that loads a DLL does), under wine:
 *
 *     wine_load_test probe            prints the channels whose claim name exists (0..F)
 *     wine_load_test hold DLL FILE    loads the DLL, prints the channel it claimed or "none",
 *                                     and holds it until FILE exists
 *     wine_load_test unload DLL N [PORT]
 *                                     LoadLibrary and FreeLibrary N times (with a link up on
 *                                     PORT when given): each unload frees the channel, ends the
 *                                     thread and leaves no handle behind
 *     wine_load_test race DLL N SEED [PORT]
 *                                     N rounds of a load and an unload a random 0 to 3000 us
 *                                     apart: on the loading thread, on another thread, and two
 *                                     threads loading and unloading at once; with PORT, the
 *                                     link is asked for first and the unload comes while it
 *                                     comes up, once it is up or after it failed. Every unload
 *                                     returns, and the same checks hold as for unload
 *
 * This program itself does not link the DLL, so probing claims nothing.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <velkcom.h>
#include <windows.h>
/* after windows.h, which it needs */
#include <tlhelp32.h>

typedef int32_t(VELKCOM_CALL* init_config_fn)(const char*, int32_t, int32_t, int32_t, int32_t,
                                              int32_t*);
typedef int32_t(VELKCOM_CALL* axis_fn)(int32_t);

static void claim_name(int n, char* out, size_t size) {
    const char* ns = getenv("VELKCOM_NAMESPACE");
    if (ns != NULL && ns[0] != '\0') {
        snprintf(out, size, "%s_VELK_SIO_ClientExist%X", ns, n);
    } else {
        snprintf(out, size, "VELK_SIO_ClientExist%X", n);
    }
}

static unsigned claimed_mask(void) {
    unsigned mask = 0;
    for (int n = 0; n < 16; ++n) {
        char name[160];
        claim_name(n, name, sizeof name);
        HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name);
        if (h != NULL) {
            mask |= 1u << n;
            CloseHandle(h);
        }
    }
    return mask;
}

static int thread_count(void) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snap);
    return count;
}

/* The handles open in the process, found one by one: wine answers GetProcessHandleCount with 0.
 * Handle values are multiples of four, handed out from the lowest free one. */
static int handle_count(void) {
    int count = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation((HANDLE)value, &flags)) ++count;
    }
    return count;
}

static int run_probe(void) {
    unsigned mask = claimed_mask();
    for (int n = 0; n < 16; ++n) {
        if (mask & (1u << n)) printf("%X\n", n);
    }
    return 0;
}

static int run_hold(const char* dll, const char* file) {
    unsigned before = claimed_mask();
    HMODULE module = LoadLibraryA(dll);
    if (module == NULL) {
        printf("load failed\n");
        return 1;
    }
    unsigned added = claimed_mask() & ~before;
    int row = -1;
    for (int n = 0; n < 16; ++n) {
        if (added == (1u << n)) row = n;
    }
    if (row < 0) {
        printf("none\n");
    } else {
        printf("%X\n", row);
    }
    fflush(stdout);
    while (GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES) Sleep(20);
    FreeLibrary(module);
    return 0;
}

static int link_up(HMODULE module, const char* port) {
    init_config_fn init =
        (init_config_fn)(void (*)(void))GetProcAddress(module, "init_velk_config");
    axis_fn status = (axis_fn)(void (*)(void))GetProcAddress(module, "check_status");
    if (init == NULL || status == NULL) return 0;
    int32_t list[16];
    for (int i = 0; i < 16; ++i) list[i] = i == 0 ? 0 : -1;
    ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < 20000) {
        if (init(port, 20, 2, 0, 0, list)) return status(0) == 1;
        Sleep(5);
    }
    return 0;
}

/* The checks after every unload: the channel is free and the DLL is gone. */
static int check_unloaded(int round, const char* dll) {
    int failures = 0;
    if (claimed_mask() != 0) {
        printf("round %d: a channel is still claimed\n", round);
        ++failures;
    }
    if (GetModuleHandleA(dll) != NULL) {
        printf("round %d: the DLL stayed loaded\n", round);
        ++failures;
    }
    return failures;
}

/* The threads and handles after the first round, which loads what the DLL pulls in, against
 * those at the end: a thread or a handle lost with every round shows as many. */
struct held {
    int threads;
    int handles;
};

static struct held held_now(void) {
    struct held now = {thread_count(), handle_count()};
    return now;
}

static int check_held(struct held first) {
    struct held last = held_now();
    printf("threads %d -> %d, handles %d -> %d\n", first.threads, last.threads, first.handles,
           last.handles);
    /* A few handles of wine's own may come and go. */
    return last.threads > first.threads || last.handles > first.handles + 3;
}

static int run_unload(const char* dll, int rounds, const char* port) {
    int failures = 0;
    struct held first = {0, 0};
    for (int round = 0; round < rounds; ++round) {
        HMODULE module = LoadLibraryA(dll);
        if (module == NULL) {
            printf("round %d: load failed\n", round);
            return 1;
        }
        if ((claimed_mask() & 1u) == 0) {
            printf("round %d: channel 0 not claimed\n", round);
            ++failures;
        }
        if (port != NULL && !link_up(module, port)) {
            printf("round %d: no link on %s\n", round, port);
            ++failures;
        }
        ULONGLONG start = GetTickCount64();
        FreeLibrary(module);
        ULONGLONG took = GetTickCount64() - start;
        if (took > 5000) {
            printf("round %d: FreeLibrary took %llu ms\n", round, (unsigned long long)took);
            ++failures;
        }
        failures += check_unloaded(round, dll);
        if (round == 0) first = held_now();
        if (failures > 5) break;
    }
    failures += check_held(first);
    return failures == 0 ? 0 : 1;
}

/* ---- the load and unload race ---------------------------------------------------------- */

static uint32_t random_state;

static uint32_t random_below(uint32_t n) {
    random_state = random_state * 1103515245u + 12345u;
    return (random_state >> 8) % n;
}

/* Spins for us microseconds: Sleep cannot wait less than a millisecond. */
static void pause_us(uint32_t us) {
    LARGE_INTEGER frequency, start, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart < us);
}

struct race_step {
    const char* dll;
    HMODULE module; /* to unload; NULL: load first */
    uint32_t delay_us;
    const char* port; /* ask for the link before the pause; NULL: none */
    int failed;
};

/* One load (unless given a module), the pause, and the unload, which must not take long. */
static DWORD WINAPI race_step_run(void* arg) {
    struct race_step* step = (struct race_step*)arg;
    HMODULE module = step->module;
    if (module == NULL) module = LoadLibraryA(step->dll);
    if (module == NULL) {
        printf("load failed\n");
        step->failed = 1;
        return 0;
    }
    if (step->port != NULL) {
        init_config_fn init =
            (init_config_fn)(void (*)(void))GetProcAddress(module, "init_velk_config");
        int32_t list[16];
        for (int i = 0; i < 16; ++i) list[i] = i == 0 ? 0 : -1;
        if (init != NULL) init(step->port, 20, 0, 0, 0, list);
    }
    pause_us(step->delay_us);
    ULONGLONG start = GetTickCount64();
    FreeLibrary(module);
    ULONGLONG took = GetTickCount64() - start;
    if (took > 5000) {
        printf("FreeLibrary took %llu ms\n", (unsigned long long)took);
        step->failed = 1;
    }
    return 0;
}

static int run_on_threads(struct race_step* steps, int count) {
    HANDLE threads[2];
    for (int i = 0; i < count; ++i) {
        threads[i] = CreateThread(NULL, 0, race_step_run, &steps[i], 0, NULL);
        if (threads[i] == NULL) return 1;
    }
    WaitForMultipleObjects((DWORD)count, threads, TRUE, INFINITE);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        CloseHandle(threads[i]);
        failed |= steps[i].failed;
    }
    return failed;
}

static int run_race(const char* dll, int rounds, uint32_t seed, const char* port) {
    int failures = 0;
    struct held first = {0, 0};
    random_state = seed;
    for (int round = 0; round < rounds; ++round) {
        /* With a port: the link asked for and then comes up within some 300 ms. */
        uint32_t most = port != NULL && random_below(2) == 0 ? 300000 : 3000;
        struct race_step steps[2] = {{dll, NULL, random_below(most + 1), port, 0},
                                     {dll, NULL, random_below(most + 1), NULL, 0}};
        int failed = 0;
        switch (round % 3) {
            case 0: /* load and unload on this thread */
                race_step_run(&steps[0]);
                failed = steps[0].failed;
                break;
            case 1: /* loaded here, unloaded on another thread */
                steps[0].module = LoadLibraryA(dll);
                failed = steps[0].module == NULL || run_on_threads(steps, 1);
                break;
            default: /* two threads loading and unloading at once */
                failed = run_on_threads(steps, 2);
                break;
        }
        if (failed) printf("round %d: failed\n", round);
        failures += failed + check_unloaded(round, dll);
        if (round == 0) first = held_now();
        if (failures > 5) break;
    }
    failures += check_held(first);
    printf("%d rounds, %d failures\n", rounds, failures);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "probe") == 0) return run_probe();
    if (argc == 4 && strcmp(argv[1], "hold") == 0) return run_hold(argv[2], argv[3]);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "unload") == 0) {
        return run_unload(argv[2], atoi(argv[3]), argc == 5 ? argv[4] : NULL);
    }
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "race") == 0) {
        return run_race(argv[2], atoi(argv[3]), (uint32_t)strtoul(argv[4], NULL, 10),
                        argc == 6 ? argv[5] : NULL);
    }
    fprintf(stderr,
            "usage: wine_load_test probe | hold DLL FILE | unload DLL N [PORT] |"
            " race DLL N SEED [PORT]\n");
    return 2;
}
