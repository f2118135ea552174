// Who may use velkctl serve: the secret a page must send with every request that changes
// something (drawn from the kernel's random source when the server starts, and compared
// without leaking how much of a guess was right), and which listen addresses stay on this
// machine.
#pragma once

#include <string>

namespace velkctl {

// 32 hexadecimal digits (128 random bits); empty when the kernel gave no randomness.
std::string make_token();

// True when `given` equals `token`, in a time that depends only on their lengths.
bool token_matches(const std::string& token, const std::string& given);

// True for an address of this machine's loopback: 127.0.0.0/8 in plain dotted decimal, ::1
// (also in brackets) and "localhost". Anything else counts as reachable from elsewhere.
bool is_loopback(const std::string& host);

}  // namespace velkctl
