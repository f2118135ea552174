/*
 * Checks the options of the mqtt command, brings the link up and runs a gateway between the
 * drives' panel and a broker until an interrupt, a refusal or a second gateway for the machine
 * ends it. Bad arguments are thrown as UsageError before the link is touched, while later failures
 * return 1. The connection hands incoming messages to the gateway, and the main loop drives the
 * gateway's tick and watches for reasons to end. Built without VELKCTL_MQTT, only the help texts
 * and a version of the command that declines remain.
 */
#include <cstdio>

#include "mqtt.h"

#if VELKCTL_MQTT
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli.h"
#include "host.h"
#include "mqtt_connection.h"
#include "mqtt_gateway.h"
#include "mqtt_options.h"
#include "serve_access.h"
#include "serve_panel.h"
#include "trace_capture.h"
#endif

namespace velkctl {

// A const at namespace scope is private to its file unless declared extern first, so mqtt.h must
// stay included above for other files to link against these two texts.
const char kMqttSynopsis[] =
    "mqtt --broker URL --machine NAME [--credentials F] [--ca F] [--cert F --key F] [--rate HZ]";
const char kMqttHelp[] =
    "Put the machine on an MQTT 5 broker: its state on velkcom/NAME/state (retained; the\n"
    "last will sets it offline), each axis's status on velkcom/NAME/axis/N/status (on\n"
    "change and at least once a second, polled up to HZ times a second (10) as the line\n"
    "allows), and its commands taken on velkcom/NAME/cmd/VERB and answered on their\n"
    "response topic. URL is mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; --ca names the\n"
    "broker's certificate authority (else the system's), --cert and --key a client\n"
    "certificate. The user and password come from FILE (two lines, readable by its owner\n"
    "only) or VELKCOM_MQTT_USER and VELKCOM_MQTT_PASSWORD, never from the command line, and\n"
    "go unencrypted only to a broker on this machine. Who may command is the broker's ACL's\n"
    "to decide. A command that moves carries a message expiry and is refused when late; a\n"
    "jog needs a keep-alive every 100 ms and stops 300 ms without one, at once when its\n"
    "sender's will comes; stops are always taken. A broker lost for more than 300 ms, Ctrl-C,\n"
    "SIGTERM and a hang-up stop what it set moving. The topics and payloads: velkctl(1).";

#if VELKCTL_MQTT

namespace {

// A status round no slower than this while commands share the line, as far as it allows.
constexpr std::chrono::milliseconds kSlowestUpdate{1000};
// Bounds the wait for the broker's acknowledgement at the end, so that a silent broker delays the
// exit by 2 s at most.
constexpr std::chrono::milliseconds kOfflineWait{2000};

// Gives an empty string for an option that was not given, which readable() takes as nothing to
// check.
std::string option(const Invocation& inv, const char* name) {
    return inv.has(name) ? inv.options.at(name) : std::string();
}

// Tested up front so that an unreadable file is reported as a bad argument, before the link is
// brought up, and not as a failed connection later.
void readable(const std::string& path, const char* what) {
    if (!path.empty() && access(path.c_str(), R_OK) != 0)
        throw UsageError(std::string("cannot read the ") + what + " \"" + path + "\"");
}

}  // namespace

int cmd_mqtt(Context& c, const Invocation& inv) {
    if (!inv.args.empty()) throw UsageError(std::string("usage: velkctl ") + kMqttSynopsis);
    if (!inv.has("--broker"))
        throw UsageError("mqtt needs --broker mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    if (!inv.has("--machine")) throw UsageError("mqtt needs --machine NAME");
    std::string error;
    mqtt::ConnectionSettings connection_settings;
    // A reference into the settings, as is `credentials` below: parsing fills connection_settings
    // directly, and nothing has to be copied back.
    mqtt::BrokerAddress& broker = connection_settings.broker;
    if (!mqtt::parse_broker_url(inv.options.at("--broker"), broker, error))
        throw UsageError("bad --broker \"" + inv.options.at("--broker") + "\": " + error);
    std::string machine = inv.options.at("--machine");
    if (!mqtt::valid_machine_name(machine, &error))
        throw UsageError("bad --machine \"" + machine + "\": " + error);
    mqtt::Credentials& credentials = connection_settings.credentials;
    bool from_file = inv.has("--credentials");
    // One source or the other, never a mix: with --credentials the environment is not consulted,
    // even when reading the file fails.
    if (from_file
            ? !mqtt::read_credentials_file(inv.options.at("--credentials"), credentials, error)
            : !mqtt::credentials_from_environment(credentials, error))
        throw UsageError(error);
    connection_settings.ca_file = option(inv, "--ca");
    connection_settings.cert_file = option(inv, "--cert");
    connection_settings.key_file = option(inv, "--key");
    if (!broker.tls && (inv.has("--ca") || inv.has("--cert") || inv.has("--key")))
        throw UsageError("--ca, --cert and --key go with an mqtts:// broker");
    // True when exactly one of the two is given; both or neither pass.
    if (inv.has("--cert") != inv.has("--key")) throw UsageError("--cert and --key go together");
    readable(connection_settings.ca_file, "certificate authority");
    readable(connection_settings.cert_file, "certificate");
    readable(connection_settings.key_file, "key");
    // All three conditions are needed: a plain connection to another machine is still allowed when
    // there are no credentials to expose.
    if (credentials.given() && !broker.tls && !is_loopback(broker.host))
        throw UsageError("the password would go unencrypted to " + broker.host + "; use mqtts://");
    int64_t rate = inv.has("--rate") ? number_arg(inv.options.at("--rate"), "rate", 1, 100) : 10;

    // Without it a second gateway for the machine could not be told from this one.
    const std::string instance = make_token();
    if (instance.empty()) {
        std::fprintf(stderr, "velkctl: no randomness for the gateway's instance id\n");
        return 1;
    }
    // Everything that can be wrong with the arguments has been checked by now, so the drives are
    // not brought up for a command that cannot run.
    std::vector<int> axes = hold_link(c);
    if (axes.empty()) return 1;

    PanelSettings panel_settings;
    panel_settings.axes = axes;
    panel_settings.port = c.link.port();
    panel_settings.up_ms = c.link.up_ms();
    // The rate's lower bound of 1 keeps this from dividing by zero. The default 10 gives 100 ms,
    // 100 gives 10 ms, and 1 gives 1000 ms, which just equals kSlowestUpdate. The division drops
    // the remainder: 30 gives 33 ms.
    panel_settings.fastest_update = std::chrono::milliseconds(1000 / rate);
    panel_settings.slowest_update = kSlowestUpdate;
    panel_settings.name_holder = true;
    Panel panel(panel_settings);

    mqtt::GatewaySettings gateway_settings;
    gateway_settings.machine = machine;
    gateway_settings.instance = instance;
    gateway_settings.port = c.link.port();
    mqtt::MachineTopics topics = mqtt::machine_topics(machine);
    // A client id of its own: a second gateway for the machine is seen, not taken over.
    connection_settings.client_id =
        "velkctl-" + machine + "-" + gateway_settings.instance.substr(0, 8);
    // The broker publishes the will when the connection is lost without a proper disconnect. It
    // carries the same topic and payload as the offline state sent at an orderly end, so
    // subscribers see the same in both cases.
    connection_settings.will_topic = topics.state;
    connection_settings.will_payload = mqtt::offline_state(machine);
    // Its own state, as others publish it now: another gateway's says that one has come for
    // the same machine.
    connection_settings.subscriptions = {topics.commands, mqtt::kSenderNotices, topics.state};
    // The connection's callbacks need the gateway, and the gateway needs the connection, so the
    // callbacks go through this pointer. It must be set before connection.start(), since a
    // callback before that would dereference null.
    mqtt::Gateway* gateway = nullptr;
    mqtt::BrokerConnection connection(
        connection_settings, [&](const mqtt::IncomingMessage& m) { gateway->message(m); },
        [&] { gateway->connected(); });
    mqtt::Gateway running(panel, gateway_settings, connection);
    gateway = &running;
    if (!connection.start(error)) {
        std::fprintf(stderr, "velkctl: %s\n", error.c_str());
        return 1;
    }
    // Names the user but never the password.
    std::printf("velkctl mqtt: machine %s, %zu axes on %s; broker %s://%s:%d%s%s (Ctrl-C ends)\n",
                machine.c_str(), axes.size(), c.link.port().c_str(), broker.tls ? "mqtts" : "mqtt",
                broker.host.c_str(), broker.port, credentials.given() ? " as " : "",
                credentials.user.c_str());
    std::fflush(stdout);

    int status = 0;
    // Each round sleeps 50 ms, so an interrupt or a refusal is noticed within about that time,
    // plus what the rest of the round takes.
    while (!velk::host::interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        trace_limit(kTraceKeptBytes);
        running.tick();
        std::string refusal = connection.refusal();
        // A refusal from the connection itself takes precedence; displacement is reported only
        // when there is none.
        if (refusal.empty() && running.displaced())
            refusal = "another gateway for machine " + machine + " has come on the broker";
        if (!refusal.empty()) {
            std::fprintf(stderr, "velkctl mqtt: %s; ending\n", refusal.c_str());
            status = 1;
            break;
        }
    }
    // The gateway ends first, while the connection is still open, and the offline state goes out
    // after it. It has to be published explicitly because a broker discards the will on an orderly
    // disconnect.
    running.end();
    // The state is the other gateway's now.
    if (connection.connected() && !running.displaced())
        connection.publish_acknowledged(
            {topics.state, mqtt::offline_state(machine), 1, true, false, ""}, kOfflineWait);
    connection.stop();
    std::printf("velkctl mqtt: ended\n");
    // 0 after an interrupt, which is the normal way to end, and 1 after a refusal or displacement.
    return status;
}

#else

// Keeps the same signature, so that the command can be listed and linked in every build; it fails
// with 1, as the arguments are not at fault.
int cmd_mqtt(Context&, const Invocation&) {
    std::fprintf(stderr,
                 "velkctl: this velkctl was built without mqtt (Linux with libmosquitto only, "
                 "for now)\n");
    return 1;
}

#endif

}  // namespace velkctl
