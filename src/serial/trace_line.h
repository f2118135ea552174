// One line of the trace, built in place: "velkcom t=<us> <event> key=value ...\n". Pure
// formatting into a fixed buffer, no allocation; a line too long for it is cut and marked.
//
// Values are written so that a line splits on blanks: text that may hold blanks or quotes is
// quoted, and bytes outside printable ASCII are written as <STX>, <ETX>, <ENQ> or <xx>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

class TraceLine {
public:
    static constexpr size_t kCapacity = 512;

    TraceLine(uint64_t stamp_us, const char* event);

    TraceLine& num(const char* name, long long value);
    TraceLine& hex(const char* name, uint32_t value);        // name=0x...
    TraceLine& word(const char* name, const char* value);    // a value without blanks
    TraceLine& quoted(const char* name, const char* value);  // name="..."
    TraceLine& bytes(const char* name, const uint8_t* data, size_t size);

    // The finished line, newline included.
    const char* data() const { return buffer_; }
    size_t size() const { return length_; }

private:
    void put(char c);
    void put_text(const char* text);
    void key(const char* name);
    void finish();

    char buffer_[kCapacity];
    size_t length_ = 0;
};

// The way a byte of a frame is written: printable ASCII as itself, others by name or hex.
// Writes at most 5 characters and a terminator into out (6 bytes).
void trace_byte_text(uint8_t byte, char out[6]);

}  // namespace velk
