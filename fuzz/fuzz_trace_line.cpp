// Trace lines from arbitrary text and bytes: the line stays in its buffer, ends in a newline,
// and holds no byte that would split or end it early (no control byte but the final newline).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "serial/trace_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = static_cast<char*>(std::malloc(size + 1));
    if (size) std::memcpy(text, data, size);
    text[size] = 0;

    velk::TraceLine line(size, "fuzz");
    line.word("word", text).quoted("quoted", text).bytes("bytes", data, size).num("n", -1);
    if (line.size() == 0 || line.size() > velk::TraceLine::kCapacity) std::abort();
    if (line.data()[line.size() - 1] != '\n') std::abort();
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line.data()[i]);
        if (c < 0x20 || c >= 0x7F) std::abort();
    }
    std::free(text);
    return 0;
}
