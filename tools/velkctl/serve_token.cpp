/*
 * Makes a token from kernel random bytes and compares it without stopping at the first difference;
 * the empty result of a failed draw matches nothing.
 */
#include "serve_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace velkctl {

std::string make_token() {
    uint8_t bytes[16];
    size_t got = 0;
    // A draw may be short or interrupted by a signal, so each pass asks only for the bytes still
    // missing.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        got += static_cast<size_t>(n);
    }
    std::string token;
    for (uint8_t b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}

bool token_matches(const std::string& token, const std::string& given) {
    if (token.empty() || given.size() != token.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ given[i]);
    return differ == 0;
}

}  // namespace velkctl
