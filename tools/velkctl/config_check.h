// Second thoughts on ZINTSIO.INI before the library reads it: a "BRSL" value is hexadecimal,
// and a value that only makes sense in decimal (BRSL=20 meant as code 20) is the usual slip.
#pragma once

#include <string>

namespace velkctl {

// The path the library reads: $VELKCOM_CONFIG_DIR/ZINTSIO.INI, else /etc/ZINTSIO.INI (on
// Windows ZINTSIO.INI in the Windows directory).
std::string config_path();

// The value of a key in the first section of that name (names without regard to case), as
// the library sees it: trimmed, one pair of quotes removed. False when there is none.
bool ini_value(const std::string& text, const std::string& section, const std::string& key,
               std::string& value);

// A warning for a "BRSL" value (as written in the file) that is probably not meant as the
// hexadecimal code it is read as; empty when it looks right.
std::string brsl_warning(const std::string& value);

}  // namespace velkctl
