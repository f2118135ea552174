/*
 * Appends JSON text to one string as the calls arrive, without building a tree. Each member or
 * element passes through key(), which uses the single flag first_ to decide on a comma. Nesting is
 * not tracked, so the caller must pair every begin with the matching end and give names inside
 * objects but not inside arrays.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace velkctl {

std::string Json::quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Control characters and bytes outside ASCII (frames may hold any byte) are
                // escaped, so that the document is valid UTF-8 whatever a drive sent.
                if (c < 0x20 || c >= 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Writes the separator and, for a named member, the quoted name. A null name is for array elements
// and the outermost value.
void Json::key(const char* name) {
    if (!first_) text_ += ',';
    first_ = false;
    if (name) text_ += quote(name) + ':';
}

Json& Json::begin_object(const char* name) {
    key(name);
    text_ += '{';
    // A fresh object has no members yet, so the next key() writes no comma.
    first_ = true;
    return *this;
}

Json& Json::end_object() {
    text_ += '}';
    // The closed object is itself a member of whatever encloses it, so the next sibling needs a
    // comma; no stack of flags is needed.
    first_ = false;
    return *this;
}

Json& Json::begin_array(const char* name) {
    key(name);
    text_ += '[';
    first_ = true;
    return *this;
}

Json& Json::end_array() {
    text_ += ']';
    first_ = false;
    return *this;
}

Json& Json::field(const char* name, const std::string& value) {
    key(name);
    text_ += quote(value);
    return *this;
}

// Without this overload a string literal would convert to bool rather than to std::string, and
// would print as true.
Json& Json::field(const char* name, const char* value) {
    if (!value) return null_field(name);
    return field(name, std::string(value));
}

Json& Json::field(const char* name, int64_t value) {
    key(name);
    text_ += std::to_string(value);
    return *this;
}

Json& Json::field(const char* name, double value) {
    key(name);
    char number[32];
    // JSON has no notation for NaN or infinity, so these become null; finite values get three
    // decimals, 2.5 becoming 2.500.
    if (std::isfinite(value))
        std::snprintf(number, sizeof number, "%.3f", value);
    else
        std::snprintf(number, sizeof number, "null");
    text_ += number;
    return *this;
}

Json& Json::field(const char* name, bool value) {
    key(name);
    text_ += value ? "true" : "false";
    return *this;
}

Json& Json::null_field(const char* name) {
    key(name);
    text_ += "null";
    return *this;
}

Json& Json::value(int64_t v) {
    key(nullptr);
    text_ += std::to_string(v);
    return *this;
}

}  // namespace velkctl
