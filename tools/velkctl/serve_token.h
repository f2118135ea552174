// The secret a page must send with every request that changes something: drawn from the
// kernel's random source when the server starts, and compared without leaking how much of a
// guess was right.
#pragma once

#include <string>

namespace velkctl {

// 32 hexadecimal digits (128 random bits); empty when the kernel gave no randomness.
std::string make_token();

// True when `given` equals `token`, in a time that depends only on their lengths.
bool token_matches(const std::string& token, const std::string& given);

}  // namespace velkctl
