// The link configuration from "ZINTSIO.INI", read in one pass per call. Unparsable numbers fall
// back to the key's default.
#include "client/config_file.h"

#include "platform/profile.h"

namespace velk {

namespace {

constexpr const char* kFileName = "ZINTSIO.INI";
constexpr const char* kSection = "SYSTEM";

template <size_t N>
platform::profile_key key_into(const char* key, const char* default_value, char (&buffer)[N]) {
    return platform::profile_key{key, default_value, buffer, N, 0};
}

}  // namespace

void read_link_config(config_keys keys, link_config* out) {
    if (out == nullptr) return;
    char brsl[kBrslValueSize];
    char nrt[kDigitValueSize];
    char reset[kDigitValueSize];
    char automatic[kDigitValueSize];
    char axis[kAxisValueSize];
    platform::profile_key wanted[] = {
        key_into("PORT", "COM1", out->port), key_into("BRSL", "14", brsl),
        key_into("NRT", "2", nrt),           key_into("AXIS", "00", axis),
        key_into("RESET", "0", reset),       key_into("AUTOMATIC", "0", automatic),
    };
    size_t count = sizeof wanted / sizeof wanted[0];
    if (keys == config_keys::without_flags) count -= 2;
    platform::profile_strings(kSection, wanted, count, kFileName);

    out->baud_code = parse_baud_value(brsl, kDefaultBaudCode);
    out->retry_count = parse_digit_value(nrt, kDefaultRetryCount);
    out->reset_on_error = 0;
    out->auto_baud = 0;
    if (keys == config_keys::all) {
        out->reset_on_error = parse_digit_value(reset, 0);
        out->auto_baud = parse_digit_value(automatic, 0);
    }
    parse_axis_value(axis, out->axis_list);
}

}  // namespace velk
