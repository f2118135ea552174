// A message of velkctl mqtt, as it came from the broker or as it goes there, with the MQTT 5
// properties the gateway uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velkctl::mqtt {

struct IncomingMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;  // a retained message, not one published now
    std::string response_topic;
    bool has_correlation = false;
    std::string correlation;
    bool has_expiry = false;
    uint32_t expiry_s = 0;  // what is left of the message expiry, in whole seconds
    std::string sender;     // the user property "sender"
    std::chrono::steady_clock::time_point arrived;
};

struct OutgoingMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    bool has_correlation = false;
    std::string correlation;
};

// What the gateway needs of its connection to the broker.
class BrokerLink {
public:
    virtual ~BrokerLink() = default;
    // False when the message could not be handed to the broker (no connection).
    virtual bool publish(const OutgoingMessage& message) = 0;
    virtual bool connected() const = 0;
    // Connections lost so far.
    virtual uint64_t losses() const = 0;
};

}  // namespace velkctl::mqtt
