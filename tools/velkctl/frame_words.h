// A 16-byte frame of the line in words: as text with its control characters named, and as
// the JSON object of velkctl --json frames.
#pragma once

#include <cstdint>
#include <string>

#include "json.h"

namespace velkctl {

std::string frame_text(const uint8_t* frame);

// `answer`: a frame received (its axis digit comes one place later). An all-zero frame, which
// the library reports before the first, is null.
void frame_json(Json& j, const char* name, const uint8_t* frame, bool answer);

}  // namespace velkctl
