// One-line JSON documents for velkctl --json: one object per command (or per sample).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkctl {

// Builds an object or array member by member; the text is valid JSON once closed.
class Json {
public:
    Json& begin_object(const char* key = nullptr);
    Json& end_object();
    Json& begin_array(const char* key = nullptr);
    Json& end_array();
    Json& field(const char* key, const std::string& value);
    Json& field(const char* key, const char* value);  // null pointer: null
    Json& field(const char* key, int64_t value);
    Json& field(const char* key, int value) { return field(key, static_cast<int64_t>(value)); }
    Json& field(const char* key, double value);
    Json& field(const char* key, bool value);
    Json& null_field(const char* key);
    Json& value(int64_t v);  // an array element
    const std::string& text() const { return text_; }

    static std::string quote(const std::string& s);

private:
    void key(const char* name);
    std::string text_;
    bool first_ = true;
};

}  // namespace velkctl
