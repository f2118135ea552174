// Plain TCP on 127.0.0.1, for the tests that talk to a server of the project's or a broker
// byte by byte.
#pragma once

#include <string>

namespace velk::test {

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int connect_loopback(int port);
// Writes all of `text`; false when the peer has closed.
bool send_all(int fd, const std::string& text);

}  // namespace velk::test
