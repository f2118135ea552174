// The INI scanner, fed one byte at a time so that the buffer and the file lookup share it and a
// line of any length needs no storage.
#include "platform/profile.h"

#include <cstring>

namespace velk::platform {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Null text counts as empty. Without room for even the terminator, out stays untouched and the
// count is 0.
size_t copy_cut(const char* text, char* out, size_t out_size) {
    if (out == nullptr || out_size == 0) return 0;
    size_t n = 0;
    if (text != nullptr) {
        while (n < out_size - 1 && text[n] != '\0') {
            out[n] = text[n];
            ++n;
        }
    }
    out[n] = '\0';
    return n;
}

}  // namespace

void ProfileScanner::NameMatcher::reset(const char* name, size_t len) {
    want = name;
    want_len = len;
    pos = 0;
    solid = 0;
    started = false;
    failed = false;
    blank_failed = false;
}

// Wanting "a b", the input " A b " matches: the leading blank is skipped, three characters fit,
// and the last blank only sets blank_failed. In "a  b" the second blank does not fit either, and
// the b after it makes the failure final.
void ProfileScanner::NameMatcher::step(char c) {
    if (failed) return;
    bool blank = is_blank(c);
    if (!started) {
        if (blank) return;
        started = true;
    }
    if (!blank && blank_failed) {
        failed = true;
        return;
    }
    if (pos < want_len && fold(c) == fold(want[pos])) {
        ++pos;
        if (!blank) solid = pos;
        return;
    }
    // A blank that does not fit may still be trailing, and trailing blanks are trimmed.
    if (blank) {
        blank_failed = true;
    } else {
        failed = true;
    }
}

// A null section or key starts the scanner as done, so feed ignores the text and finish gives the
// default. A null out gets size 0, which stops every later write to it.
ProfileScanner::ProfileScanner(const char* section, const char* key, char* out, size_t out_size)
    : section_(section),
      key_(key),
      section_len_(section ? std::strlen(section) : 0),
      key_len_(key ? std::strlen(key) : 0),
      out_(out),
      out_size_(out ? out_size : 0) {
    if (section == nullptr || key == nullptr) line_ = LineState::done;
}

bool ProfileScanner::feed(const char* data, size_t size) {
    if (data == nullptr) return line_ == LineState::done;
    for (size_t i = 0; i < size && line_ != LineState::done; ++i) step(data[i]);
    return line_ == LineState::done;
}

// Recursive once: a key's first character is read again in the key state, which never recurses.
void ProfileScanner::step(char c) {  // NOLINT(misc-no-recursion)
    switch (line_) {
        case LineState::start:
            if (c == '\n' || is_blank(c)) return;
            // A comment, like a key outside the section (the last branch), is skipped.
            if (c == ';') {  // NOLINT(bugprone-branch-clone)
                line_ = LineState::skip;
            } else if (c == '[') {
                name_.reset(section_, section_len_);
                line_ = LineState::header;
            } else if (in_section_ == SectionState::inside) {
                name_.reset(key_, key_len_);
                line_ = LineState::key;
                step(c);
            } else {
                line_ = LineState::skip;
            }
            return;
        case LineState::skip:
            if (c == '\n') line_ = LineState::start;
            return;
        case LineState::header:
            if (c == '\n') {
                line_ = LineState::start;
            } else if (c == ']') {
                // Only the first section of the name counts: the next header ends the search.
                if (in_section_ == SectionState::inside) {
                    line_ = LineState::done;
                    return;
                }
                if (name_.matched()) in_section_ = SectionState::inside;
                line_ = LineState::skip;
            } else {
                name_.step(c);
            }
            return;
        case LineState::key:
            if (c == '\n') {
                line_ = LineState::start;
            } else if (c == '=') {
                if (name_.matched()) {
                    found_ = true;
                    line_ = LineState::value;
                } else {
                    line_ = LineState::skip;
                }
            } else {
                name_.step(c);
            }
            return;
        case LineState::value:
            if (c == '\n' || c == '\0') {
                line_ = LineState::done;
            } else {
                value_char(c);
            }
            return;
        case LineState::done:
            return;
    }
}

void ProfileScanner::value_char(char c) {
    bool blank = is_blank(c);
    if (value_len_ == 0 && blank) return;
    if (value_len_ == 0) value_first_ = c;
    // out_ holds one character more than the result may keep: the terminator's place. Quote
    // stripping then still has out_size_ - 1 characters after the opening quote.
    if (value_len_ < out_size_) out_[value_len_] = c;
    // Counts on past the end of out_, so that finish knows the true length and whether the closing
    // quote was really the last character.
    ++value_len_;
    if (!blank) {
        value_solid_ = value_len_;
        value_last_ = c;
    }
}

// Call it once, after the last piece: it shifts a quoted value in place, and a second call would
// shift it again. A last line without a newline needs no special care, since the value is already
// in out_.
size_t ProfileScanner::finish(const char* default_value) {
    line_ = LineState::done;
    if (!found_) return copy_cut(default_value, out_, out_size_);
    if (out_size_ == 0) return 0;
    size_t begin = 0;
    size_t end = value_solid_;
    // The length check keeps a lone quote as it is, while two quotes alone become an empty string.
    if (end >= 2 && (value_first_ == '"' || value_first_ == '\'') && value_last_ == value_first_) {
        begin = 1;
        end -= 1;
    }
    size_t n = end - begin;
    // With out_size 5, the value "abcdef" in quotes has left the opening quote and abcd in out_.
    // Here end is 7 and begin 1, so n is 6, cut to 4; the move brings abcd to the front and the
    // terminator takes the fifth place.
    if (n > out_size_ - 1) n = out_size_ - 1;
    if (begin != 0) std::memmove(out_, out_ + begin, n);
    out_[n] = '\0';
    return n;
}

size_t profile_lookup(const char* text, size_t size, const char* section, const char* key,
                      const char* default_value, char* out, size_t out_size) {
    ProfileScanner scanner(section, key, out, out_size);
    if (text != nullptr) scanner.feed(text, size);
    return scanner.finish(default_value);
}

}  // namespace velk::platform
