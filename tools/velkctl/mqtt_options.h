// What velkctl mqtt is told on its command line and in its environment: where the broker is,
// and the user and password it logs in with, which never come from the command line.
#pragma once

#include <string>

namespace velkctl::mqtt {

struct BrokerAddress {
    bool tls = false;  // mqtts://
    std::string host;  // without the brackets of an IPv6 address
    int port = 0;
};

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); HOST may be [IPv6]. A URL with a
// user or password in it is refused: they would show in the process list.
bool parse_broker_url(const std::string& url, BrokerAddress& out, std::string& error);

struct Credentials {
    std::string user;
    std::string password;
    bool given() const { return !user.empty(); }
};

// FILE holds two lines, the user and the password. It must be a regular file that only its
// owner can read or write, as ssh asks of a private key.
bool read_credentials_file(const std::string& path, Credentials& out, std::string& error);

// VELKCOM_MQTT_USER and VELKCOM_MQTT_PASSWORD; none given is no error. A password without a
// user is.
bool credentials_from_environment(Credentials& out, std::string& error);

}  // namespace velkctl::mqtt
