// velkctl-mqtt-bench: what the broker costs between a drive and those who watch and command
// it, side by side with the line itself in one run.
//
//   velkctl-mqtt-bench [--short] [--velkctl PATH] [--mosquitto PATH]
//
// - Status latency, drive to subscriber: a simulated drive's position is changed at a known
//   moment, and the time until a subscriber of velkcom/+/axis/+/status sees the new position
//   is taken, with 1 and with 16 gateways (four drives each, on lines paced like real ones at
//   115200 baud, the status polled at velkctl mqtt's default rate). Median and p99. The
//   polling's own period is part of it: this is what a dashboard sees.
// - Commands per second: "servo on" to one axis, each sent when the answer to the last came,
//   through the broker to a gateway, against the same call made directly through the library
//   on the same line, as velkctl makes it. The two alternate over several rounds.
// - CPU: the broker's and the gateways' share of one core while the 16 gateways publish.
// The broker is Debian's mosquitto on 127.0.0.1 at a free port, plain MQTT without TLS or
// passwords: the figures are those of the gateway and the broker, not of the handshake.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_output.h"
#include "link_up.h"
#include "stats.h"
#include "velkcom.h"
#include "velksim/bus.h"

#ifndef VELKCTL_PATH
#define VELKCTL_PATH "velkctl"
#endif
#ifndef MOSQUITTO_PATH
#define MOSQUITTO_PATH "/usr/sbin/mosquitto"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// User and system time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    if (at == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = at + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // utime and stime are the 14th and 15th fields; fields[0] here is the 3rd.
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t start(const std::vector<std::string>& argv) {
    velk::bench::Child child;
    std::string why;
    if (!velk::bench::start_with_output(argv, nullptr, child, &why)) {
        std::fprintf(stderr, "velkctl-mqtt-bench: %s\n", why.c_str());
        return -1;
    }
    close(child.out_fd);
    return child.pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
}

// A subscriber and commander on libmosquitto: the latest position of every axis status it
// saw, with the time it came, and the answers to its commands.
class Client {
public:
    explicit Client(int port) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new("bench", true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_message_v5_callback_set(mosq_, &Client::on_message);
        mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 30, nullptr, nullptr);
        mosquitto_subscribe_v5(mosq_, nullptr, "velkcom/+/axis/+/status", 0, 0, nullptr);
        mosquitto_subscribe_v5(mosq_, nullptr, "velkcom/+/state", 0, 0, nullptr);
        mosquitto_subscribe_v5(mosq_, nullptr, "velkcom/reply/bench/#", 0, 0, nullptr);
        mosquitto_loop_start(mosq_);
    }
    ~Client() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }

    // Waits until the axis's status shows `position`; the time it came, or nothing.
    bool wait_position(const std::string& topic, int64_t position, Clock::time_point& at,
                       milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool seen = changed_.wait_for(lock, limit, [&] {
            auto it = positions_.find(topic);
            return it != positions_.end() && it->second.first == position;
        });
        if (seen) at = positions_[topic].second;
        return seen;
    }
    bool wait_online(int machines, milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return online_ >= machines; });
    }
    // One command, answered: false when no answer came in time.
    bool command(const std::string& machine, const std::string& verb, const std::string& payload) {
        std::string correlation = std::to_string(++correlation_);
        mosquitto_property* props = nullptr;
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, 5);
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "sender", "bench");
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, "velkcom/reply/bench/a");
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
        std::string topic = "velkcom/" + machine + "/cmd/" + verb;
        mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false, props);
        mosquitto_property_free_all(&props);
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
            return answered_ == correlation;
        }) && answer_ok_;
    }

private:
    static void on_message(mosquitto*, void* self_pointer, const mosquitto_message* m,
                           const mosquitto_property* props) {
        auto* self = static_cast<Client*>(self_pointer);
        auto now = Clock::now();
        std::string topic = m->topic;
        std::string payload(static_cast<const char*>(m->payload),
                            static_cast<size_t>(m->payloadlen));
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (topic.rfind("velkcom/reply/", 0) == 0) {
            void* data = nullptr;
            uint16_t length = 0;
            if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                               false)) {
                self->answered_.assign(static_cast<const char*>(data), length);
                std::free(data);
            }
            self->answer_ok_ = payload.find("\"ok\":true") != std::string::npos;
        } else if (topic.size() > 6 && topic.compare(topic.size() - 6, 6, "/state") == 0) {
            if (payload.find("\"online\"") != std::string::npos) ++self->online_;
        } else {
            size_t at = payload.find("\"position\":");
            if (at != std::string::npos) {
                int64_t position = std::atoll(payload.c_str() + at + 11);
                auto& seen = self->positions_[topic];
                if (seen.first != position) seen = {position, now};
            }
        }
        self->changed_.notify_all();
    }

    mosquitto* mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::pair<int64_t, Clock::time_point>> positions_;
    int online_ = 0;
    int correlation_ = 0;
    std::string answered_;
    bool answer_ok_ = false;
};

// Simulated lines, paced like real ones, four drives each.
std::unique_ptr<velk::sim::Bus> make_bus() {
    auto bus = std::make_unique<velk::sim::Bus>();
    bus->set_pacing(true);
    bus->start(0x000F);
    for (int axis = 0; axis < 4; ++axis) bus->set_servo(axis, true);
    return bus;
}

struct LatencyRun {
    velk::bench::Summary latency;
    double broker_cpu = 0;   // share of one core
    double gateway_cpu = 0;  // of one core, all gateways together
    bool ok = false;
};

LatencyRun measure_latency(const std::string& velkctl, int port, pid_t broker, int machines,
                           int samples) {
    LatencyRun run;
    std::vector<std::unique_ptr<velk::sim::Bus>> buses;
    std::vector<pid_t> gateways;
    Client client(port);
    for (int m = 0; m < machines; ++m) {
        buses.push_back(make_bus());
        gateways.push_back(start({velkctl, "--port", buses.back()->path(), "--axes", "0-3", "mqtt",
                                  "--broker", "mqtt://127.0.0.1:" + std::to_string(port),
                                  "--machine", "b" + std::to_string(m)}));
    }
    if (client.wait_online(machines, std::chrono::seconds(60))) {
        std::this_thread::sleep_for(milliseconds(500));
        double broker_before = cpu_seconds(broker);
        double gateways_before = 0;
        for (pid_t g : gateways) gateways_before += cpu_seconds(g);
        auto window = Clock::now();
        std::mt19937 random(7);
        std::vector<double> ms;
        for (int i = 0; i < samples; ++i) {
            int m = i % machines;
            auto position = static_cast<int32_t>(1000 + i);
            std::string topic = "velkcom/b" + std::to_string(m) + "/axis/0/status";
            auto t0 = Clock::now();
            buses[static_cast<size_t>(m)]->set_position(0, position);
            Clock::time_point t1;
            if (client.wait_position(topic, position, t1, milliseconds(3000)))
                ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            std::this_thread::sleep_for(milliseconds(20 + random() % 60));
        }
        double seconds = ms_since(window) / 1000.0;
        double gateways_after = 0;
        for (pid_t g : gateways) gateways_after += cpu_seconds(g);
        run.broker_cpu = (cpu_seconds(broker) - broker_before) / seconds;
        run.gateway_cpu = (gateways_after - gateways_before) / seconds;
        run.ok = static_cast<int>(ms.size()) == samples;
        run.latency = velk::bench::summarize(ms);
    }
    for (pid_t g : gateways) end(g);
    return run;
}

// "servo on" to axis 0 as often as the answers come, through the gateway, for `seconds`.
double rate_through_broker(const std::string& velkctl, int port, velk::sim::Bus& bus,
                           double seconds) {
    Client client(port);
    pid_t gateway = start({velkctl, "--port", bus.path(), "--axes", "0-3", "mqtt", "--broker",
                           "mqtt://127.0.0.1:" + std::to_string(port), "--machine", "rate"});
    double rate = -1;
    if (client.wait_online(1, std::chrono::seconds(30))) {
        int done = 0;
        auto begin = Clock::now();
        while (ms_since(begin) < seconds * 1000.0) {
            if (!client.command("rate", "servo", R"({"axis":0,"on":true})")) break;
            ++done;
        }
        rate = done / (ms_since(begin) / 1000.0);
    }
    end(gateway);
    return rate;
}

// The same call directly through the library, on the same line.
double rate_direct(velk::sim::Bus& bus, double seconds) {
    velk::tools::LinkRequest request;
    request.port = bus.path();
    for (int axis = 0; axis < 4; ++axis) request.axis_list[static_cast<size_t>(axis)] = 0;
    // The channel claimed at load serves the first round; each later one claims it again.
    static bool closed_before = false;
    if (closed_before) reopen_velk();
    closed_before = true;
    double rate = -1;
    if (velk::tools::bring_link_up(request, nullptr).end == velk::tools::LinkEnd::ready) {
        int done = 0;
        auto begin = Clock::now();
        while (ms_since(begin) < seconds * 1000.0) {
            if (set_son(0) != 1) break;
            ++done;
        }
        rate = done / (ms_since(begin) / 1000.0);
    }
    close_velk();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    bool short_mode = false;
    std::string velkctl = VELKCTL_PATH;
    std::string mosquitto_program = MOSQUITTO_PATH;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--short") {
            short_mode = true;
        } else if (a == "--velkctl" && i + 1 < argc) {
            velkctl = argv[++i];
        } else if (a == "--mosquitto" && i + 1 < argc) {
            mosquitto_program = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: velkctl-mqtt-bench [--short] [--velkctl PATH] [--mosquitto "
                         "PATH]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    // The gateways claim channels of a namespace of their own, apart from anything else here.
    setenv("VELKCOM_NAMESPACE", ("mqtt-bench-" + std::to_string(getpid())).c_str(), 1);
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && base[0] == '/' ? base : "/tmp") + "/velkctl-mqtt-bench-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) {
        std::perror("velkctl-mqtt-bench: mkdtemp");
        return 1;
    }
    int port = free_port();
    std::string conf = std::string(dir.data()) + "/mosquitto.conf";
    {
        std::ofstream out(conf);
        // As docs/guide.md configures it: small messages go out at once.
        out << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
            << "set_tcp_nodelay true\nlog_dest none\n";
    }
    pid_t broker = start({mosquitto_program, "-c", conf});
    std::this_thread::sleep_for(milliseconds(300));

    const int samples = short_mode ? 40 : 200;
    LatencyRun one = measure_latency(velkctl, port, broker, 1, samples);
    LatencyRun sixteen = measure_latency(velkctl, port, broker, 16, samples);

    const int rounds = short_mode ? 2 : 5;
    const double seconds = short_mode ? 1.5 : 4.0;
    auto bus = make_bus();
    std::vector<double> through, direct;
    for (int round = 0; round < rounds; ++round) {
        direct.push_back(rate_direct(*bus, seconds));
        through.push_back(rate_through_broker(velkctl, port, *bus, seconds));
        std::fprintf(stderr, "  round %d: %.1f commands/s directly, %.1f through the broker\n",
                     round + 1, direct.back(), through.back());
    }
    end(broker);
    std::remove(conf.c_str());
    rmdir(dir.data());

    bool failed = !one.ok || !sixteen.ok;
    for (double r : through) failed = failed || r <= 0;
    for (double r : direct) failed = failed || r <= 0;
    std::printf("velkctl mqtt: status latency, drive to subscriber (%d samples each)\n", samples);
    for (const auto& [label, run] : {std::pair<const char*, LatencyRun&>{" 1 gateway: ", one},
                                     std::pair<const char*, LatencyRun&>{"16 gateways:", sixteen}})
        std::printf(
            "  %s median %6.1f ms  p99 %6.1f ms  broker %5.1f %%  gateways %5.1f %% of "
            "a core\n",
            label, run.latency.median, run.latency.p99, run.broker_cpu * 100,
            run.gateway_cpu * 100);
    double a = velk::bench::median_of(direct);
    double b = velk::bench::median_of(through);
    std::printf("commands per second (servo on, one after the other), %d rounds of %.1f s\n",
                rounds, seconds);
    std::printf("  directly through the library: %7.1f (median)\n", a);
    std::printf("  through the broker:            %7.1f (median), %+.1f %%\n", b,
                a > 0 ? (b - a) / a * 100.0 : 0.0);
    if (failed) {
        std::fprintf(stderr, "velkctl-mqtt-bench: a measurement failed\n");
        return 1;
    }
    return 0;
}
