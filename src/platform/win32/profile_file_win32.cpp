// The profile file on Windows: the system's own profile-string call with the bare file name, so
// that the file is looked up in the Windows directory.
#include <windows.h>

#include <climits>
#include <cstring>

#include "platform/profile.h"
#include "platform/win32/system_calls_win32.h"

namespace velk::platform {

namespace {

// Only a bare name: a path would let the name pick any file on the machine.
bool bare_name(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    return std::strpbrk(name, "/\\:") == nullptr && std::strstr(name, "..") == nullptr;
}

// The default, cut to the buffer, as the call itself does when the value is missing.
size_t copy_default(const char* default_value, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) return 0;
    const char* text = default_value != nullptr ? default_value : "";
    size_t n = std::strlen(text);
    if (n > out_size - 1) n = out_size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

}  // namespace

size_t profile_string(const char* section, const char* key, const char* default_value, char* out,
                      size_t out_size, const char* file_name) {
    if (out == nullptr || out_size == 0) return 0;
    // A null section or key would list names instead of looking one up.
    if (!bare_name(file_name) || section == nullptr || key == nullptr) {
        return copy_default(default_value, out, out_size);
    }
    const DWORD size = out_size > UINT_MAX ? UINT_MAX : static_cast<DWORD>(out_size);
    return system_calls().profile_string(
        section, key, default_value != nullptr ? default_value : "", out, size, file_name);
}

void profile_strings(const char* section, ProfileKey* keys, size_t count, const char* file_name) {
    if (keys == nullptr) return;
    // The system's call finds and reads the file itself, one key at a time.
    for (size_t i = 0; i < count; ++i) {
        ProfileKey& k = keys[i];
        k.copied = profile_string(section, k.key, k.default_value, k.out, k.out_size, file_name);
        // The call gives no sign of a missing key: a default no file can hold tells it.
        char probe[4] = {};
        profile_string(section, k.key, "\x01", probe, sizeof probe, file_name);
        k.found = !(probe[0] == '\x01' && probe[1] == 0);
    }
}

size_t last_config_note(char* out, size_t out_size) {
    // The system's call says nothing about the file it read.
    if (out != nullptr && out_size > 0) out[0] = '\0';
    return 0;
}

}  // namespace velk::platform
