// Profile (INI) strings, with the behaviour of the Windows profile-string call: section and key
// names match without regard to case, values are trimmed, ';' starts a comment line, a missing
// file, section or key gives the default, and the result is cut to the buffer.
//
// The rules, exactly:
// - Lines end at LF; a CR before it is trimmed with the other blanks (space, tab, CR).
// - A line whose first non-blank is ';' is a comment. A ';' later in a line is part of it.
// - "[name]" opens a section; the name is trimmed, text after the ']' is ignored, and a '['
//   line without ']' is ignored. Only the first section of the name is searched: the next
//   header after it ends the search.
// - "key = value" inside it: the key is what precedes the first '=', trimmed; the first key of
//   the name wins. A line without '=' holds no key.
// - The value is trimmed; a value of at least two characters that starts and ends with the same
//   quote (" or ') loses the two quotes and nothing else. A NUL byte ends the value.
// - Lines of any length are scanned exactly: the scanner keeps no line, only its place in it,
//   so a long line costs time, never storage, and nothing past out_size is ever written.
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

// One key of a section read from a file together with others.
struct ProfileKey {
    const char* key;
    const char* default_value;
    char* out;
    size_t out_size;
    size_t copied;  // set by profile_strings: the characters copied
    bool found;     // set by profile_strings: the value is the file's, not the default
};

// Files larger than this are read as if they were missing.
constexpr uint64_t kMaxProfileFileSize = 1024 * 1024;
// Keys that one profile_strings call can look up.
constexpr size_t kMaxProfileKeys = 8;

// Looks every key up in one section of the file, reading the file once. Keys past
// kMaxProfileKeys get their defaults. A file that cannot be read, is no regular file or is
// larger than kMaxProfileFileSize counts as empty, and the reason is kept for last_config_note.
void profile_strings(const char* section, ProfileKey* keys, size_t count, const char* file_name);

// Why the last profile file read gave defaults instead of its contents (missing, no regular
// file, too large, unreadable), naming the path; "" when it was read. Cut to out_size - 1
// characters; returns the length copied.
size_t last_config_note(char* out, size_t out_size);

// The scanner that both lookups share. It takes the text in pieces of any size, so a file can
// be streamed through a fixed buffer; the pieces give the same result as the whole text.
class ProfileScanner {
public:
    ProfileScanner(const char* section, const char* key, char* out, size_t out_size);
    // Feeds the next piece. True once the value is known: later pieces change nothing.
    bool feed(const char* data, size_t size);
    // Ends the text and writes the value found, or the default; returns the count copied.
    size_t finish(const char* default_value);
    // After finish: whether the key was found (else the default was used).
    bool found() const { return found_; }

private:
    // Case-blind comparison of a name that arrives one character at a time, with the name's
    // leading and trailing blanks left out.
    struct NameMatcher {
        const char* want = nullptr;
        size_t want_len = 0;
        size_t pos = 0;        // characters of want matched, blanks included
        size_t solid = 0;      // pos after the last non-blank
        bool started = false;  // a non-blank seen
        bool failed = false;
        bool blank_failed = false;  // fatal only if a non-blank follows
        void reset(const char* name, size_t len);
        void step(char c);
        bool matched() const { return !failed && solid == want_len; }
    };

    enum class LineState : uint8_t { start, skip, header, key, value, done };
    enum class SectionState : uint8_t { before, inside };

    void step(char c);
    void value_char(char c);

    const char* section_;
    const char* key_;
    size_t section_len_;
    size_t key_len_;
    char* out_;
    size_t out_size_;
    LineState line_ = LineState::start;
    SectionState in_section_ = SectionState::before;
    NameMatcher name_;
    bool found_ = false;
    // The value as it arrives: its first out_size_ characters go straight to out_.
    size_t value_len_ = 0;    // characters since the first non-blank
    size_t value_solid_ = 0;  // value_len_ after the last non-blank
    char value_first_ = 0;
    char value_last_ = 0;
};

}  // namespace velk::platform
