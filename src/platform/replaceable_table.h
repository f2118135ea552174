// A table of function pointers through which a layer reaches the system, and which a test can
// replace with its own to make any call fail. One acquire load per use; constant-initialised,
// so it is in place before any constructor (or DllMain) of the library runs.
#pragma once

#include <atomic>
#include <cstddef>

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

// A table of function pointers as its system's file fills it: entry by entry, each by its own
// name, counting the entries. complete() tells whether the count is every entry of the table
// but those left empty on purpose, so that a table with an entry forgotten does not compile.
template <typename Table>
struct FilledTable {
    static_assert(sizeof(Table) % sizeof(void (*)()) == 0, "a table holds function pointers only");

    Table table;
    size_t entries;

    constexpr bool complete(size_t left_empty = 0) const {
        return entries + left_empty == sizeof(Table) / sizeof(void (*)());
    }
};

}  // namespace velk::platform
