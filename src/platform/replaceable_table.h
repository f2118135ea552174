// A table of function pointers through which a layer reaches the system, and which a test can
// replace with its own to make any call fail. One acquire load per use; constant-initialised,
// so it is in place before any constructor (or DllMain) of the library runs.
#pragma once

#include <atomic>

namespace velk::platform {

template <typename Table>
class ReplaceableTable {
public:
    explicit constexpr ReplaceableTable(const Table& system) : system_(&system), in_use_(&system) {}

    // The table in use: the system's own unless a test has put another in place.
    const Table& in_use() const { return *in_use_.load(std::memory_order_acquire); }
    const Table& system() const { return *system_; }
    // nullptr puts the system's own back.
    void replace(const Table* table) {
        in_use_.store(table != nullptr ? table : system_, std::memory_order_release);
    }

private:
    const Table* const system_;
    std::atomic<const Table*> in_use_;
};

}  // namespace velk::platform
