// Who may use velkctl serve: which listen addresses stay on this machine, and the token's
// comparison.
#include "serve_access.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velk::test {
namespace {

struct AddressCase {
    const char* host;
    bool loopback;
};

TEST(ServeAccess, OnlyPlainLoopbackAddressesCountAsLocal) {
    const AddressCase cases[] = {
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"localhost", true},
        {"::1", true},
        {"[::1]", true},
        {"0.0.0.0", false},
        {"192.168.1.10", false},
        {"::", false},
        {"128.0.0.1", false},
        // The resolver reads a leading zero as octal: 0127 is 87.
        {"0127.0.0.1", false},
        {"127.0.0.01", false},
        {"127.1", false},
        {"127.0.0.1.5", false},
        {"127.0.0.256", false},
        {"+127.0.0.1", false},
        {"127.0.0.", false},
        {"", false},
        {"127.0.0.1 ", false},
        {"0x7f.0.0.1", false},
        {"localhost.evil", false},
        {"127.0.0.1.nip.io", false},
    };
    for (const AddressCase& c : cases)
        EXPECT_EQ(velkctl::is_loopback(c.host), c.loopback) << "\"" << c.host << "\"";
}

TEST(ServeAccess, TheTokenMatchesOnlyItself) {
    std::string token = velkctl::make_token();
    // The wrong tokens below count on this length: substr(0, 31) is one character short of it.
    ASSERT_EQ(token.size(), 32u);
    EXPECT_TRUE(velkctl::token_matches(token, token));
    // Differs from the token in its last character only, so a comparison that stopped early would
    // let it through.
    std::string last = token;
    last.back() = last.back() == 'a' ? 'b' : 'a';
    for (const std::string& wrong :
         {std::string(), last, token.substr(0, 31), token + "a", std::string(32, '0')})
        EXPECT_FALSE(velkctl::token_matches(token, wrong)) << wrong;
    EXPECT_FALSE(velkctl::token_matches("", "")) << "no token, no access";
    // Each server draws its own.
    std::set<std::string> drawn;
    // A set drops duplicates, so 100 entries mean that no two draws were equal.
    for (int i = 0; i < 100; ++i) drawn.insert(velkctl::make_token());
    EXPECT_EQ(drawn.size(), 100u);
}

}  // namespace
}  // namespace velk::test
