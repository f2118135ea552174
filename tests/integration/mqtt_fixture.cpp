/*
 * Runs the stages the velkctl MQTT tests need: a private mosquitto, a client that records what it
 * receives, gateway processes and simulated drives. TestBroker must come first, since clients and
 * gateways take its port, certificates and passwords. In TestClient, a network thread runs
 * libmosquitto's callbacks, which store acknowledgements and messages under mutex_ and notify
 * changed_. The calling methods sleep on that condition with a timeout and search the stored data,
 * so a message that arrived before the wait began still counts. A command travels out through
 * publish() and its answer is found by reply topic and correlation data.
 */
#include "integration/mqtt_fixture.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>

#include "integration/program_run.h"
#include "support/loopback.h"

namespace velk::test {

namespace {

using Clock = std::chrono::steady_clock;

// The topic lines bind only the user named above them, while the closing pattern holds for all
// users. There %c stands for the client id, so a client called op1 may write velkcom/sender/op1
// but not the topic of op2. That is what lets an operator's will through, as the operator's own
// lines grant no write there.
const char kAcl[] =
    "user gateway\n"
    "topic readwrite velkcom/+/state\n"
    "topic write velkcom/+/axis/#\n"
    "topic read velkcom/+/cmd/#\n"
    "topic read velkcom/sender/#\n"
    "topic write velkcom/reply/#\n"
    "\n"
    "user operator\n"
    "topic read velkcom/#\n"
    "topic write velkcom/+/cmd/#\n"
    "\n"
    "user dashboard\n"
    "topic read velkcom/#\n"
    "\n"
    "pattern write velkcom/sender/%c\n";

// Draws 24 characters out of 36 letters and digits. With no colon or line break among them, a
// password can stand unescaped in the user:password lines and the credentials files that
// make_files() writes.
std::string random_password() {
    std::random_device random;
    const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string text;
    for (int i = 0; i < 24; ++i) text += digits[random() % 36];
    return text;
}

// A port on 127.0.0.1 that nobody listens on now.
int free_port() {
    // Binding with the port left at 0 makes the kernel choose one, which getsockname() then reads
    // back. The port is given up on close, so another process can take it before the broker does.
    // The result is 0 when binding fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Probes by making a real TCP connection and closing it at once, with no TLS or MQTT spoken.
bool listening(int port) {
    int fd = connect_loopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// Gives the program 30 seconds and counts only exit code 0 as success. Its output is shown on
// failure alone, which keeps passing tests quiet.
bool run(const std::string& program, const std::vector<std::string>& args) {
    ProgramRun r = run_program(program, args, 30000);
    if (r.exit_code != 0)
        std::fprintf(stderr, "%s failed (%d): %s%s\n", program.c_str(), r.exit_code, r.out.c_str(),
                     r.err.c_str());
    return r.exit_code == 0;
}

}  // namespace

// The names must match the user lines in kAcl. The constructor makes a password for each, and
// password() throws std::out_of_range for a name that is not here.
const char* const kBrokerUsers[3] = {"gateway", "operator", "dashboard"};

// --- the broker ---

TestBroker::TestBroker() {
    for (const char* user : kBrokerUsers) passwords_[user] = random_password();
    if (!make_files()) return;
    // Another process may grab the port between free_port() and the broker's own bind, so a failed
    // start is tried again with a fresh port, three times at most. Tests learn of a failure from
    // running(), as the constructor does not throw for it.
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        port_ = free_port();
        start();
    }
}

TestBroker::~TestBroker() {
    stop();
}

// The order matters: the authority must exist before it can sign, and each request before its
// certificate. The first failing program ends the work with false, and the constructor then starts
// no broker.
bool TestBroker::make_files() {
    const std::string d = dir_.path();
    const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
    // A certificate authority, and the broker's and the clients' certificates signed by it;
    // the broker's names 127.0.0.1, which the gateway checks.
    if (!run(VELK_OPENSSL,
             {"req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-days", "2", "-subj",
              "/CN=velkcom test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.crt"}))
        return false;
    for (const char* who : {"server", "client"}) {
        std::string base = d + "/" + who;
        // The keys are left unencrypted by -nodes, so neither the broker nor a client stops to ask
        // for a passphrase.
        std::vector<std::string> request = {
            "req",     "-newkey",     ec,      "-pkeyopt",
            curve,     "-nodes",      "-subj", std::string("/CN=velkcom test ") + who,
            "-keyout", base + ".key", "-out",  base + ".csr"};
        // Only the server's request carries the address. It reaches the certificate through
        // -copy_extensions below, without which openssl x509 would leave the request's extensions
        // out.
        if (std::string(who) == "server")
            request.insert(request.end(), {"-addext", "subjectAltName=IP:127.0.0.1"});
        if (!run(VELK_OPENSSL, request) ||
            !run(VELK_OPENSSL, {"x509", "-req", "-in", base + ".csr", "-CA", d + "/ca.crt",
                                "-CAkey", d + "/ca.key", "-CAcreateserial", "-days", "2",
                                "-copy_extensions", "copyall", "-out", base + ".crt"}))
            return false;
    }
    // The password file, hashed by mosquitto_passwd from a plain one: no password goes on a
    // command line.
    std::string plain;
    for (const auto& [user, password] : passwords_) {
        plain += user + ":" + password + "\n";
        // The credentials file keeps the plain password, user on the first line and password on
        // the second, because the shared password file holds only hashes once mosquitto_passwd has
        // run.
        std::string file = dir_.write_file(user + ".credentials", user + "\n" + password + "\n");
        chmod(file.c_str(), 0600);
    }
    std::string passwords = dir_.write_file("passwords", plain);
    chmod(passwords.c_str(), 0600);
    // With -U the file is rewritten in place, each plain password replaced by its hash. It has to
    // happen before the broker reads the file.
    if (!run(VELK_MOSQUITTO_PASSWD, {"-U", passwords})) return false;
    std::string acl = dir_.write_file("acl", kAcl);
    // The persistence_location in the configuration points here, so the directory has to exist
    // before the broker first saves.
    mkdir((d + "/db").c_str(), 0700);
    const passwd* me = getpwuid(geteuid());
    return me != nullptr && !acl.empty();
}

// Writes the configuration anew for the current port_, spawns the broker and returns true once the
// port accepts a connection. The certificates, passwords and db directory stay in place between
// runs, so a restarted broker finds the same users and its saved data.
bool TestBroker::start() {
    if (running()) return true;
    const std::string d = dir_.path();
    const passwd* me = getpwuid(geteuid());
    std::ostringstream conf;
    conf << "per_listener_settings false\n"
         // A broker started as root would become the user mosquitto, who cannot read our
         // files; as ourselves it changes nothing.
         << "user " << (me ? me->pw_name : "root") << "\n"
         << "allow_anonymous false\n"
         << "password_file " << d << "/passwords\n"
         << "acl_file " << d << "/acl\n"
         << "set_tcp_nodelay true\n"
         << "persistence true\n"
         << "persistence_location " << d << "/db/\n"
         << "log_dest file " << d << "/broker.log\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "cafile " << d << "/ca.crt\n"
         << "certfile " << d << "/server.crt\n"
         << "keyfile " << d << "/server.key\n"
         << "require_certificate true\n";
    std::string file = dir_.write_file("mosquitto.conf", conf.str());
    pid_ = spawn_program(VELK_MOSQUITTO, {"-c", file}, {}, nullptr);
    // Polls every 10 ms for up to 10 seconds. The broker either begins to listen, exits early or
    // runs out of time, and in the last case it is stopped so that no process is left behind.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && Clock::now() < until) {
        if (listening(port_)) return true;
        int status = 0;
        // WNOHANG keeps the poll from blocking. A return equal to pid_ means the child has exited
        // and is now reaped, so the id must be forgotten before anything signals it again.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it could not listen there
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) stop();
    return false;
}

// The guard is vital, since kill() with a pid of -1 would signal every process we are allowed to
// signal. Waiting for the exit lets the broker finish saving and release the port before start()
// uses it again. Returns false when nothing was running.
bool TestBroker::stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return true;
}

std::string TestBroker::credentials_file(const std::string& user) const {
    return dir_.path() + "/" + user + ".credentials";
}

std::string TestBroker::log() const {
    return read_text(dir_.path() + "/broker.log");
}

// --- the client ---

struct TestClientCallbacks {
    static TestClient& of(void* self) { return *static_cast<TestClient*>(self); }
    static void on_connect(mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
        TestClient& c = of(self);
        // The callbacks run on the network thread inside mosquitto_loop(), while tests read the
        // same members from their own threads, so both sides take mutex_.
        std::lock_guard<std::mutex> lock(c.mutex_);
        c.connack_ = rc;
        // The client connects with a clean session, so the broker forgets its subscriptions when
        // the connection ends. Sending every stored filter again on each accepted connection makes
        // them survive a broker restart.
        if (rc == 0)
            for (const std::string& filter : c.filters_)
                mosquitto_subscribe_v5(mosq, nullptr, filter.c_str(), 1, 0, nullptr);
        c.changed_.notify_all();
    }
    static void on_publish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*) {
        TestClient& c = of(self);
        std::lock_guard<std::mutex> lock(c.mutex_);
        // The acknowledgement may come before publish() starts to wait. Storing it by message id,
        // not just notifying, means it is not lost.
        c.acks_[mid] = rc;
        c.changed_.notify_all();
    }
    static void on_subscribe(mosquitto*, void* self, int mid, int, const int*,
                             const mosquitto_property*) {
        TestClient& c = of(self);
        std::lock_guard<std::mutex> lock(c.mutex_);
        // Records that the broker answered, whatever codes it granted, so a true result from
        // subscribe() means an answer came and not that the ACL allowed the filter.
        c.acks_[mid] = 0;
        c.changed_.notify_all();
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* m,
                           const mosquitto_property* props) {
        TestClient& c = of(self);
        TestClient::Message message;
        message.topic = m->topic;
        // The payload is taken by its length because it need not end in a zero byte. An empty
        // message has a null payload and is stored as an empty string.
        if (m->payload)
            message.payload.assign(static_cast<const char*>(m->payload),
                                   static_cast<size_t>(m->payloadlen));
        void* data = nullptr;
        uint16_t length = 0;
        // libmosquitto allocates the copy it hands back, and we own it, hence the free(). Without
        // the property the correlation stays empty.
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                           false)) {
            message.correlation.assign(static_cast<const char*>(data), length);
            free(data);
        }
        std::lock_guard<std::mutex> lock(c.mutex_);
        c.messages_.push_back(std::move(message));
        c.changed_.notify_all();
    }
};

TestClient::TestClient(const TestBroker& broker, Login login) : id_(login.id) {
    // A function-local static runs the library's initialisation exactly once, even if the first
    // clients are created on several threads.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    mosq_ = mosquitto_new(login.id.c_str(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_threaded_set(mosq_, true);
    mosquitto_connect_v5_callback_set(mosq_, &TestClientCallbacks::on_connect);
    mosquitto_publish_v5_callback_set(mosq_, &TestClientCallbacks::on_publish);
    mosquitto_subscribe_v5_callback_set(mosq_, &TestClientCallbacks::on_subscribe);
    mosquitto_message_v5_callback_set(mosq_, &TestClientCallbacks::on_message);
    if (login.certificate)
        mosquitto_tls_set(mosq_, broker.ca().c_str(), nullptr, broker.client_cert().c_str(),
                          broker.client_key().c_str(), nullptr);
    else
        mosquitto_tls_set(mosq_, broker.ca().c_str(), nullptr, nullptr, nullptr, nullptr);
    if (!login.user.empty())
        mosquitto_username_pw_set(mosq_, login.user.c_str(), login.password.c_str());
    // The will travels inside the CONNECT packet, so it has to be set before connecting, as do the
    // protocol version, TLS and login. The 7 is the length of "offline".
    if (!login.will_topic.empty())
        mosquitto_will_set_v5(mosq_, login.will_topic.c_str(), 7, "offline", 1, false, nullptr);
    mosquitto_connect_bind_v5(mosq_, "127.0.0.1", broker.port(), 5, nullptr, nullptr);
    thread_ = std::thread([this] { loop(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns as soon as the broker has answered or the first attempt has failed, after 10 seconds
    // at the latest. A refusal does not throw: the test reads it from connack().
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connack_ >= 0; });
}

// The thread is joined before mosquitto_destroy() because loop() uses mosq_ until it ends. After
// drop() running_ is already false, so no DISCONNECT is sent and the will is not cancelled.
TestClient::~TestClient() {
    if (running_) {
        mosquitto_disconnect_v5(mosq_, 0, nullptr);
        running_ = false;
    }
    if (thread_.joinable()) thread_.join();
    mosquitto_destroy(mosq_);
}

void TestClient::loop() {
    while (running_) {
        // The short 10 ms timeout lets the loop notice soon that running_ has become false.
        int rc = mosquitto_loop(mosq_, 10, 1);
        if (running_ && rc != MOSQ_ERR_SUCCESS) {
            {
                // No MQTT connection at all (TLS refused it, say): the first one has failed.
                std::lock_guard<std::mutex> lock(mutex_);
                // Only a client still waiting for its first answer is marked this way. A reason
                // code from the broker, or an earlier success, is kept when the connection is lost
                // later.
                if (connack_ < 0) connack_ = kNoConnection;
                changed_.notify_all();
            }
            // The broker went away: try again as a client of a plant would.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (running_) mosquitto_reconnect(mosq_);
        }
    }
}

void TestClient::drop() {
    // The loop must end first, or it would see the broken connection and reconnect. The socket is
    // shut down and not closed, since the descriptor still belongs to libmosquitto.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    shutdown(mosquitto_socket(mosq_), SHUT_RDWR);
}

int TestClient::connack() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connack_;
}

bool TestClient::subscribe(const std::string& filter) {
    int mid = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The filter is stored before the request goes out, so if the connection breaks in
        // between, on_connect() subscribes to it on the next one.
        filters_.push_back(filter);
    }
    if (mosquitto_subscribe_v5(mosq_, &mid, filter.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return acks_.count(mid); });
}

// Sends one message and blocks until its acknowledgement is stored or 10 seconds pass. It must not
// be called from a libmosquitto callback, because the network thread that delivers the
// acknowledgement would then be the one waiting.
int TestClient::publish(const Publish& p, std::string* correlation) {
    mosquitto_property* props = nullptr;
    if (p.expiry_s >= 0)
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     static_cast<uint32_t>(p.expiry_s));
    if (!p.sender.empty())
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "sender",
                                           p.sender.c_str());
    if (p.answered) {
        std::string id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The counter makes each correlation unique within the client: op1 sends op1-1, then
            // op1-2. It is raised under the lock because several threads may publish through one
            // client.
            id = id_ + "-" + std::to_string(++next_correlation_);
        }
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, reply_topic().c_str());
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, id.data(),
                                      static_cast<uint16_t>(id.size()));
        if (correlation) *correlation = id;
    }
    int mid = 0;
    int rc = mosquitto_publish_v5(mosq_, &mid, p.topic.c_str(), static_cast<int>(p.payload.size()),
                                  p.payload.data(), p.qos, p.retain, props);
    // The property list remains ours after the call, so it is freed on success and failure alike.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) return -1;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return acks_.count(mid); }))
        return -1;
    // Below 128 the broker took it (16: nobody subscribes to the topic now).
    return acks_[mid] < 128 ? 0 : acks_[mid];
}

// The client must already be subscribed to a filter that covers reply_topic(), since this method
// does not subscribe. Otherwise the answer never arrives and the wait ends with a null value. The
// timeout covers only the wait for the answer, on top of the time publish() takes.
JsonValue TestClient::command(const std::string& machine, const std::string& verb,
                              const std::string& payload, int expiry_s, const std::string& sender,
                              int timeout_ms) {
    Publish p;
    p.topic = "velkcom/" + machine + "/cmd/" + verb;
    p.payload = payload;
    p.expiry_s = expiry_s;
    p.sender = sender.empty() ? id_ : sender;
    p.answered = true;
    std::string correlation;
    if (publish(p, &correlation) != 0) return {};
    const std::string reply_topic = this->reply_topic();
    std::unique_lock<std::mutex> lock(mutex_);
    JsonValue answer;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const Message& m : messages_) {
            std::string error;
            // A client that reads velkcom/# also sees its own command, correlation and all.
            if (m.topic == reply_topic && m.correlation == correlation &&
                JsonReader::parse(m.payload, answer, error))
                return true;
        }
        return false;
    });
    return answer;
}

// The whole record is searched again after each change, so an old message can satisfy the wait;
// call forget() first to demand a new one. Messages that are not valid JSON are passed over. The
// accept function runs with mutex_ held and must not call this client's locking methods.
bool TestClient::wait_for(const std::string& topic,
                          const std::function<bool(const JsonValue&)>& accept, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const Message& m : messages_) {
            JsonValue value;
            std::string error;
            if (m.topic == topic && JsonReader::parse(m.payload, value, error) && accept(value))
                return true;
        }
        return false;
    });
}

std::vector<std::string> TestClient::payloads(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Message& m : messages_)
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

// Lists each topic once, in the order of its first message.
std::vector<std::string> TestClient::topics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Message& m : messages_)
        if (std::find(out.begin(), out.end(), m.topic) == out.end()) out.push_back(m.topic);
    return out;
}

void TestClient::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

// --- gateways ---

GatewayProcess::GatewayProcess(const TestBroker& broker, const std::string& machine,
                               const std::string& device, const std::vector<std::string>& extra) {
    // The fixed axes 0-3 match the four drives that Drives prepares. Extra arguments come last,
    // after the mqtt subcommand, so they are read as its options. The constructor does not wait
    // for the gateway to connect; wait_online() does that.
    std::vector<std::string> args = {"--port",
                                     device,
                                     "--axes",
                                     "0-3",
                                     "mqtt",
                                     "--broker",
                                     broker.url(),
                                     "--machine",
                                     machine,
                                     "--credentials",
                                     broker.credentials_file("gateway"),
                                     "--ca",
                                     broker.ca(),
                                     "--cert",
                                     broker.client_cert(),
                                     "--key",
                                     broker.client_key()};
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<ChildProcess>(VELKCTL, args);
}

GatewayProcess::~GatewayProcess() {
    // SIGINT gives the gateway a chance to shut down in order. After an earlier end() there is no
    // child left and nothing happens.
    if (child_ && child_->started()) end(SIGINT);
}

int GatewayProcess::end(int signal_number, int timeout_ms) {
    if (!child_ || !child_->started()) return -1;
    kill(child_->pid(), signal_number);
    int status = child_->wait_exit(timeout_ms);
    // Dropping the child makes a second end() return -1 and pid() report -1, so a finished process
    // is not signalled again.
    child_.reset();
    return status;
}

// The client must be subscribed to the state topic. An "online" recorded earlier is enough, so
// forget() is needed before waiting for a restarted gateway.
bool wait_online(TestClient& client, const std::string& machine, int timeout_ms) {
    return client.wait_for(
        "velkcom/" + machine + "/state",
        [](const JsonValue& v) { return v.has("state") && v["state"].text == "online"; },
        timeout_ms);
}

TestClient::Login operator_login(const TestBroker& broker, const std::string& id) {
    // The last level of the will topic has to equal the client id, because the ACL's pattern line
    // allows a client no other sender topic.
    return {id, "operator", broker.password("operator"), true, "velkcom/sender/" + id};
}

TestClient::Login dashboard_login(const TestBroker& broker) {
    // The client id is fixed, and a broker closes the older connection when a second client
    // arrives with the same id, so use one dashboard at a time.
    return {"board", "dashboard", broker.password("dashboard"), true, ""};
}

bool accepted(const JsonValue& answer) {
    return answer.has("ok") && answer["ok"].boolean;
}

bool refused_with(const JsonValue& answer, const std::string& words) {
    // Requires an explicit false in "ok" as well as the words, which may stand anywhere in the
    // error. An answer without "ok" is neither accepted nor refused.
    return answer.has("ok") && !answer["ok"].boolean && answer.has("error") &&
           answer["error"].text.find(words) != std::string::npos;
}

std::string text_of(const JsonValue& answer) {
    // The null case comes first, as that is what command() returns when no answer came. An error's
    // text takes precedence over "ok" if both are present.
    if (answer.kind == JsonValue::Kind::null) return "(no answer)";
    if (answer.has("error")) return answer["error"].text;
    return accepted(answer) ? "ok" : "neither ok nor an error";
}

Drives::Drives() {
    bus.start(0x000F);
    for (int axis = 0; axis < 4; ++axis) {
        bus.set_servo(axis, true);
        bus.set_speed(axis, 4000, 4000);
    }
}

int Drives::motion_commands(int axis) const {
    int count = 0;
    // A first letter out of a, m, j, o, h and t counts, and so does anything that begins with Q3.
    // For example, commands beginning m, Q1 and Q3 give 2. An empty command has a zero first
    // character and is not counted.
    for (const std::string& c : bus.commands(axis))
        if (c[0] == 'a' || c[0] == 'm' || c[0] == 'j' || c[0] == 'o' || c[0] == 'h' ||
            c[0] == 't' || c.rfind("Q3", 0) == 0)
            ++count;
    return count;
}

// The thread starts in the initialiser and reads going_, which is declared before thread_ and so
// is already true by then. The client is held by reference and must outlive this object; the
// strings are copied.
KeepAlives::KeepAlives(TestClient& client, const std::string& machine, int axis, int speed,
                       const std::string& sender)
    : thread_([&client, machine, axis, speed, sender, this] {
          while (going_) {
              TestClient::Publish p;
              p.topic = "velkcom/" + machine + "/cmd/jog";
              p.payload = "{\"axis\":" + std::to_string(axis) +
                          ",\"speed\":" + std::to_string(speed) + ",\"keepalive\":true}";
              p.qos = 0;
              // A keep-alive is worth something only while fresh. QoS 0 avoids resending a lost
              // one, and the one-second expiry stops the broker from delivering it late.
              p.expiry_s = 1;
              p.sender = sender;
              client.publish(p);
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
      }) {}

KeepAlives::~KeepAlives() {
    // The flag must fall before the join, or the thread would never end. The join can take the 100
    // ms pause plus a publish in progress, and after it no more keep-alives are sent.
    going_ = false;
    thread_.join();
}

}  // namespace velk::test
