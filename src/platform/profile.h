// Profile (INI) strings, with the behaviour of the Windows profile-string call: section and key
// names match without regard to case, values are trimmed, ';' starts a comment line, a missing
// file, section or key gives the default, and the result is cut to the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::platform {

// Looks section/key up in the text of an INI file (size bytes, need not be terminated) and
// copies the value, or the default, into out, cut to out_size - 1 characters and terminated.
// Returns the number of characters copied. out_size 0 copies nothing.
size_t profile_lookup(const char* text, size_t size, const char* section, const char* key,
                      const char* default_value, char* out, size_t out_size);

// The same for a file: file_name is looked up in the directory named by VELKCOM_CONFIG_DIR,
// else in /etc. A file that cannot be read counts as empty.
size_t profile_string(const char* section, const char* key, const char* default_value, char* out,
                      size_t out_size, const char* file_name);

}  // namespace velk::platform
