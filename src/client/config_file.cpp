// The link configuration from "ZINTSIO.INI". Unparsable numbers fall back to the key's default.
#include "client/config_file.h"

#include <cstring>

#include "platform/lock.h"
#include "platform/profile.h"
#include "serial/trace.h"

namespace velk {

namespace {

constexpr const char* kFileName = "ZINTSIO.INI";
constexpr const char* kSection = "SYSTEM";

// The lines of one read, gathered on the caller's stack.
struct traced_read {
    static constexpr int kMaxLines = 10;
    char lines[kMaxLines][TraceLine::kCapacity];
    size_t sizes[kMaxLines];
    int count;
};

// What the trace said about the latest read, so that an application polling init_velk does not
// repeat the same lines every few milliseconds. The lock is never held while writing.
traced_read g_last;
platform::Lock g_last_lock;

void keep(traced_read* read, const TraceLine& line) {
    if (read == nullptr || read->count >= traced_read::kMaxLines) return;
    std::memcpy(read->lines[read->count], line.data(), line.size());
    read->sizes[read->count] = line.size();
    ++read->count;
}

// The line without "velkcom t=<stamp>", which differs every time.
const char* after_stamp(const char* line, size_t size, size_t* rest) {
    const char* blank = static_cast<const char*>(std::memchr(line + 8, ' ', size - 8));
    if (blank == nullptr) blank = line;
    *rest = size - static_cast<size_t>(blank - line);
    return blank;
}

bool same_lines(const traced_read& a, const traced_read& b) {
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

template <size_t N>
platform::profile_source read_key(const char* key, const char* default_value, char (&buffer)[N]) {
    platform::profile_source source = {};
    platform::profile_string(kSection, key, default_value, buffer, N, kFileName, &source);
    return source;
}

// Where a key's value came from, and why a default was used.
void note_key(traced_read* read, const char* key, const char* text,
              const platform::profile_source& source, bool parsed, long long used) {
    if (read == nullptr) return;
    TraceLine line = trace_line("config");
    line.word("key", key).quoted("text", text).num("value", used);
    if (!source.key_found) {
        line.word("from", "default").word("why", source.file_read ? "key-missing" : "no-file");
    } else if (!parsed) {
        line.word("from", "default").word("why", "unreadable");
    } else {
        line.word("from", "file");
    }
    keep(read, line);
}

void note_file(traced_read* read, const platform::profile_source& source) {
    if (read == nullptr) return;
    char path[512];
    if (!platform::profile_path(kFileName, path, sizeof path)) std::strcpy(path, kFileName);
    TraceLine line = trace_line("config");
    line.word("file", path).word("found", source.file_read ? "yes" : "no");
    if (!source.file_read) {
        char text[128];
        line.quoted("reason", source.file_error != 0
                                  ? platform::error_text(source.file_error, text, sizeof text)
                                  : "not a regular file");
    }
    keep(read, line);
}

// Hands the read's lines to the trace unless they say what the previous read said.
void flush_notes(const traced_read& read) {
    bool repeated = false;
    {
        platform::LockGuard guard(g_last_lock);
        repeated = same_lines(read, g_last);
        if (!repeated) g_last = read;
    }
    if (repeated) return;
    for (int i = 0; i < read.count; ++i) platform::trace_sink_write(read.lines[i], read.sizes[i]);
}

}  // namespace

void read_link_config(config_keys keys, link_config* out) {
    if (out == nullptr) return;
    traced_read lines_of_read;
    traced_read* read = nullptr;
    if (tracing()) {
        lines_of_read.count = 0;
        read = &lines_of_read;
    }

    platform::profile_source source = read_key("PORT", "COM1", out->port);
    note_file(read, source);
    note_key(read, "PORT", out->port, source, true, 0);

    char brsl[kBrslValueSize];
    source = read_key("BRSL", "14", brsl);
    out->baud_code = parse_baud_value(brsl, kDefaultBaudCode);
    note_key(read, "BRSL", brsl, source, parse_baud_value(brsl, -1) != -1, out->baud_code);

    char nrt[kDigitValueSize];
    source = read_key("NRT", "2", nrt);
    out->retry_count = parse_digit_value(nrt, kDefaultRetryCount);
    note_key(read, "NRT", nrt, source, parse_digit_value(nrt, -1) != -1, out->retry_count);

    out->reset_on_error = 0;
    out->auto_baud = 0;
    if (keys == config_keys::all) {
        char flag[kDigitValueSize];
        source = read_key("RESET", "0", flag);
        out->reset_on_error = parse_digit_value(flag, 0);
        note_key(read, "RESET", flag, source, parse_digit_value(flag, -1) != -1,
                 out->reset_on_error);
        source = read_key("AUTOMATIC", "0", flag);
        out->auto_baud = parse_digit_value(flag, 0);
        note_key(read, "AUTOMATIC", flag, source, parse_digit_value(flag, -1) != -1,
                 out->auto_baud);
    }

    char axis[kAxisValueSize];
    source = read_key("AXIS", "00", axis);
    parse_axis_value(axis, out->axis_list);
    long long listed = 0;
    for (int a = 0; a < kAxisCount; ++a) listed += out->axis_list[a] != -1 ? 1 : 0;
    note_key(read, "AXIS", axis, source, true, listed);

    // Not in older files: absent leaves the port's RS-485 mode as the device has it.
    char mode[kDigitValueSize];
    source = read_key("RS485", "", mode);
    out->rs485 = -1;
    if (source.key_found) {
        const int32_t value = parse_digit_value(mode, -1);
        // Anything but 0 or 1 leaves the device alone, as a missing key does.
        if (value == 0 || value == 1) out->rs485 = value;
        note_key(read, "RS485", mode, source, value == 0 || value == 1, out->rs485);
    }
    if (read != nullptr) flush_notes(*read);
}

}  // namespace velk
