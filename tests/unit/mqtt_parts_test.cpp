// velkctl mqtt's pure pieces: the commands it reads from a payload, its topics and where it
// answers, the broker's URL and the credentials file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "mqtt_options.h"
#include "mqtt_request.h"
#include "mqtt_topics.h"
#include "support/test_env.h"

namespace velk::test {
namespace {

using testing::HasSubstr;
using namespace velkctl::mqtt;

// The verb goes through verb_from_name and the payload through parse_request; error need only
// occur somewhere in the reason, so a message may be reworded around the quoted part.
struct RequestCase {
    const char* verb;
    const char* payload;
    const char* error;  // nullptr: accepted; else part of the reason
};

// Several rows sit on a limit: 4294967295 is taken and 4294967296 refused, axis 15 is taken and 16
// refused, address 2147482624 is one past the highest allowed. An empty payload is refused for
// move, which needs fields, but accepted for stop-all; release accepts a blank one.
const RequestCase kRequestCases[] = {
    {"move", R"({"axis":3,"position":-1})", nullptr},
    {"move", R"({"axis":3,"delta":4294967295})", nullptr},
    {"move", R"({"axis":3,"position":4294967296})", "whole number"},
    {"move", R"({"axis":3})", "either \"position\" or \"delta\""},
    {"move", R"({"axis":3,"position":1,"delta":1})", "either"},
    {"move", R"({"axis":16,"position":1})", "\"axis\" is a whole number from 0 to 15"},
    {"move", R"({"axis":"3","position":1})", "\"axis\" is a whole number"},
    {"move", R"({"position":1})", "\"axis\" is missing"},
    {"move", R"({"axis":3,"position":1,"speed":2})", "move takes no \"speed\""},
    {"move", R"([3,1])", "a JSON object"},
    {"move", R"({"axis":3,"position":1)", "no JSON"},
    {"move", "", "no JSON"},
    {"servo", R"({"axis":0,"on":true})", nullptr},
    {"servo", R"({"axis":0,"on":1})", "true or false"},
    {"home", R"({"axis":0})", nullptr},
    {"home", R"({"axis":0,"mode":256})", "from 0 to 255"},
    {"jog", R"({"axis":0,"speed":-500,"keepalive":true})", nullptr},
    {"jog", R"({"axis":0})", "\"speed\" is missing"},
    {"stop", R"({"axis":15})", nullptr},
    {"stop-all", "", nullptr},
    {"stop-all", "{}", nullptr},
    {"stop-all", R"({"axis":1})", "stop-all takes no \"axis\""},
    {"release", " \n", nullptr},
    {"param-read", R"({"axis":1})", nullptr},
    {"param-read", R"({"axis":1,"addr":[5,5]})", "address 5 given twice"},
    {"param-read", R"({"axis":1,"addr":[]})", "1 to 32 addresses"},
    {"point-read", R"({"axis":1,"point":7,"addr":[0,1]})", nullptr},
    {"point-read", R"({"axis":1,"addr":[0]})", "\"point\" is missing"},
    {"point-read", R"({"axis":1,"point":7,"addr":[2147482624]})", "from 0 to 2147482623"},
    {"param-write", R"({"axis":1,"entries":[{"address":3,"value":-9}]})", nullptr},
    {"param-write", R"({"axis":1,"entries":[{"address":3}]})", "{\"address\":A,\"value\":V}"},
    {"param-write", R"({"axis":1,"entries":[]})", "1 to 32"},
    {"point-write", R"({"axis":1,"point":2,"entries":[{"address":0,"value":1}]})", nullptr},
};

TEST(MqttRequest, EachVerbTakesItsFieldsAndSaysWhatIsWrong) {
    for (const RequestCase& c : kRequestCases) {
        Verb verb;
        // The name is turned into a Verb and back, so both directions must agree. ASSERT is used
        // because verb has no value after a failed lookup and must not be read.
        ASSERT_TRUE(verb_from_name(c.verb, verb)) << c.verb;
        EXPECT_STREQ(verb_name(verb), c.verb);
        // A fresh Request and error for each row keep the outcome of one payload from hiding what
        // the next one sets.
        Request r;
        std::string error;
        bool ok = parse_request(verb, c.payload, r, error);
        if (c.error) {
            EXPECT_FALSE(ok) << c.verb << " " << c.payload;
            EXPECT_THAT(error, HasSubstr(c.error)) << c.verb << " " << c.payload;
        } else {
            EXPECT_TRUE(ok) << c.verb << " " << c.payload << ": " << error;
        }
    }
}

// One Request serves all the parses here in turn, so the fields checked after each parse must come
// from that parse and not be left over from the one before.
TEST(MqttRequest, ValuesComeThroughAsTheDrivesTakeThem) {
    Request r;
    std::string error;
    ASSERT_TRUE(parse_request(Verb::move, R"({"axis":2,"delta":4294967295})", r, error));
    EXPECT_EQ(r.axis, 2);
    EXPECT_TRUE(r.relative);
    // 4294967295 is 0xFFFFFFFF; its 32 bits read as a signed number are -1, so a delta may be sent
    // in unsigned form and still mean one step back.
    EXPECT_EQ(r.value, -1);
    ASSERT_TRUE(parse_request(Verb::param_read, R"({"axis":0})", r, error));
    // Without "addr" a param-read asks for 32 addresses, the last being 31. ASSERT stops the test
    // before back() could run on an empty vector.
    ASSERT_EQ(r.addresses.size(), 32u);
    EXPECT_EQ(r.addresses.back(), 31);
    // A parameter read belongs to no point, and -1 says so; a real point such as the 9 below
    // replaces it.
    EXPECT_EQ(r.point, -1);
    ASSERT_TRUE(parse_request(Verb::point_write,
                              R"({"axis":0,"point":9,"entries":[{"address":4,"value":-2}]})", r,
                              error));
    EXPECT_EQ(r.point, 9);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].first, 4);
    EXPECT_EQ(r.entries[0].second, -2);
    // One byte over the limit. Blanks alone would be refused for stop anyway, since it needs an
    // axis, so the next check on the reason proves that the size was what counted.
    EXPECT_FALSE(parse_request(Verb::stop, std::string(kMaxPayload + 1, ' '), r, error));
    EXPECT_THAT(error, HasSubstr("larger than"));
}

// Three groups are pinned: seven verbs that change the machine and need a sender, four that do
// neither, and release, which needs a sender. A new verb must be added to one of these lists by
// hand.
TEST(MqttRequest, OnlyStopsAndReadsGoWithoutAnExpiry) {
    for (Verb v : {Verb::servo, Verb::reset, Verb::home, Verb::move, Verb::jog, Verb::param_write,
                   Verb::point_write}) {
        EXPECT_TRUE(changes_the_machine(v)) << verb_name(v);
        EXPECT_TRUE(needs_sender(v)) << verb_name(v);
    }
    // The two answers are joined with || under EXPECT_FALSE, so both must be false for these
    // verbs.
    for (Verb v : {Verb::stop, Verb::stop_all, Verb::param_read, Verb::point_read})
        EXPECT_FALSE(changes_the_machine(v) || needs_sender(v)) << verb_name(v);
    EXPECT_TRUE(needs_sender(Verb::release));
    Verb v;
    // On the wire the name is written with a hyphen; the spelling of the enumerator, with an
    // underscore, is not accepted.
    EXPECT_FALSE(verb_from_name("stop_all", v));
    EXPECT_FALSE(verb_from_name("", v));
}

TEST(MqttTopics, AMachineHasItsOwnTopicsAndAnswersGoOnlyWhereNoneIsTakenForOne) {
    MachineTopics t = machine_topics("cell-1");
    EXPECT_EQ(t.state, "velkcom/cell-1/state");
    // The + is MQTT's wildcard for exactly one level, so a single subscription takes in the
    // commands of this machine.
    EXPECT_EQ(t.commands, "velkcom/cell-1/cmd/+");
    EXPECT_EQ(t.axis_status(15), "velkcom/cell-1/axis/15/status");
    EXPECT_EQ(t.verb_of("velkcom/cell-1/cmd/stop-all"), "stop-all");
    // verb_of gives an empty string for another machine's topic and for one with a further level
    // after the verb, so neither can be taken for a command.
    EXPECT_EQ(t.verb_of("velkcom/cell-2/cmd/move"), "");
    EXPECT_EQ(t.verb_of("velkcom/cell-1/cmd/move/x"), "");
    EXPECT_EQ(sender_of_notice("velkcom/sender/opA"), "opA");
    EXPECT_EQ(sender_of_notice("velkcom/sender/a b"), "");
    EXPECT_EQ(sender_of_notice("velkcom/cell-1/state"), "");

    std::string why;
    for (const char* name : {"m7", "Line_3.press-2"}) EXPECT_TRUE(valid_machine_name(name, &why));
    // A slash would add a topic level, + and # are MQTT wildcards, and "sender" and "reply" would
    // clash with velkcom/sender/... and velkcom/reply/... used in this test. The last name holds
    // bytes outside ASCII.
    for (const char* name : {"", "a/b", "a+", "#", "sender", "reply", "caf\xc3\xa9"})
        EXPECT_FALSE(valid_machine_name(name, &why)) << name;
    // The name is made of a permitted letter, so its length of 65 is the reason for the refusal.
    EXPECT_FALSE(valid_machine_name(std::string(65, 'm'), &why));

    // Under velkcom/ an answer may go to the reply branch; topics outside that prefix are free to
    // use.
    for (const char* topic : {"velkcom/reply/opA/1", "plant/answers", "a"})
        EXPECT_TRUE(response_topic_allowed(topic, &why)) << topic;
    // Answers that another gateway would take for a command or a sender's will, or a dashboard
    // for a machine's state.
    for (const char* topic : {"velkcom/m2/cmd/jog", "velkcom/sender/opA", "velkcom/m2/state",
                              "velkcom/reply/+", "a/#", "$SYS/x", "", "a\nb"})
        EXPECT_FALSE(response_topic_allowed(topic, &why)) << topic;
}

// When error is set, tls, host and port are not compared, and the refused rows just fill them with
// false, "" and 0.
struct UrlCase {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* error;
};

TEST(MqttOptions, TheBrokersUrlNamesHostAndPortAndNeverASecret) {
    const UrlCase cases[] = {
        {"mqtt://broker.plant", false, "broker.plant", 1883, nullptr},
        {"mqtts://10.0.0.5:9883", true, "10.0.0.5", 9883, nullptr},
        {"mqtts://[::1]", true, "::1", 8883, nullptr},
        {"mqtts://[fe80::1]:8884/", true, "fe80::1", 8884, nullptr},
        {"tcp://broker", false, "", 0, "mqtt://HOST"},
        {"mqtt://user:pw@broker", false, "", 0, "process list"},
        {"mqtt://broker:0", false, "", 0, "bad port"},
        {"mqtt://broker:70000", false, "", 0, "bad port"},
        {"mqtt://broker:0x50", false, "", 0, "bad port"},
        {"mqtt://broker:", false, "", 0, "no port"},
        {"mqtt://", false, "", 0, "no host"},
        {"mqtt://broker/topic", false, "", 0, "no path"},
        {"mqtt://[::1", false, "", 0, "ends with ']'"},
    };
    for (const UrlCase& c : cases) {
        BrokerAddress a;
        std::string error;
        bool ok = parse_broker_url(c.url, a, error);
        if (c.error) {
            EXPECT_FALSE(ok) << c.url;
            EXPECT_THAT(error, HasSubstr(c.error)) << c.url;
            continue;
        }
        ASSERT_TRUE(ok) << c.url << ": " << error;
        EXPECT_EQ(a.tls, c.tls) << c.url;
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
    }
}

TEST(MqttOptions, TheCredentialsFileIsTheOwnersAloneAndHoldsTwoLines) {
    TempDir dir;
    // The accepted rows show that the last line break may be missing, a carriage return is dropped
    // and an absent second line means an empty password. Modes 0640 and 0604 differ from 0600 by
    // one read bit, for the group and for others.
    struct FileCase {
        const char* text;
        mode_t mode;
        const char* user;  // nullptr: refused
        const char* password;
        const char* error;
    } cases[] = {
        {"gateway\ns3cret\n", 0600, "gateway", "s3cret", nullptr},
        {"gateway\r\ns3cret", 0400, "gateway", "s3cret", nullptr},
        {"gateway\n", 0600, "gateway", "", nullptr},
        {"gateway\ns3cret\n", 0640, nullptr, nullptr, "chmod 600"},
        {"gateway\ns3cret\n", 0604, nullptr, nullptr, "chmod 600"},
        {"\ns3cret\n", 0600, nullptr, nullptr, "the user) is empty"},
        {"gateway\ns3cret\nmore\n", 0600, nullptr, nullptr, "more than two lines"},
        {"gate\tway\ns3cret\n", 0600, nullptr, nullptr, "control character"},
    };
    int n = 0;
    for (const FileCase& c : cases) {
        // Numbering the files c0, c1 and so on gives each row its own, so a row never has to write
        // over one that an earlier row made read-only with 0400.
        std::string path = dir.write_file("c" + std::to_string(n++), c.text);
        // chmod sets exactly these bits whatever the process's umask is, and it has to come before
        // the read, which judges them.
        chmod(path.c_str(), c.mode);
        Credentials credentials;
        std::string error;
        bool ok = read_credentials_file(path, credentials, error);
        if (!c.user) {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
            // A refusal never shows the password.
            EXPECT_THAT(error, testing::Not(HasSubstr("s3cret")));
            continue;
        }
        ASSERT_TRUE(ok) << c.text << ": " << error;
        EXPECT_EQ(credentials.user, c.user);
        EXPECT_EQ(credentials.password, c.password);
    }
    Credentials none;
    std::string error;
    EXPECT_FALSE(read_credentials_file(dir.path() + "/missing", none, error));
    // A directory exists and can be opened, so it needs its own refusal; the reason checked next
    // is the one left by this second call.
    EXPECT_FALSE(read_credentials_file(dir.path(), none, error));
    EXPECT_THAT(error, HasSubstr("not a regular file"));
}

}  // namespace
}  // namespace velk::test
