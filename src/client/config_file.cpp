// The link configuration from "ZINTSIO.INI", read in one pass per call. Unparsable numbers fall
// back to the key's default. With the trace on, the read is told: the file and why it gave
// defaults, and per key the text, the value used and where it came from.
#include "client/config_file.h"

#include <cstring>
#include <string_view>

#include "platform/lock.h"
#include "platform/profile.h"
#include "serial/trace.h"

namespace velk {

namespace {

constexpr const char* kFileName = "ZINTSIO.INI";
constexpr const char* kSection = "SYSTEM";

template <size_t N>
platform::ProfileKey key_into(const char* key, const char* default_value, char (&buffer)[N]) {
    // The buffer is where the value goes: the profile reader writes it, never reads it.
    // cppcheck-suppress ctuuninitvar
    return platform::ProfileKey{key, default_value, buffer, N, 0, false};
}

// The lines of one read, gathered on the caller's stack.
struct TracedRead {
    static constexpr int kMaxLines = 10;
    char lines[kMaxLines][TraceLine::kCapacity];
    size_t sizes[kMaxLines];
    int count;
};

// What the trace said about the latest read, so that an application polling init_velk does not
// repeat the same lines every few milliseconds. Any thread may read the configuration: the lock
// guards the lines, and is never held while writing them to the trace.
struct LastRead {
    platform::Lock lock;
    TracedRead read = {};

    constexpr LastRead() = default;
};

LastRead g_last_read;

void keep(TracedRead& read, const TraceLine& line) {
    if (read.count >= TracedRead::kMaxLines) return;
    std::memcpy(read.lines[read.count], line.data(), line.size());
    read.sizes[read.count] = line.size();
    ++read.count;
}

// The line without "velkcom t=<stamp>", which differs every time.
const char* after_stamp(const char* line, size_t size, size_t* rest) {
    const char* blank = static_cast<const char*>(std::memchr(line + 8, ' ', size - 8));
    if (blank == nullptr) blank = line;
    *rest = size - static_cast<size_t>(blank - line);
    return blank;
}

bool same_lines(const TracedRead& a, const TracedRead& b) {
    if (a.count != b.count) return false;
    for (int i = 0; i < a.count; ++i) {
        size_t la = 0;
        size_t lb = 0;
        const char* ta = after_stamp(a.lines[i], a.sizes[i], &la);
        const char* tb = after_stamp(b.lines[i], b.sizes[i], &lb);
        if (la != lb || std::memcmp(ta, tb, la) != 0) return false;
    }
    return true;
}

// Where a key's value came from, and why a default was used.
void note_key(TracedRead& read, const platform::ProfileKey& key, bool file_read, bool parsed,
              long long used) {
    TraceLine line = trace_line("config");
    line.word("key", key.key).quoted("text", key.out).num("value", used);
    if (!key.found) {
        line.word("from", "default").word("why", file_read ? "key-missing" : "no-file");
    } else if (!parsed) {
        line.word("from", "default").word("why", "unreadable");
    } else {
        line.word("from", "file");
    }
    keep(read, line);
}

// Hands the read's lines to the trace unless they say what the previous read said.
void flush_notes(const TracedRead& read) {
    bool repeated = false;
    {
        platform::LockGuard guard(g_last_read.lock);
        repeated = same_lines(read, g_last_read.read);
        if (!repeated) g_last_read.read = read;
    }
    if (repeated) return;
    for (int i = 0; i < read.count; ++i) platform::trace_sink_write(read.lines[i], read.sizes[i]);
}

bool parsed_digit(const char* text) {
    return parse_digit_value(text, -1) != -1;
}

void trace_read(const platform::ProfileKey* wanted, size_t count, const LinkConfig& out) {
    TracedRead read;
    read.count = 0;
    char note[320];
    const bool file_read = platform::last_config_note(note, sizeof note) == 0;
    TraceLine file = trace_line("config");
    file.word("file", kFileName).word("found", file_read ? "yes" : "no");
    if (!file_read) file.quoted("reason", note);
    keep(read, file);
    long long listed = 0;
    for (int a = 0; a < kAxisCount; ++a) listed += out.axis_list[a] != -1 ? 1 : 0;
    for (size_t i = 0; i < count; ++i) {
        const platform::ProfileKey& key = wanted[i];
        const std::string_view name = key.key;
        if (name == "PORT") note_key(read, key, file_read, true, 0);
        if (name == "BRSL") {
            note_key(read, key, file_read, parse_baud_value(key.out, -1) != -1, out.baud_code);
        }
        if (name == "NRT") note_key(read, key, file_read, parsed_digit(key.out), out.retry_count);
        if (name == "AXIS") note_key(read, key, file_read, true, listed);
        if (name == "RESET") {
            note_key(read, key, file_read, parsed_digit(key.out), out.reset_on_error);
        }
        if (name == "AUTOMATIC") {
            note_key(read, key, file_read, parsed_digit(key.out), out.auto_baud);
        }
        if (name == "RS485" && key.found) {
            note_key(read, key, file_read, out.rs485 != -1, out.rs485);
        }
    }
    flush_notes(read);
}

}  // namespace

void read_link_config(ConfigKeys keys, LinkConfig* out) {
    if (out == nullptr) return;
    char brsl[kBrslValueSize];
    char nrt[kDigitValueSize];
    char rs485[kDigitValueSize];
    char reset[kDigitValueSize];
    char automatic[kDigitValueSize];
    char axis[kAxisValueSize];
    // "RS485" is not in older files: absent leaves the port's RS-485 mode as the device has it.
    platform::ProfileKey wanted[] = {
        key_into("PORT", "COM1", out->port),
        key_into("BRSL", "14", brsl),
        key_into("NRT", "2", nrt),
        key_into("AXIS", "00", axis),
        key_into("RS485", "", rs485),
        key_into("RESET", "0", reset),
        key_into("AUTOMATIC", "0", automatic),
    };
    size_t count = sizeof wanted / sizeof wanted[0];
    if (keys == ConfigKeys::without_flags) count -= 2;
    platform::profile_strings(kSection, wanted, count, kFileName);

    out->baud_code = parse_baud_value(brsl, kDefaultBaudCode);
    out->retry_count = parse_digit_value(nrt, kDefaultRetryCount);
    out->reset_on_error = 0;
    out->auto_baud = 0;
    if (keys == ConfigKeys::all) {
        out->reset_on_error = parse_digit_value(reset, 0);
        out->auto_baud = parse_digit_value(automatic, 0);
    }
    parse_axis_value(axis, out->axis_list);
    // Anything but 0 or 1 leaves the device alone, as a missing key does.
    const int32_t mode = wanted[4].found ? parse_digit_value(rs485, -1) : -1;
    out->rs485 = mode == 0 || mode == 1 ? mode : -1;
    if (tracing()) trace_read(wanted, count, *out);
}

}  // namespace velk
