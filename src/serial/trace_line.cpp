/*
 * Appends fields to one fixed buffer so that the line is complete, newline included, after the
 * constructor and after each field call. A field method has key() take the newline off, writes its
 * value and lets finish() put it back. All text goes through put(), which alone enforces the size
 * limit. The buffer gets no terminator, so a reader must go by size().
 */
#include "serial/trace_line.h"

#include <cstdio>

namespace velk {

namespace {

constexpr char kCutMark[] = " ...\n";
constexpr size_t kReserve = sizeof kCutMark - 1;  // room always kept for the mark

}  // namespace

void trace_byte_text(uint8_t byte, char out[6]) {
    static const char hex[] = "0123456789ABCDEF";
    const char* name = nullptr;
    if (byte == 0x02) name = "<STX>";
    if (byte == 0x03) name = "<ETX>";
    if (byte == 0x05) name = "<ENQ>";
    if (name != nullptr) {
        // Six bytes fit exactly because each name is five characters plus its terminator; a name
        // of another length would break this copy.
        for (int i = 0; i < 6; ++i) out[i] = name[i];
        return;
    }
    // '<' and '"' are escaped too, so that the text reads back unambiguously.
    if (byte >= 0x20 && byte < 0x7F && byte != '<' && byte != '"') {
        out[0] = static_cast<char>(byte);
        out[1] = 0;
        return;
    }
    // One digit for each half of the byte: 0x1B gives 1 and 11, so "<1B>".
    out[0] = '<';
    out[1] = hex[byte >> 4];
    out[2] = hex[byte & 15];
    out[3] = '>';
    out[4] = 0;
}

TraceLine::TraceLine(uint64_t stamp_us, const char* event) {
    char head[48];
    const int n = std::snprintf(head, sizeof head, "velkcom t=%llu ",
                                static_cast<unsigned long long>(stamp_us));
    if (n > 0) put_text(head);
    put_text(event);
    finish();
}

// With 512 bytes and a 5-byte mark, text fills at most 507. The next character is dropped, the
// mark goes into 507 to 511 and the length becomes 512. Later calls rewrite the same mark in the
// same place. The cut counts characters, so it can split an escape such as "<STX>".
void TraceLine::put(char c) {
    // The last kReserve bytes are only ever the mark, right after the last byte written.
    if (length_ + kReserve >= kCapacity) {
        length_ = kCapacity - kReserve;
        for (size_t i = 0; i < kReserve; ++i) buffer_[length_ + i] = kCutMark[i];
        length_ = kCapacity;  // full: nothing more goes in
        return;
    }
    if (length_ >= kCapacity) return;
    buffer_[length_++] = c;
}

void TraceLine::put_text(const char* text) {
    if (text == nullptr) text = "(null)";
    for (const char* p = text; *p != 0; ++p) put(*p);
}

void TraceLine::key(const char* name) {
    // Reopens a finished line. A full one keeps its newline, which belongs to the mark.
    if (length_ > 0 && length_ < kCapacity && buffer_[length_ - 1] == '\n') --length_;
    put(' ');
    put_text(name);
    put('=');
}

void TraceLine::finish() {
    // A full line already ends in the mark's newline.
    if (length_ >= kCapacity) return;
    put('\n');
}

TraceLine& TraceLine::num(const char* name, long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", value);
    key(name);
    put_text(text);
    finish();
    return *this;
}

TraceLine& TraceLine::hex(const char* name, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    key(name);
    put_text(text);
    finish();
    return *this;
}

TraceLine& TraceLine::word(const char* name, const char* value) {
    key(name);
    // Null gives an empty value, "key=", unlike put_text(), which would write "(null)".
    if (value == nullptr) value = "";
    for (const char* p = value; *p != 0; ++p) {
        const auto byte = static_cast<uint8_t>(*p);
        if (byte == ' ') {
            put_text("<20>");  // a blank would end the value early
            continue;
        }
        char text[6];
        trace_byte_text(byte, text);
        put_text(text);
    }
    finish();
    return *this;
}

TraceLine& TraceLine::quoted(const char* name, const char* value) {
    key(name);
    // A quote inside the value comes out as "<22>", so the next plain quote is the closing one.
    put('"');
    if (value == nullptr) value = "";
    for (const char* p = value; *p != 0; ++p) {
        const auto byte = static_cast<uint8_t>(*p);
        if (byte == ' ') {
            put(' ');
            continue;
        }
        char text[6];
        trace_byte_text(byte, text);
        put_text(text);
    }
    put('"');
    finish();
    return *this;
}

TraceLine& TraceLine::bytes(const char* name, const uint8_t* data, size_t size) {
    key(name);
    for (size_t i = 0; i < size; ++i) {
        char text[6];
        trace_byte_text(data[i], text);
        put_text(text);
    }
    finish();
    return *this;
}

}  // namespace velk
