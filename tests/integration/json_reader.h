// The tests read what the tools print as JSON with the reader velkctl reads its commands with.
#pragma once

#include "../../tools/velkctl/json_reader.h"

namespace velk::test {

using velkctl::JsonReader;
using velkctl::JsonValue;

}  // namespace velk::test
