// The link configuration from "ZINTSIO.INI". Unparsable numbers fall back to the key's default.
#include "client/config_file.h"

#include <pthread.h>

#include <cstring>

#include "platform/profile.h"
#include "serial/trace.h"

namespace velk {

namespace {

constexpr const char* kFileName = "ZINTSIO.INI";
constexpr const char* kSection = "SYSTEM";

// What the trace said about the latest read, so that an application polling init_velk does not
// repeat the same lines every few milliseconds.
struct traced_read {
    char lines[8][TraceLine::kCapacity];
    size_t sizes[8];
    int count;
};
traced_read g_pending;
traced_read g_last;
pthread_mutex_t g_trace_lock = PTHREAD_MUTEX_INITIALIZER;

void keep(const TraceLine& line) {
    if (g_pending.count >= 8) return;
    // The time stamp is left out of the comparison: it is the first word after "velkcom".
    std::memcpy(g_pending.lines[g_pending.count], line.data(), line.size());
    g_pending.sizes[g_pending.count] = line.size();
    ++g_pending.count;
}

const char* after_stamp(const char* line) {
    const char* blank = std::strchr(line + 8, ' ');
    return blank != nullptr ? blank : line;
}

bool same_as_last() {
    if (g_pending.count != g_last.count) return false;
    for (int i = 0; i < g_pending.count; ++i) {
        const char* a = after_stamp(g_pending.lines[i]);
        const char* b = after_stamp(g_last.lines[i]);
        const size_t la = g_pending.sizes[i] - static_cast<size_t>(a - g_pending.lines[i]);
        const size_t lb = g_last.sizes[i] - static_cast<size_t>(b - g_last.lines[i]);
        if (la != lb || std::memcmp(a, b, la) != 0) return false;
    }
    return true;
}

// Reads one key; when tracing, notes where its value came from and why a default was used.
template <size_t N>
platform::profile_source read_key(const char* key, const char* default_value, char (&buffer)[N]) {
    platform::profile_source source = {};
    platform::profile_string(kSection, key, default_value, buffer, N, kFileName, &source);
    return source;
}

void note_key(const char* key, const char* text, const platform::profile_source& source,
              bool parsed, long long used) {
    if (!tracing()) return;
    TraceLine line = trace_line("config");
    line.word("key", key).quoted("text", text).num("value", used);
    if (!source.key_found) {
        line.word("from", "default").word("why", source.file_read ? "key-missing" : "no-file");
    } else if (!parsed) {
        line.word("from", "default").word("why", "unreadable");
    } else {
        line.word("from", "file");
    }
    keep(line);
}

void note_file(const platform::profile_source& source) {
    if (!tracing()) return;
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
    keep(line);
}

// Hands the read's lines to the trace unless they say what the previous read said. Called with
// g_trace_lock held.
void flush_notes() {
    if (!same_as_last()) {
        for (int i = 0; i < g_pending.count; ++i) {
            platform::trace_sink_write(g_pending.lines[i], g_pending.sizes[i]);
        }
        g_last = g_pending;
    }
    g_pending.count = 0;
}

}  // namespace

void read_link_config(config_keys keys, link_config* out) {
    if (out == nullptr) return;
    const bool traced = tracing();
    if (traced) {
        pthread_mutex_lock(&g_trace_lock);
        g_pending.count = 0;
    }

    platform::profile_source source = read_key("PORT", "COM1", out->port);
    note_file(source);
    note_key("PORT", out->port, source, true, 0);

    char brsl[kBrslValueSize];
    source = read_key("BRSL", "14", brsl);
    out->baud_code = parse_baud_value(brsl, kDefaultBaudCode);
    note_key("BRSL", brsl, source, parse_baud_value(brsl, -1) != -1, out->baud_code);

    char nrt[kDigitValueSize];
    source = read_key("NRT", "2", nrt);
    out->retry_count = parse_digit_value(nrt, kDefaultRetryCount);
    note_key("NRT", nrt, source, parse_digit_value(nrt, -1) != -1, out->retry_count);

    out->reset_on_error = 0;
    out->auto_baud = 0;
    if (keys == config_keys::all) {
        char flag[kDigitValueSize];
        source = read_key("RESET", "0", flag);
        out->reset_on_error = parse_digit_value(flag, 0);
        note_key("RESET", flag, source, parse_digit_value(flag, -1) != -1, out->reset_on_error);
        source = read_key("AUTOMATIC", "0", flag);
        out->auto_baud = parse_digit_value(flag, 0);
        note_key("AUTOMATIC", flag, source, parse_digit_value(flag, -1) != -1, out->auto_baud);
    }

    char axis[kAxisValueSize];
    source = read_key("AXIS", "00", axis);
    parse_axis_value(axis, out->axis_list);
    long long listed = 0;
    for (int a = 0; a < kAxisCount; ++a) listed += out->axis_list[a] != -1 ? 1 : 0;
    note_key("AXIS", axis, source, true, listed);

    // Not in older files: absent leaves the port's RS-485 mode as the device has it.
    char mode[kDigitValueSize];
    source = read_key("RS485", "", mode);
    out->rs485 = -1;
    if (source.key_found) out->rs485 = parse_digit_value(mode, -1) == 1 ? 1 : 0;
    if (source.key_found)
        note_key("RS485", mode, source, parse_digit_value(mode, -1) != -1, out->rs485);
    if (!traced) return;
    flush_notes();
    pthread_mutex_unlock(&g_trace_lock);
}

}  // namespace velk
