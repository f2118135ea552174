// The link configuration from "ZINTSIO.INI". Unparsable numbers fall back to the key's default.
#include "client/config_file.h"

#include "platform/profile.h"

namespace velk {

namespace {

constexpr const char* kFileName = "ZINTSIO.INI";
constexpr const char* kSection = "SYSTEM";

template <size_t N>
void read_key(const char* key, const char* default_value, char (&buffer)[N]) {
    platform::profile_string(kSection, key, default_value, buffer, N, kFileName);
}

}  // namespace

void read_link_config(config_keys keys, link_config* out) {
    if (out == nullptr) return;
    read_key("PORT", "COM1", out->port);

    char brsl[kBrslValueSize];
    read_key("BRSL", "14", brsl);
    out->baud_code = parse_baud_value(brsl, kDefaultBaudCode);

    char nrt[kDigitValueSize];
    read_key("NRT", "2", nrt);
    out->retry_count = parse_digit_value(nrt, kDefaultRetryCount);

    out->reset_on_error = 0;
    out->auto_baud = 0;
    if (keys == config_keys::all) {
        char flag[kDigitValueSize];
        read_key("RESET", "0", flag);
        out->reset_on_error = parse_digit_value(flag, 0);
        read_key("AUTOMATIC", "0", flag);
        out->auto_baud = parse_digit_value(flag, 0);
    }

    char axis[kAxisValueSize];
    read_key("AXIS", "00", axis);
    parse_axis_value(axis, out->axis_list);
}

}  // namespace velk
