// velkctl mqtt with one gateway on a simulated bus of the test's own, behind a broker with
// TLS, passwords and an ACL: what it publishes, the commands it carries out and those it
// refuses, jogs whose sender goes away, STOP ALL, and its end. Every verdict on motion or drive
// memory is the simulated drives' own state.
#include <gtest/gtest.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/mqtt_fixture.h"
#include "integration/program_run.h"
#include "support/test_env.h"

namespace velk::test {
namespace {

using std::chrono::milliseconds;

const char kMachine[] = "cell1";

// A broker, four drives and a dashboard that reads velkcom/#; the gateway comes when a test
// starts it.
class MqttGateway : public testing::Test {
protected:
    MqttGateway() : board(broker, dashboard_login(broker)) {}
    void SetUp() override {
        ASSERT_TRUE(broker.running());
        ASSERT_TRUE(board.subscribe("velkcom/#"));
    }
    // Starts the gateway and waits until its machine is online.
    bool start_gateway() {
        gateway = std::make_unique<GatewayProcess>(broker, kMachine, drives.bus.path());
        return wait_online(board, kMachine);
    }

    const std::string name_space = use_private_namespace();
    TestBroker broker;
    Drives drives;
    TestClient board;
    std::unique_ptr<GatewayProcess> gateway;
};

TEST_F(MqttGateway, PublishesTheMachineAndCarriesOutWhatItIsAsked) {
    drives.bus.set_memory_word(2, 5, 1234);
    drives.bus.set_memory_word(2, 6, -77);
    TestClient op(broker, operator_login(broker, "opA"));
    ASSERT_EQ(op.connack(), 0);
    ASSERT_TRUE(op.subscribe("velkcom/reply/opA/#"));
    // A retained command, left on the broker before the gateway came: never carried out.
    TestClient::Publish stale;
    stale.topic = std::string("velkcom/") + kMachine + "/cmd/move";
    stale.payload = R"({"axis":0,"position":3000})";
    stale.retain = true;
    stale.expiry_s = 600;
    stale.sender = "opA";
    ASSERT_EQ(op.publish(stale), 0);
    ASSERT_TRUE(start_gateway());
    JsonValue state;
    std::string error;
    ASSERT_TRUE(JsonReader::parse(board.payloads("velkcom/cell1/state").back(), state, error));
    EXPECT_EQ(state["link_state_text"].text, "ready");
    EXPECT_EQ(state["axes"].items.size(), 4u);
    EXPECT_EQ(state["machine"].text, kMachine);
    EXPECT_TRUE(state.has("version"));
    for (int axis = 0; axis < 4; ++axis)
        EXPECT_TRUE(board.wait_for("velkcom/cell1/axis/" + std::to_string(axis) + "/status",
                                   [axis](const JsonValue& s) {
                                       return s["axis"].number == axis &&
                                              s["answer"].text == "clean" && s.has("status_word") &&
                                              s.has("position");
                                   }))
            << axis;

    // A move arrives; the other drives stay where they are.
    JsonValue moved = op.command(kMachine, "move", R"({"axis":1,"position":2000})");
    EXPECT_TRUE(accepted(moved)) << text_of(moved);
    EXPECT_TRUE(
        eventually([&] { return drives.bus.drive(1).position == 2000 && drives.standing(1); }));
    EXPECT_TRUE(board.wait_for("velkcom/cell1/axis/1/status", [](const JsonValue& s) {
        return s["position"].number == 2000 && !s["run"].boolean;
    }));

    // A table read gives the drive's words; a write changes the one word it names.
    JsonValue read = op.command(kMachine, "param-read", R"({"axis":2,"addr":[5,6]})", -1);
    ASSERT_TRUE(read.has("entries")) << text_of(read);
    EXPECT_TRUE(read["ok"].boolean);
    EXPECT_EQ(read["entries"][0]["value"].number, 1234);
    EXPECT_EQ(read["entries"][1]["value"].number, -77);
    int32_t before_8 = drives.bus.memory_word(2, 8);
    JsonValue written =
        op.command(kMachine, "param-write", R"({"axis":2,"entries":[{"address":7,"value":-5}]})");
    EXPECT_TRUE(accepted(written)) << text_of(written);
    EXPECT_EQ(drives.bus.memory_word(2, 7), -5);
    EXPECT_EQ(drives.bus.memory_word(2, 6), -77);
    EXPECT_EQ(drives.bus.memory_word(2, 8), before_8);

    // What is refused, and why, with nothing sent to a drive.
    struct Refusal {
        const char* verb;
        const char* payload;
        int expiry_s;
        const char* sender;
        const char* words;
    } refusals[] = {
        {"move", R"({"axis":0,"position":100})", -1, "opA", "message expiry"},
        {"move", R"({"axis":0,"position":100})", 5, "no sender!", "sender"},
        {"move", R"({"axis":0,"postion":100})", 5, "opA", "no \"postion\""},
        {"move", R"({"axis":0,"position":1.5})", 5, "opA", "whole number"},
        {"move", "move 0 100", 5, "opA", "no JSON"},
        {"move", R"({"axis":9,"position":100})", 5, "opA", "not on the link"},
        {"jog", R"({"axis":0,"speed":500,"keepalive":true})", 5, "opA", "has ended"},
        {"spin", R"({"axis":0})", 5, "opA", "no command \"spin\""},
    };
    for (const Refusal& r : refusals) {
        JsonValue answer = op.command(kMachine, r.verb, r.payload, r.expiry_s, r.sender);
        EXPECT_TRUE(refused_with(answer, r.words))
            << r.verb << " " << r.payload << ": " << text_of(answer);
    }
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(drives.motion_commands(0), 0) << "the retained or a refused command moved axis 0";
    EXPECT_EQ(drives.bus.drive(0).position, 0);
    EXPECT_EQ(gateway->end(SIGINT), 0);
}

TEST_F(MqttGateway, OnlyTheBrokerDecidesWhoMayCommand) {
    ASSERT_TRUE(start_gateway());

    // The dashboard reads everything and commands nothing: the broker refuses its publish.
    TestClient::Publish move;
    move.topic = "velkcom/cell1/cmd/move";
    move.payload = R"({"axis":0,"position":500})";
    move.expiry_s = 5;
    move.sender = "board";
    EXPECT_EQ(board.publish(move), MQTT_RC_NOT_AUTHORIZED);
    // A wrong password, and no client certificate, get no connection at all.
    TestClient guess(broker, {"guess", "operator", "not-the-password", true, ""});
    EXPECT_GT(guess.connack(), 0);
    TestClient no_certificate(broker, {"anon", "operator", broker.password("operator"), false, ""});
    EXPECT_NE(no_certificate.connack(), 0);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(drives.motion_commands(0), 0);

    // A gateway whose password the broker refuses says so and ends; the password is nowhere
    // in what it prints.
    TempDir dir;
    std::string credentials = dir.write_file("gw", "gateway\nwrong-" + broker.password("gateway"));
    chmod(credentials.c_str(), 0600);
    Drives other;
    ProgramRun refused =
        run_program(VELKCTL,
                    {"--port", other.bus.path(), "--axes", "0-3", "mqtt", "--broker", broker.url(),
                     "--machine", "cell2", "--credentials", credentials, "--ca", broker.ca(),
                     "--cert", broker.client_cert(), "--key", broker.client_key()},
                    30000);
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
    EXPECT_EQ((refused.out + refused.err).find(broker.password("gateway")), std::string::npos);
    // Nor may the password come on the command line, or go unencrypted across the network.
    ProgramRun in_url = run_program(
        VELKCTL,
        {"--sim", "1", "mqtt", "--broker", "mqtts://gateway:secret@127.0.0.1", "--machine", "x"},
        10000);
    EXPECT_EQ(in_url.exit_code, 2);
    EXPECT_NE(in_url.err.find("process list"), std::string::npos) << in_url.err;
    ProgramRun plain =
        run_program(VELKCTL,
                    {"--sim", "1", "mqtt", "--broker", "mqtt://192.0.2.1", "--machine", "x",
                     "--credentials", broker.credentials_file("gateway")},
                    10000);
    EXPECT_EQ(plain.exit_code, 2);
    EXPECT_NE(plain.err.find("unencrypted"), std::string::npos) << plain.err;
    EXPECT_EQ(gateway->end(SIGTERM), 0);
}

// A command that waits behind a long table read on a slow drive has outlived its message
// expiry when its turn comes: it is refused, not carried out late.
TEST_F(MqttGateway, ACommandWhoseExpiryRanOutWhileItWaitedIsRefused) {
    ASSERT_TRUE(start_gateway());
    TestClient op(broker, operator_login(broker, "opA"));
    ASSERT_TRUE(op.subscribe("velkcom/#"));
    // Seventeen exchanges at 120 ms each: two seconds of line.
    drives.bus.set_answer_delay(1, 120);
    TestClient::Publish read;
    read.topic = "velkcom/cell1/cmd/param-read";
    read.payload = R"({"axis":1,"addr":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})";
    read.answered = true;
    ASSERT_EQ(op.publish(read), 0);
    JsonValue late = op.command(kMachine, "move", R"({"axis":0,"position":700})", 1);
    EXPECT_TRUE(refused_with(late, "expiry")) << text_of(late);
    EXPECT_EQ(drives.motion_commands(0), 0);
    drives.bus.set_answer_delay(1, 0);
    // One with time enough is carried out.
    JsonValue in_time = op.command(kMachine, "move", R"({"axis":0,"position":700})", 10);
    EXPECT_TRUE(accepted(in_time)) << text_of(in_time);
    EXPECT_TRUE(eventually([&] { return drives.bus.drive(0).position == 700; }));
    EXPECT_EQ(gateway->end(SIGINT), 0);
}

// The jog's keep-alives go on, but its sender's connection ends without a DISCONNECT: the
// broker publishes the sender's will and the gateway stops the jog at once, and a keep-alive
// does not start it again. A jog without keep-alives stops by the dead-man.
TEST_F(MqttGateway, AJogStopsWhenItsSenderIsGoneWithoutACleanClose) {
    ASSERT_TRUE(start_gateway());
    TestClient sender(broker, operator_login(broker, "opA"));
    ASSERT_TRUE(sender.subscribe("velkcom/reply/opA/#"));
    TestClient helper(broker, operator_login(broker, "opB"));
    ASSERT_TRUE(helper.subscribe("velkcom/reply/opB/#"));

    JsonValue jog = sender.command(kMachine, "jog", R"({"axis":2,"speed":2000})");
    ASSERT_TRUE(accepted(jog)) << text_of(jog);
    {
        // Keep-alives in opA's name from another connection, so that only the will can stop it.
        KeepAlives alive(helper, kMachine, 2, 2000, "opA");
        std::this_thread::sleep_for(milliseconds(800));
        EXPECT_FALSE(drives.standing(2)) << "the jog stopped with its keep-alives coming";
        sender.drop();
        EXPECT_TRUE(eventually([&] { return drives.standing(2); }, 3000));
        int32_t at = drives.bus.drive(2).position;
        std::this_thread::sleep_for(milliseconds(600));
        EXPECT_TRUE(drives.standing(2));
        EXPECT_EQ(drives.bus.drive(2).position, at) << "a keep-alive started the jog again";
    }
    // Without keep-alives a jog lasts the dead-man's 300 ms.
    JsonValue lone = helper.command(kMachine, "jog", R"({"axis":3,"speed":-2000})");
    EXPECT_TRUE(lone.has("ok")) << text_of(lone);
    EXPECT_TRUE(eventually([&] { return drives.standing(3); }, 3000));
    EXPECT_EQ(gateway->end(SIGINT), 0);
}

// STOP ALL from anyone, with neither a sender nor an expiry, stops every axis, also those
// another sender holds; a move of a held axis is refused with the holder named.
TEST_F(MqttGateway, StopAllStopsEveryAxisWhoeverHoldsIt) {
    ASSERT_TRUE(start_gateway());
    TestClient a(broker, operator_login(broker, "opA"));
    ASSERT_TRUE(a.subscribe("velkcom/reply/opA/#"));
    TestClient b(broker, operator_login(broker, "opB"));
    ASSERT_TRUE(b.subscribe("velkcom/reply/opB/#"));

    for (int axis = 0; axis < 3; ++axis) {
        JsonValue far = a.command(kMachine, "move",
                                  "{\"axis\":" + std::to_string(axis) + ",\"position\":900000}");
        EXPECT_TRUE(accepted(far)) << text_of(far);
    }
    JsonValue taken = b.command(kMachine, "move", R"({"axis":1,"position":5})");
    EXPECT_TRUE(refused_with(taken, "held by opA")) << text_of(taken);
    EXPECT_TRUE(eventually([&] { return !drives.standing(0) && !drives.standing(2); }, 3000));

    TestClient::Publish stop_all;
    stop_all.topic = "velkcom/cell1/cmd/stop-all";
    stop_all.answered = true;
    std::string correlation;
    ASSERT_EQ(b.publish(stop_all, &correlation), 0);
    EXPECT_TRUE(b.wait_for("velkcom/reply/opB/answers",
                           [](const JsonValue& v) { return v.has("axes") && v["ok"].boolean; }));
    for (int axis = 0; axis < 4; ++axis) EXPECT_TRUE(drives.standing(axis)) << axis;
    int32_t at = drives.bus.drive(0).position;
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(drives.bus.drive(0).position, at);
    EXPECT_EQ(gateway->end(SIGINT), 0);
}

// SIGTERM mid-move: the axis stops and the machine is left offline.
TEST_F(MqttGateway, EndingStopsWhatItSetMovingAndLeavesTheMachineOffline) {
    ASSERT_TRUE(start_gateway());
    TestClient op(broker, operator_login(broker, "opA"));
    ASSERT_TRUE(op.subscribe("velkcom/#"));
    JsonValue far = op.command(kMachine, "move", R"({"axis":2,"position":-900000})");
    ASSERT_TRUE(accepted(far)) << text_of(far);
    EXPECT_TRUE(eventually([&] { return !drives.standing(2); }, 3000));
    EXPECT_EQ(gateway->end(SIGTERM), 0);
    EXPECT_TRUE(drives.standing(2));
    EXPECT_TRUE(op.wait_for("velkcom/cell1/state",
                            [](const JsonValue& v) { return v["state"].text == "offline"; }));
}

// A second gateway started for the same machine name takes the first one's place: the first
// stops what it moved and ends, and the machine stays online with the second; they never take
// turns.
TEST_F(MqttGateway, ASecondGatewayForTheSameMachineEndsTheFirst) {
    ASSERT_TRUE(start_gateway());
    Drives& first_drives = drives;
    Drives second_drives;
    TestClient op(broker, operator_login(broker, "opA"));
    ASSERT_TRUE(op.subscribe("velkcom/#"));
    ASSERT_TRUE(accepted(op.command(kMachine, "move", R"({"axis":0,"position":900000})")));
    op.forget();
    GatewayProcess second(broker, kMachine, second_drives.bus.path());
    EXPECT_EQ(gateway->end(0, 20000), 1);
    EXPECT_TRUE(first_drives.standing(0));
    EXPECT_TRUE(wait_online(op, kMachine));
    std::this_thread::sleep_for(milliseconds(1500));
    std::vector<std::string> states = op.payloads("velkcom/cell1/state");
    ASSERT_FALSE(states.empty());
    JsonValue last;
    std::string error;
    ASSERT_TRUE(JsonReader::parse(states.back(), last, error));
    EXPECT_EQ(last["state"].text, "online");
    EXPECT_EQ(last["port"].text, second_drives.bus.path());
    JsonValue moved = op.command(kMachine, "move", R"({"axis":1,"position":300})");
    EXPECT_TRUE(accepted(moved)) << text_of(moved);
    EXPECT_TRUE(eventually([&] { return second_drives.bus.drive(1).position == 300; }));
    EXPECT_EQ(second.end(SIGINT), 0);
}

}  // namespace
}  // namespace velk::test
