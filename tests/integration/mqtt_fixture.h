// What the tests of velkctl mqtt stand on: a broker of their own (Debian's mosquitto on
// 127.0.0.1 at a free port, never the system's service) with TLS from certificates that
// openssl makes in the test, a password file and an ACL; a client on libmosquitto that
// speaks MQTT 5 as a dashboard or an operator would; and gateways, each a velkctl process on
// a simulated bus of the test's own, whose drives the test reads directly.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/json_reader.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "velksim/bus.h"

struct mosquitto;

namespace velk::test {

// The users of the broker's password file, and what its ACL lets them do: the gateways
// publish their machines and read commands; an operator commands; a dashboard only reads.
extern const char* const kBrokerUsers[3];

class TestBroker {
public:
    TestBroker();
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "mqtts://127.0.0.1:" + std::to_string(port_); }
    // Ends it as its service would (SIGTERM, which saves what it persists) and starts it again
    // on the same port.
    bool stop();
    bool start();

    std::string password(const std::string& user) const { return passwords_.at(user); }
    // A file of the user and its password for velkctl's --credentials, readable by us only.
    std::string credentials_file(const std::string& user) const;
    std::string ca() const { return dir_.path() + "/ca.crt"; }
    std::string client_cert() const { return dir_.path() + "/client.crt"; }
    std::string client_key() const { return dir_.path() + "/client.key"; }
    std::string log() const;  // what the broker wrote to its log

private:
    bool make_files();
    TempDir dir_;
    std::map<std::string, std::string> passwords_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// One MQTT 5 connection with its own network thread, keeping every message of the topics it
// subscribed to.
class TestClient {
public:
    struct Login {
        std::string id;
        std::string user;
        std::string password;
        bool certificate = true;  // the broker asks every client for one
        std::string will_topic;   // none when empty; the payload is "offline"
    };
    TestClient(const TestBroker& broker, Login login);
    ~TestClient();  // a clean DISCONNECT
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // The broker's answer to the connection: 0 accepted, else its reason code;
    // kNoConnection when it never came to one.
    static constexpr int kNoConnection = 1000;
    int connack() const;
    bool subscribe(const std::string& filter);

    struct Publish {
        std::string topic;
        std::string payload;
        int qos = 1;
        bool retain = false;
        int expiry_s = -1;      // -1: no message expiry
        std::string sender;     // the user property "sender"; none when empty
        bool answered = false;  // with a response topic and correlation data of its own
    };
    // The broker's acknowledgement (0, or its reason code such as 135: not authorized) for
    // QoS 1; 0 for QoS 0; -1 when none came.
    int publish(const Publish& p, std::string* correlation = nullptr);

    // velkcom/<machine>/cmd/<verb> with this payload, an expiry and the sender, answered on a
    // response topic of this client's; the answer, or a null value when none came in time.
    JsonValue command(const std::string& machine, const std::string& verb,
                      const std::string& payload, int expiry_s = 5, const std::string& sender = "",
                      int timeout_ms = 8000);

    // Where the answers to this client's commands go.
    std::string reply_topic() const { return "velkcom/reply/" + id_ + "/answers"; }
    // Waits until a message on `topic` (from now or before) passes `accept`.
    bool wait_for(const std::string& topic, const std::function<bool(const JsonValue&)>& accept,
                  int timeout_ms = 10000);
    // The payloads that came on `topic` so far, oldest first.
    std::vector<std::string> payloads(const std::string& topic) const;
    std::vector<std::string> topics() const;  // every topic a message came on
    void forget();                            // drops what came so far

    // Ends the connection without a DISCONNECT, as a process that dies or a cable that is
    // pulled: the broker publishes the will.
    void drop();

private:
    struct Message {
        std::string topic;
        std::string payload;
        std::string correlation;
    };
    void loop();
    friend struct TestClientCallbacks;

    mosquitto* mosq_ = nullptr;
    std::string id_;
    std::atomic<bool> running_{true};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connack_ = -1;
    std::vector<std::string> filters_;
    std::map<int, int> acks_;  // message id, reason code
    std::vector<Message> messages_;
    int next_correlation_ = 0;
};

// A gateway: velkctl --port DEVICE --axes 0-3 mqtt --machine NAME on the test broker, as the
// gateway user, with the client certificate.
class GatewayProcess {
public:
    GatewayProcess(const TestBroker& broker, const std::string& machine, const std::string& device,
                   const std::vector<std::string>& extra = {});
    ~GatewayProcess();
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // Sends the signal and waits for the exit status (-1: it did not end in time).
    int end(int signal_number, int timeout_ms = 15000);

private:
    std::unique_ptr<ChildProcess> child_;
};

// Waits until the machine's retained state says "online".
bool wait_online(TestClient& client, const std::string& machine, int timeout_ms = 20000);

TestClient::Login operator_login(const TestBroker& broker, const std::string& id);
TestClient::Login dashboard_login(const TestBroker& broker);

// An answer that refuses, with these words in its reason; and an answer in words, for a
// failure's message.
bool refused_with(const JsonValue& answer, const std::string& words);
bool accepted(const JsonValue& answer);
std::string text_of(const JsonValue& answer);

// Four simulated drives, servos on, moving at 4000 units a second.
struct Drives {
    sim::Bus bus;
    Drives();
    bool standing(int axis) const { return !bus.drive(axis).running; }
    // The commands sent to the axis that move it (the status query, reads and what the
    // initialisation writes do not).
    int motion_commands(int axis) const;
};

// A jog's keep-alives in a sender's name, every 100 ms, while the object lives.
class KeepAlives {
public:
    KeepAlives(TestClient& client, const std::string& machine, int axis, int speed,
               const std::string& sender);
    ~KeepAlives();

private:
    std::atomic<bool> going_{true};
    std::thread thread_;
};

}  // namespace velk::test
