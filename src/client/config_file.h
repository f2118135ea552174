// Reading the link configuration from "ZINTSIO.INI", section "SYSTEM".
#pragma once

#include "client/config_parse.h"

namespace velk {

enum class ConfigKeys { all, without_flags };

// Reads "PORT", "BRSL", "NRT", "AXIS" and, with all keys, "RESET" and "AUTOMATIC", in one pass
// over the file, each with its default when the file or the key is missing. Without the flags
// both are 0.
void read_link_config(ConfigKeys keys, LinkConfig* out);

}  // namespace velk
