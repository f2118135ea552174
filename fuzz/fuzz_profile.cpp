// The INI reader on arbitrary text: the result is terminated inside the buffer, its count is
// its length, and the text fed in pieces gives what the whole text gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/profile.h"

using velk::platform::profile_lookup;
using velk::platform::ProfileScanner;

namespace {

// Takes a short name out of the input; at most 7 characters, never a NUL.
const uint8_t* take_name(const uint8_t* data, size_t* size, char (&name)[8]) {
    size_t len = *size > 0 ? data[0] % 8 : 0;
    if (*size > 0) {
        ++data;
        --*size;
    }
    if (len > *size) len = *size;
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (data[i] != 0) name[n++] = static_cast<char>(data[i]);
    }
    name[n] = 0;
    *size -= len;
    return data + len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t out_size = data[0] % 72;
    size_t piece = data[1] % 16 + 1;
    data += 2;
    size -= 2;
    char section[8];
    char key[8];
    data = take_name(data, &size, section);
    data = take_name(data, &size, key);
    const char* text = reinterpret_cast<const char*>(data);
    static const char kDefault[] = "default-value";

    // Exactly out_size bytes, so that a write past them is caught.
    char* whole = static_cast<char*>(std::malloc(out_size ? out_size : 1));
    char* pieces = static_cast<char*>(std::malloc(out_size ? out_size : 1));
    size_t n = profile_lookup(text, size, section, key, kDefault, whole, out_size);

    ProfileScanner scanner(section, key, pieces, out_size);
    for (size_t at = 0; at < size; at += piece) {
        size_t len = size - at < piece ? size - at : piece;
        if (scanner.feed(text + at, len)) break;
    }
    size_t m = scanner.finish(kDefault);

    if (out_size == 0) {
        if (n != 0 || m != 0) std::abort();
    } else {
        if (n >= out_size || whole[n] != 0 || std::strlen(whole) != n) std::abort();
        if (m != n || std::memcmp(whole, pieces, n + 1) != 0) std::abort();
    }
    std::free(whole);
    std::free(pieces);
    return 0;
}
