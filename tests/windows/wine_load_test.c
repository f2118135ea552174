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

static int run_unload(const char* dll, int rounds, const char* port) {
    int failures = 0;
    /* The first round loads what the DLL itself pulls in; count from after it. */
    int threads = -1;
    int handles = -1;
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
        if (claimed_mask() != 0) {
            printf("round %d: a channel is still claimed\n", round);
            ++failures;
        }
        if (GetModuleHandleA(dll) != NULL) {
            printf("round %d: the DLL stayed loaded\n", round);
            ++failures;
        }
        if (round == 0) {
            threads = thread_count();
            handles = handle_count();
        }
        if (failures > 5) break;
    }
    int threads_after = thread_count();
    int handles_after = handle_count();
    printf("threads %d -> %d, handles %d -> %d\n", threads, threads_after, handles, handles_after);
    if (threads_after > threads) ++failures;
    /* A few handles of wine's own may come and go; one per round would show as many. */
    if (handles_after > handles + 3) ++failures;
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && strcmp(argv[1], "probe") == 0) return run_probe();
    if (argc == 4 && strcmp(argv[1], "hold") == 0) return run_hold(argv[2], argv[3]);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "unload") == 0) {
        return run_unload(argv[2], atoi(argv[3]), argc == 5 ? argv[4] : NULL);
    }
    fprintf(stderr, "usage: wine_load_test probe | hold DLL FILE | unload DLL N [PORT]\n");
    return 2;
}
