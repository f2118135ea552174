// velkctl mqtt's connection to the broker, on libmosquitto with MQTT 5: TLS with the server's
// certificate and name checked, the user and password, the last will, the subscriptions made
// again on every connection, and a new connection tried after any loss. The session starts
// clean and ends with the connection, so that the broker keeps nothing for the gateway while
// it is away. Callbacks run on libmosquitto's network thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mqtt_message.h"
#include "mqtt_options.h"

struct mosquitto;

namespace velkctl::mqtt {

struct ConnectionSettings {
    BrokerAddress broker;
    std::string client_id;
    Credentials credentials;
    std::string ca_file;  // empty: the system's certificate authorities
    std::string cert_file;
    std::string key_file;
    std::string will_topic;  // published retained, QoS 1, when the connection ends uncleanly
    std::string will_payload;
    // QoS 1, never sent the retained messages that were there before the subscription.
    std::vector<std::string> subscriptions;
};

class BrokerConnection : public BrokerLink {
public:
    using MessageHandler = std::function<void(const IncomingMessage&)>;
    using ConnectHandler = std::function<void()>;

    BrokerConnection(ConnectionSettings settings, MessageHandler on_message,
                     ConnectHandler on_connect);
    ~BrokerConnection() override;  // stop()
    BrokerConnection(const BrokerConnection&) = delete;
    BrokerConnection& operator=(const BrokerConnection&) = delete;

    // Starts connecting, and keeps trying in the background; false with the reason when the
    // settings cannot work (a certificate file that cannot be read, ...).
    bool start(std::string& error);
    // Ends the connection cleanly (the will is not published) and the network thread.
    void stop();

    bool publish(const OutgoingMessage& message) override;
    // Publishes and waits, at most `limit`, until the broker has acknowledged it.
    bool publish_acknowledged(const OutgoingMessage& message, std::chrono::milliseconds limit);

    bool connected() const override { return connected_.load(); }
    // Connections lost so far: a command that arrived before a loss is not carried out after
    // it.
    uint64_t losses() const override { return losses_.load(); }
    // Set when retrying cannot help: the broker refused the user. Empty otherwise.
    std::string refusal() const;

private:
    // What libmosquitto's callbacks (in the source file, with its exact types) hand over.
    friend struct Callbacks;
    void connected(int rc);
    void disconnected(int rc);
    void published(int mid);
    void logged(int level, const char* text);
    void report(const std::string& line);

    ConnectionSettings settings_;
    MessageHandler on_message_;
    ConnectHandler on_connect_;
    mosquitto* mosq_ = nullptr;
    bool started_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> losses_{0};

    mutable std::mutex mutex_;
    std::condition_variable acknowledged_;
    std::set<int> acknowledged_mids_;
    std::string refusal_;
    std::string last_error_;  // libmosquitto's latest error line (TLS and the like)
    std::string last_report_;
};

}  // namespace velkctl::mqtt
