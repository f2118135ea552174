/*
 * Makes an access token, compares a presented one with it, and tells whether a host name means
 * this machine. The functions share no state.
 */
#include "serve_access.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace velkctl {

std::string make_token() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The empty result signals failure, and token_matches refuses an empty token, so
            // nothing matches it.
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
    // Collects the differences over the full length instead of stopping at the first, so the
    // running time does not show where a mismatch lies.
    for (size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ given[i]);
    return differ == 0;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    // Strict dotted decimal only: the resolver reads "0127.0.0.1" as octal, which is not 127.
    int octets = 0;
    int first = -1;
    size_t at = 0;
    // The <= lets an empty part after a trailing dot be seen and refused, as in "127.0.0.1.".
    while (at <= host.size()) {
        size_t end = std::min(host.find('.', at), host.size());
        std::string part = host.substr(at, end - at);
        bool digits = !part.empty() && part.size() <= 3 &&
                      part.find_first_not_of("0123456789") == std::string::npos &&
                      (part.size() == 1 || part[0] != '0');
        if (!digits || std::stoi(part) > 255) return false;
        if (first < 0) first = std::stoi(part);
        ++octets;
        at = end + 1;
    }
    return octets == 4 && first == 127;
}

}  // namespace velkctl
