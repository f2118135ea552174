// The profile file on Windows: the system's own profile-string call with the bare file name, so
// that the file is looked up in the Windows directory.
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/profile.h"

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
    return GetPrivateProfileStringA(section, key, default_value != nullptr ? default_value : "",
                                    out, size, file_name);
}

bool profile_path(const char* file_name, char* out, size_t out_size) {
    if (!bare_name(file_name) || out == nullptr) return false;
    char dir[MAX_PATH];
    const UINT n = GetWindowsDirectoryA(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    const size_t need = n + 1 + std::strlen(file_name) + 1;
    if (need > out_size) return false;
    std::memcpy(out, dir, n);
    out[n] = '\\';
    std::memcpy(out + n + 1, file_name, std::strlen(file_name) + 1);
    return true;
}

size_t profile_string(const char* section, const char* key, const char* default_value, char* out,
                      size_t out_size, const char* file_name, profile_source* source) {
    const size_t copied =
        profile_string(section, key, default_value, out, out_size, file_name);
    if (source == nullptr) return copied;
    *source = profile_source{false, ENOENT, false};
    char path[MAX_PATH + 64];
    if (profile_path(file_name, path, sizeof path)) {
        const DWORD attributes = GetFileAttributesA(path);
        source->file_read = attributes != INVALID_FILE_ATTRIBUTES &&
                            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        source->file_error = source->file_read ? 0 : ENOENT;
    }
    // The call gives no sign of a missing key: a default no file can hold tells it.
    if (source->file_read && section != nullptr && key != nullptr) {
        char probe[4];
        GetPrivateProfileStringA(section, key, "\x01", probe, sizeof probe, file_name);
        source->key_found = !(probe[0] == '\x01' && probe[1] == 0);
    }
    return copied;
}

}  // namespace velk::platform
