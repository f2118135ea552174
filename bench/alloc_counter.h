// Counts the heap allocations of the whole process while a window is open. malloc and its
// relatives are replaced in this executable (the C++ allocation operators of libstdc++ come
// through malloc too) and forward to the C library's allocator.
#pragma once

#include <cstdint>

namespace velk::bench::alloc {

struct Counts {
    uint64_t allocations = 0;  // malloc, calloc, realloc, the aligned forms
    uint64_t frees = 0;
    uint64_t bytes = 0;
};

void open_window();  // zeroes the counts and starts counting
Counts close_window();

// Allocates through the C library and through operator new once each, inside a window, to show
// that the hook sees allocations made in shared libraries.
bool hook_sees_allocations();

}  // namespace velk::bench::alloc
