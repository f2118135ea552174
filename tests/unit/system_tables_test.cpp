// The tables through which the platform layer reaches the system: every entry of the system's own
// tables is filled (a repeated entry would leave another one empty), and a test's table is used
// only while it is in place.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/posix/system_calls.h"
#include "platform/serial_port.h"

namespace velk::platform {
namespace {

using Entry = void (*)();

template <typename Table>
int empty_entries(const Table& table) {
    int empty = 0;
    for (size_t i = 0; i < sizeof(Table) / sizeof(Entry); ++i) {
        Entry entry = nullptr;
        std::memcpy(&entry, reinterpret_cast<const char*>(&table) + i * sizeof entry, sizeof entry);
        if (entry == nullptr) ++empty;
    }
    return empty;
}

TEST(SystemTables, EveryEntryOfTheSystemsOwnTablesIsFilled) {
    EXPECT_EQ(empty_entries(real_system_calls()), 0);
    EXPECT_EQ(empty_entries(system_serial_ops()), 0);
}

TEST(SystemTables, ATableIsUsedWhileInPlaceAndTheSystemsOwnComesBack) {
    const SystemCalls calls = real_system_calls();
    const SerialOps ops = system_serial_ops();
    set_system_calls(&calls);
    set_serial_ops(&ops);
    EXPECT_EQ(&system_calls(), &calls);
    EXPECT_EQ(&serial_ops(), &ops);
    set_system_calls(nullptr);
    set_serial_ops(nullptr);
    EXPECT_EQ(&system_calls(), &real_system_calls());
    EXPECT_EQ(&serial_ops(), &system_serial_ops());
}

}  // namespace
}  // namespace velk::platform
