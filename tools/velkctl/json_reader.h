// A strict reader of JSON documents (RFC 8259): it either gives the whole value or says where
// the text stops being JSON. velkctl mqtt reads its commands with it; the tests read what the
// tools print.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velkctl {

// Both operators use at(), so a missing key or an index past the end throws std::out_of_range; ask
// has() or the size of `items` first.
struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    bool has(const std::string& key) const { return members.count(key) > 0; }
    const JsonValue& operator[](const std::string& key) const { return members.at(key); }
    const JsonValue& operator[](size_t i) const { return items.at(i); }
};

// A recursive descent with one cursor, at_: value() picks a reader by the first character, and
// array() and object() call it again for what they hold. The first reader that meets something
// unfit returns false, which passes straight up to parse().
class JsonReader {
public:
    // The value of the whole text; false with `error` set when it is not one JSON document.
    static bool parse(const std::string& text, JsonValue& out, std::string& error) {
        // Pass a fresh `out`: elements are appended to what it holds, and after a failure it may
        // contain the part read so far.
        JsonReader r(text);
        if (!r.value(out, 0)) {
            // Offsets count bytes from 0. Where a character is consumed before it is judged, the
            // offset lies one past it: "[1 2]" gives offset 4, though the 2 is at 3.
            error = r.error_ + " at offset " + std::to_string(r.at_);
            return false;
        }
        r.blanks();
        if (r.at_ != text.size()) {
            error = "text after the document at offset " + std::to_string(r.at_);
            return false;
        }
        return true;
    }

private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    bool fail(const char* why) {
        error_ = why;
        return false;
    }
    // The four blanks of JSON only; isspace would also let through vertical tab and form feed.
    void blanks() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    // Matches just the letters: "nullx" reads as null here and leaves the x for the caller to
    // refuse.
    bool word(const char* w) {
        std::string want(w);
        if (s_.compare(at_, want.size(), want) != 0) return fail("unknown word");
        at_ += want.size();
        return true;
    }
    bool value(JsonValue& v, int depth) {
        // Bounds the recursion and so the stack. The outermost value has depth 0: 65 nested arrays
        // still pass, but a value inside the 65th does not.
        if (depth > 64) return fail("nested too deep");
        blanks();
        if (at_ >= s_.size()) return fail("unexpected end");
        char c = s_[at_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = JsonValue::Kind::string;
            return string(v.text);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Kind::boolean;
            v.boolean = c == 't';
            return word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Kind::null;
            return word("null");
        }
        // Whatever is left must be a number, so a stray letter, a leading + or the ] after a
        // trailing comma ends as "not a value".
        return number(v);
    }
    bool number(JsonValue& v) {
        size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        auto digits = [&] {
            size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
            return at_ > from;
        };
        // A leading 0 stands alone: of "012" only the 0 is taken, and the caller then stops at the
        // 1.
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return fail("not a value");
        }
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits()) return fail("no digits after the point");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return fail("no digits in the exponent");
        }
        v.kind = JsonValue::Kind::number;
        // strtod gets only the span that passed the grammar above, so other forms it accepts, such
        // as hex, inf or nan, never reach it.
        v.number = std::strtod(s_.substr(start, at_ - start).c_str(), nullptr);
        return true;
    }
    bool string(std::string& out) {
        ++at_;  // the opening quote
        out.clear();
        while (at_ < s_.size()) {
            // Unsigned, because a plain char may be negative from 0x80 up and would then be caught
            // by the control character test.
            unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return fail("control character in a string");
            if (c >= 0x80) return fail("byte outside ASCII in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= s_.size()) break;
            char e = s_[at_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    if (at_ + 4 > s_.size()) return fail("short \\u escape");
                    // strtol alone would also take a sign, blanks or 0x, so all four characters
                    // are checked first.
                    for (size_t k = 0; k < 4; ++k)
                        if (!isxdigit(static_cast<unsigned char>(s_[at_ + k])))
                            return fail("bad \\u escape");
                    long code = std::strtol(s_.substr(at_, 4).c_str(), nullptr, 16);
                    at_ += 4;
                    out += code < 0x80 ? static_cast<char>(code) : '?';
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    bool array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::array;
        ++at_;
        blanks();
        // The empty array is settled here, so that in the loop a ] straight after a comma is an
        // error.
        if (at_ < s_.size() && s_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(item);
            blanks();
            if (at_ >= s_.size()) return fail("unterminated array");
            char c = s_[at_++];
            if (c == ']') return true;
            if (c != ',') return fail("expected , or ]");
        }
    }
    bool object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::object;
        ++at_;
        blanks();
        if (at_ < s_.size() && s_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            blanks();
            if (at_ >= s_.size() || s_[at_] != '"') return fail("expected a key");
            std::string key;
            if (!string(key)) return false;
            if (v.members.count(key)) return fail("key given twice");
            blanks();
            if (at_ >= s_.size() || s_[at_++] != ':') return fail("expected :");
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            v.members[key] = member;
            blanks();
            if (at_ >= s_.size()) return fail("unterminated object");
            char c = s_[at_++];
            if (c == '}') return true;
            if (c != ',') return fail("expected , or }");
        }
    }

    // A reference, not a copy: the text must outlive the reader, which holds because parse() keeps
    // its reader local.
    const std::string& s_;
    // Never exceeds s_.size(); compare and substr would throw beyond it.
    size_t at_ = 0;
    std::string error_;
};

}  // namespace velkctl
