// Drive memory words, parameter and point tables: sequences of the memory-command forms.
//
// Each exchange takes the lock on its own; nothing is held across a sequence. The drive's
// address pointer P is followed for the length of one call: the value of the last "T4" or
// "W4" answer that carried one.
#include "client/command_forms.h"
#include "ops/form_result.h"
#include "velkcom.h"

namespace {

using velk::form_ok;
using velk::kErrorFlagBit;
using velk::memory_value_command;
using velk::status_command;
using velk::table_value_command;

constexpr int kEntries = 32;  // addresses at 0..31, values at 32..63
constexpr int32_t kSkip = -1;
constexpr int32_t kPointBase = 0x400;  // a point's entries are offsets from here
constexpr int32_t kWriteCountAddress = 21;
constexpr int32_t kOpenTolerated = 248;  // an opening answered with it still counts

struct Table {
    int32_t selector;
    int32_t number;
    int32_t base;
};

Table param_table() {
    return {0, 0, 0};
}
Table point_table(int32_t point) {
    return {1, point, kPointBase};
}

// Addresses are the drive's 32-bit numbers; they wrap rather than overflow.
int32_t offset(int32_t address, int32_t by) {
    return static_cast<int32_t>(static_cast<uint32_t>(address) + static_cast<uint32_t>(by));
}

// A value-kind exchange; the value lands in *value only when the drive reported no error.
bool value_command(const char* code, int32_t axis, int32_t operand, int32_t* value) {
    int32_t error = 0;
    bool flagged = false;
    bool answered = memory_value_command(code, axis, operand, value, &error, &flagged);
    return form_ok(answered, error, flagged);
}

// "V5" and "V6": value-kind, with the long receive time-out.
bool table_command(const char* code, int32_t axis, const Table& t) {
    int32_t value = 0;
    int32_t error = 0;
    bool flagged = false;
    bool answered = table_value_command(code, axis, t.selector, t.number, &value, &error, &flagged);
    return form_ok(answered, error, flagged);
}

bool open_table(int32_t axis, const Table& t) {
    uint8_t status[4];
    int32_t error = 0;
    if (memcmd_form1("Q1", axis, t.selector, t.number, status, &error) != 1) return false;
    bool flagged = (status[3] & kErrorFlagBit) != 0;
    return !flagged || error == kOpenTolerated;
}

// Writes one word at the pointer, which stands at `address`: a resend of the "W4" puts the
// pointer back there first. A "W4" the drive answered with an error still counts when the
// pointer (which the answer did not move) equals `counts_at`: the word is taken to have landed.
bool write_word(int32_t axis, int32_t address, int32_t value, int32_t* pointer, int32_t counts_at) {
    int32_t error = 0;
    bool flagged = false;
    if (!memory_value_command("W4", axis, value, pointer, &error, &flagged, {true, address})) {
        return false;
    }
    return (error == 0 && !flagged) || *pointer == counts_at;
}

bool read_table(int32_t axis, const Table& t, int32_t* block) {
    if (!block || !open_table(axis, t)) return false;
    for (int i = 0; i < kEntries; ++i) {
        if (block[i] == kSkip) continue;
        if (!read_svmem(axis, offset(t.base, block[i]), &block[kEntries + i])) return false;
    }
    return true;
}

bool write_table(int32_t axis, const Table& t, const int32_t* block) {
    if (!block || !open_table(axis, t)) return false;
    int32_t pointer = 0;
    if (!value_command("T4", axis, t.base, &pointer)) return false;
    for (int i = 0; i < kEntries; ++i) {
        if (block[i] == kSkip) continue;
        int32_t address = offset(t.base, block[i]);
        int32_t before = pointer;
        // A drive that advances its pointer by one per write needs no "T4" along a run.
        if (pointer != address && !value_command("T4", axis, address, &pointer)) return false;
        if (!write_word(axis, address, block[kEntries + i], &pointer, offset(before, 1))) {
            return false;
        }
    }
    return table_command("V5", axis, t);
}

}  // namespace

extern "C" {

VELKCOM_API int32_t VELKCOM_CALL read_svmem(int32_t axis, int32_t address, int32_t* word) {
    if (!word) return 0;
    return value_command("R4", axis, address, word);
}

VELKCOM_API int32_t VELKCOM_CALL write_svmem(int32_t axis, int32_t address, const int32_t* value) {
    if (!value) return 0;
    int32_t pointer = 0;
    if (!value_command("T4", axis, address, &pointer)) return 0;
    return write_word(axis, address, *value, &pointer, offset(address, 1));
}

VELKCOM_API int32_t VELKCOM_CALL get_write_count(int32_t axis) {
    int32_t count = 0;
    return read_svmem(axis, kWriteCountAddress, &count) ? count : 0;
}

VELKCOM_API int32_t VELKCOM_CALL read_param(int32_t axis, int32_t* block) {
    return read_table(axis, param_table(), block);
}

VELKCOM_API int32_t VELKCOM_CALL read_point(int32_t axis, int32_t point, int32_t* block) {
    return read_table(axis, point_table(point), block);
}

VELKCOM_API int32_t VELKCOM_CALL write_param(int32_t axis, const int32_t* block) {
    return write_table(axis, param_table(), block);
}

VELKCOM_API int32_t VELKCOM_CALL write_point(int32_t axis, int32_t point, const int32_t* block) {
    return write_table(axis, point_table(point), block);
}

VELKCOM_API int32_t VELKCOM_CALL load_param(int32_t axis) {
    return status_command(memcmd_form1, "Q3", axis, 0, 0);
}

VELKCOM_API int32_t VELKCOM_CALL save_param(int32_t axis) {
    return table_command("V6", axis, param_table());
}

VELKCOM_API int32_t VELKCOM_CALL save_point(int32_t axis, int32_t point) {
    return table_command("V6", axis, point_table(point));
}

VELKCOM_API int32_t VELKCOM_CALL move_point(int32_t axis, int32_t point) {
    return status_command(memcmd_form1, "Q3", axis, 1, point);
}

VELKCOM_API int32_t VELKCOM_CALL hmove_point(int32_t axis, int32_t point) {
    return status_command(hmemcmd_form1, "Q3", axis, 1, point);
}

}  // extern "C"
