/*
 * Replaces the C library's allocation functions for the process, adds each request to shared
 * atomic counters while a window is open, and passes the work on to glibc's own __libc_ entry
 * points. open_window and close_window bracket the stretch to be measured. They share one set of
 * counters, so windows cannot nest: hook_sees_allocations opens its own and has to be called
 * outside any other.
 */
#include "alloc_counter.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

extern "C" {
// The hooks forward to these names because calling malloc or free from inside them would come
// straight back to the hooks.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* pointer);
}

namespace {

// What the hooks count while a window is open; any thread may allocate meanwhile.
struct Tally {
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> frees{0};
    std::atomic<uint64_t> bytes{0};
} g_tally;

// Runs before the allocator does, so a request that then fails is counted too, with the size asked
// for.
inline void count_allocation(size_t size) {
    if (!g_tally.counting.load(std::memory_order_relaxed)) return;
    g_tally.allocations.fetch_add(1, std::memory_order_relaxed);
    g_tally.bytes.fetch_add(size, std::memory_order_relaxed);
}

inline void count_free(void* pointer) {
    // Freeing null does nothing, so it is not counted.
    if (pointer == nullptr || !g_tally.counting.load(std::memory_order_relaxed)) return;
    g_tally.frees.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    count_allocation(size);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    count_allocation(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) noexcept {
    // Counts as one allocation of the whole new size and never as a free: malloc(100), realloc to
    // 300 and free give 2 allocations, 400 bytes and 1 free.
    count_allocation(size);
    return __libc_realloc(pointer, size);
}

void* reallocarray(void* pointer, size_t count, size_t size) noexcept {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    // Goes through the hook above, which does the counting; counting here as well would double it.
    return realloc(pointer, total);
}

void free(void* pointer) noexcept {
    count_free(pointer);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) noexcept {
    count_allocation(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    count_allocation(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    // A power of two shares no bit with the number below it: 24 & 23 is 16, so 24 is refused.
    // Errors are returned, not put in errno, and leave *out untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    count_allocation(size);
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) return ENOMEM;
    *out = pointer;
    return 0;
}

void* valloc(size_t size) noexcept {
    count_allocation(size);
    return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept {
    count_allocation(size);
    return __libc_pvalloc(size);
}

}  // extern "C"

namespace velk::bench::alloc {

namespace {

// Through volatile pointers, so that the compiler can neither see nor drop the pairs.
struct Probe {
    char* (*volatile duplicate)(const char*);
    void* volatile kept;
} g_probe = {strdup, nullptr};

}  // namespace

void open_window() {
    g_tally.allocations.store(0);
    g_tally.frees.store(0);
    g_tally.bytes.store(0);
    // Set last, so that no allocation is counted first and then wiped by the zeroing.
    g_tally.counting.store(true);
}

Counts close_window() {
    g_tally.counting.store(false);
    Counts c;
    c.allocations = g_tally.allocations.load();
    c.frees = g_tally.frees.load();
    c.bytes = g_tally.bytes.load();
    return c;
}

bool hook_sees_allocations() {
    open_window();
    char* copy = g_probe.duplicate("seen");
    g_probe.kept = copy;
    free(copy);
    g_probe.kept = ::operator new(64);
    ::operator delete(g_probe.kept);
    const Counts c = close_window();
    // At least two, not exactly two, since other threads may allocate during the window.
    return c.allocations >= 2 && c.frees >= 2;
}

}  // namespace velk::bench::alloc
