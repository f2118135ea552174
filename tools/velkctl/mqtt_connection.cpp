/*
 * Wraps one libmosquitto client: start() sets options, TLS, credentials and the will, then begins
 * the connection and the network thread, and stop() ends both. On that thread the static functions
 * of Callbacks turn a void pointer back into the object and pass events to its private methods, or
 * a message to the handler. Publishers on other threads look at the atomic flags before they use
 * the client, and may wait on a condition variable until published() has recorded the
 * acknowledgement. mutex_ guards the acknowledged numbers and the stored texts; no library call is
 * made while it is held, since logged() takes it from inside the library.
 */
#include "mqtt_connection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdio>
#include <cstdlib>

namespace velkctl::mqtt {

namespace {

// Seconds between PINGREQs on a quiet connection: libmosquitto's least.
constexpr int kKeepAliveS = 5;
// A lost broker is tried again after 1 s, then after up to 4 s.
constexpr unsigned kReconnectMinS = 1;
constexpr unsigned kReconnectMaxS = 4;
const char kSystemCertificates[] = "/etc/ssl/certs";

// One int can carry either kind: 7, a lost connection, is worded by mosquitto_strerror(), and 135,
// not authorized, by mosquitto_reason_string().
std::string reason_text(int rc) {
    // Below 128 libmosquitto's own error numbers; from 128 on the broker's reason codes.
    return rc >= 128 ? mosquitto_reason_string(rc) : mosquitto_strerror(rc);
}

// Reason codes of a refused connection that no retry can mend.
bool final_refusal(int rc) {
    // These codes end up in refusal(). A code that is not listed, such as a busy server, counts as
    // passing and is reported as being tried again.
    return rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED ||
           rc == MQTT_RC_CLIENTID_NOT_VALID || rc == MQTT_RC_BANNED ||
           rc == MQTT_RC_BAD_AUTHENTICATION_METHOD || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
}

// Held as a function-local static in the constructor, so that the library is set up once, before
// the first mosquitto_new(), even when connections are made on several threads.
struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
};

// The library hands out an allocated copy, which is freed here once its text is taken. A missing
// property and an empty one both come back as an empty string.
std::string read_string(const mosquitto_property* props, int id) {
    char* value = nullptr;
    if (!mosquitto_property_read_string(props, id, &value, false) || !value) return "";
    std::string text = value;
    std::free(value);
    return text;
}

}  // namespace

// The library takes plain functions and the pointer that was given to mosquitto_new(), here the
// BrokerConnection, which of() casts back. The object must therefore outlive the network thread.
struct Callbacks {
    static BrokerConnection& of(void* self) { return *static_cast<BrokerConnection*>(self); }
    static void on_connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
        of(self).connected(rc);
    }
    static void on_disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
        of(self).disconnected(rc);
    }
    static void on_publish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
        of(self).published(mid);
    }
    static void on_log(mosquitto*, void* self, int level, const char* text) {
        of(self).logged(level, text);
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* m,
                           const mosquitto_property* props);
};

// Copies what is needed out of the library's message, which is valid only during the callback. The
// handler then runs on the network thread, so a slow one holds up later messages, acknowledgements
// and keep-alives.
void Callbacks::on_message(mosquitto*, void* self, const mosquitto_message* m,
                           const mosquitto_property* props) {
    IncomingMessage in;
    in.arrived = std::chrono::steady_clock::now();
    in.topic = m->topic ? m->topic : "";
    if (m->payload && m->payloadlen > 0)
        in.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    in.qos = m->qos;
    in.retained = m->retain;
    in.response_topic = read_string(props, MQTT_PROP_RESPONSE_TOPIC);
    void* data = nullptr;
    uint16_t length = 0;
    // Correlation data is binary and may hold zero bytes, so its length is used and not a
    // terminator.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
        in.has_correlation = true;
        in.correlation.assign(static_cast<const char*>(data), length);
        std::free(data);
    }
    uint32_t expiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false)) {
        in.has_expiry = true;
        in.expiry_s = expiry;
    }
    // The first user property named "sender".
    bool skip_first = false;
    // The call returns the property it found, or null after the last one. Without skip_first the
    // next search would find the same pair again, for ever. With user properties "a" and "sender",
    // the first pass reads "a", the second steps over it, finds "sender" and stops. Both strings
    // are freed on every pass, found or not.
    for (const mosquitto_property* p = props; p;) {
        char* name = nullptr;
        char* value = nullptr;
        p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                skip_first);
        skip_first = true;
        bool found = p && name && value && std::string(name) == "sender";
        if (found) in.sender = value;
        std::free(name);
        std::free(value);
        if (found) break;
    }
    BrokerConnection& connection = of(self);
    if (connection.on_message_) connection.on_message_(in);
}

BrokerConnection::BrokerConnection(ConnectionSettings settings, MessageHandler on_message,
                                   ConnectHandler on_connect)
    : settings_(std::move(settings)),
      on_message_(std::move(on_message)),
      on_connect_(std::move(on_connect)) {
    static LibraryInit init;
    // Made here, before the threads that publish through it start, so that they find it made.
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
}

// The network thread ends before the client is destroyed, because its callbacks use the client and
// the members of this object.
BrokerConnection::~BrokerConnection() {
    stop();
    if (mosq_) mosquitto_destroy(mosq_);
}

// Everything the CONNECT packet carries, and the callbacks for its outcome, is set before the
// connection is begun. Settings that fail return false with the reason in error; a broker that
// cannot be reached does not, and shows in report() instead.
bool BrokerConnection::start(std::string& error) {
    if (!mosq_) {
        error = "cannot make an MQTT client";
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // An answer or a stop's notice goes out at once, not when Nagle's algorithm lets it.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, &Callbacks::on_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, &Callbacks::on_disconnect);
    mosquitto_publish_v5_callback_set(mosq_, &Callbacks::on_publish);
    mosquitto_message_v5_callback_set(mosq_, &Callbacks::on_message);
    mosquitto_log_callback_set(mosq_, &Callbacks::on_log);
    auto failed = [&](const char* what, int rc) {
        error = std::string(what) + ": " + mosquitto_strerror(rc);
        return false;
    };
    int rc = MOSQ_ERR_SUCCESS;
    if (settings_.broker.tls) {
        const char* ca = settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str();
        // libmosquitto needs a CA file or a CA directory, so the system's directory is passed
        // exactly when no file was given. Empty certificate and key paths become null: no client
        // certificate is offered.
        rc = mosquitto_tls_set(mosq_, ca, ca ? nullptr : kSystemCertificates,
                               settings_.cert_file.empty() ? nullptr : settings_.cert_file.c_str(),
                               settings_.key_file.empty() ? nullptr : settings_.key_file.c_str(),
                               nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return failed("the TLS files", rc);
        // The broker's certificate and its name are checked; there is no way around it.
        rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return failed("TLS", rc);
    }
    if (settings_.credentials.given()) {
        rc = mosquitto_username_pw_set(mosq_, settings_.credentials.user.c_str(),
                                       settings_.credentials.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) return failed("the user and password", rc);
    }
    if (!settings_.will_topic.empty()) {
        rc = mosquitto_will_set_v5(mosq_, settings_.will_topic.c_str(),
                                   static_cast<int>(settings_.will_payload.size()),
                                   settings_.will_payload.data(), 1, true, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) return failed("the last will", rc);
    }
    mosquitto_reconnect_delay_set(mosq_, kReconnectMinS, kReconnectMaxS, true);
    rc = mosquitto_connect_bind_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port,
                                      kKeepAliveS, nullptr);
    // A broker that cannot be reached yet is tried again by the network thread.
    if (rc != MOSQ_ERR_SUCCESS)
        report("cannot reach the broker yet (" + reason_text(rc) + "); trying again");
    rc = mosquitto_loop_start(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) return failed("the MQTT network thread", rc);
    // Set last, so that stop() after a failed start() finds no thread to end and returns at once.
    started_ = true;
    return true;
}

void BrokerConnection::stop() {
    // exchange() lets one caller through, so a stop() followed by the destructor disconnects once.
    // The flag goes up before the disconnect, so that disconnected() does not report a wanted end
    // as a loss. It stays up, which keeps publishing off for good.
    if (!started_ || stopping_.exchange(true)) return;
    mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    // Waits for the network thread, which ends because of the disconnect above; stop() therefore
    // belongs on another thread than the callbacks.
    mosquitto_loop_stop(mosq_, false);
    connected_ = false;
}

bool BrokerConnection::publish(const OutgoingMessage& m) {
    // A limit of zero means no waiting: true then says that the library took the message, not that
    // the broker has it.
    return publish_acknowledged(m, std::chrono::milliseconds(0));
}

bool BrokerConnection::publish_acknowledged(const OutgoingMessage& m,
                                            std::chrono::milliseconds limit) {
    // Nothing goes out before the network thread has connected: a message published earlier is
    // lost all the same, and the socket it would be written to is that thread's to make.
    if (!mosq_ || stopping_ || !connected_) return false;
    mosquitto_property* props = nullptr;
    if (m.has_correlation)
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.correlation.data(),
                                      static_cast<uint16_t>(m.correlation.size()));
    int mid = 0;
    int rc = mosquitto_publish_v5(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                  m.payload.data(), m.qos, m.retain, props);
    // The property list stays the caller's whether or not the publish worked, so it is freed
    // before the result is looked at.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    if (limit.count() == 0) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // The acknowledgement may come before the wait begins; its number is then in the set already
    // and the predicate sees it without sleeping. After a timeout the result is false, though the
    // message may still reach the broker.
    bool done = acknowledged_.wait_for(lock, limit, [&] { return acknowledged_mids_.count(mid); });
    acknowledged_mids_.erase(mid);
    return done;
}

std::string BrokerConnection::refusal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusal_;
}

// Compares with the last line alone: three tries that fail with the same text print one line, and
// the same failure after a "connected to" line is printed again.
void BrokerConnection::report(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A broker that stays away is not reported again with every try.
        if (line == last_report_) return;
        last_report_ = line;
    }
    std::fprintf(stderr, "velkctl mqtt: %s\n", line.c_str());
}

void BrokerConnection::connected(int rc) {
    if (rc != 0) {
        std::string why = reason_text(rc);
        if (final_refusal(rc)) {
            std::lock_guard<std::mutex> lock(mutex_);
            refusal_ = "the broker refused the connection: " + why;
            return;
        }
        report("the broker refused the connection (" + why + "); trying again");
        return;
    }
    // NO_LOCAL keeps the broker from sending this client its own messages on a topic it both
    // publishes and subscribes to.
    for (const std::string& topic : settings_.subscriptions)
        mosquitto_subscribe_v5(mosq_, nullptr, topic.c_str(), 1,
                               MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
    // Raised before the handler runs, since a publish from on_connect_ would otherwise be turned
    // away.
    connected_ = true;
    report("connected to " + settings_.broker.host + ":" + std::to_string(settings_.broker.port));
    if (on_connect_) on_connect_();
}

void BrokerConnection::disconnected(int rc) {
    // The old value tells a lost connection from a try that failed, so losses_ grows by one for a
    // connection that stood and not for each retry.
    bool was_connected = connected_.exchange(false);
    if (was_connected) ++losses_;
    if (stopping_) return;
    std::string why = reason_text(rc);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The stored line gives the cause behind a bare code. It is cleared so that a later loss
        // does not carry it.
        if (!last_error_.empty()) why += ": " + last_error_;
        last_error_.clear();
    }
    report((was_connected ? "lost the broker (" : "cannot reach the broker (") + why +
           "); trying again");
}

void BrokerConnection::published(int mid) {
    {
        // Inserting under the mutex keeps a waiter from missing the number between its check and
        // its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        acknowledged_mids_.insert(mid);
        // Only a waiting publisher takes its number out; keep the set small without one.
        while (acknowledged_mids_.size() > 1024)
            acknowledged_mids_.erase(acknowledged_mids_.begin());
    }
    // Several publishers may wait, each for its own number, so all are woken.
    acknowledged_.notify_all();
}

void BrokerConnection::logged(int level, const char* text) {
    if (!(level & MOSQ_LOG_ERR) || !text) return;
    std::lock_guard<std::mutex> lock(mutex_);
    last_error_ = text;
}

}  // namespace velkctl::mqtt
