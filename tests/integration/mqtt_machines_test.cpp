// Sixteen gateways, each on a simulated bus of its own, on one broker; one client sees every
// machine and moves one axis of one of them, and nothing else moves. Then the broker goes away
// and comes back: what moved stops while it is away, a command that was waiting is not carried
// out after it, and every gateway comes back and says so. A gateway killed is left offline by
// its will.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/mqtt_fixture.h"
#include "support/test_env.h"

namespace velk::test {
namespace {

using std::chrono::milliseconds;

constexpr int kMachines = 16;

std::string machine(int n) {
    return "m" + std::to_string(n);
}

// Every machine's state says online, and a status of each of its axes has come since.
bool all_online_with_statuses(TestClient& board) {
    for (int m = 0; m < kMachines; ++m) {
        if (!wait_online(board, machine(m))) return false;
        for (int axis = 0; axis < 4; ++axis)
            if (!board.wait_for(
                    "velkcom/" + machine(m) + "/axis/" + std::to_string(axis) + "/status",
                    [](const JsonValue& s) { return s["answer"].text == "clean"; }))
                return false;
    }
    return true;
}

TEST(MqttMachines, SixteenGatewaysOnOneBrokerThroughItsRestartAndAKill) {
    use_private_namespace();
    TestBroker broker;
    ASSERT_TRUE(broker.running());
    TestClient board(broker, dashboard_login(broker));
    ASSERT_TRUE(board.subscribe("velkcom/#"));
    std::vector<std::unique_ptr<Drives>> drives;
    std::vector<std::unique_ptr<GatewayProcess>> gateways;
    for (int m = 0; m < kMachines; ++m) {
        drives.push_back(std::make_unique<Drives>());
        gateways.push_back(
            std::make_unique<GatewayProcess>(broker, machine(m), drives.back()->bus.path(),
                                             std::vector<std::string>{"--rate", "2"}));
    }
    ASSERT_TRUE(all_online_with_statuses(board));

    // One client moves axis 3 of machine 7, and only that axis moves.
    TestClient op(broker, operator_login(broker, "opA"));
    ASSERT_TRUE(op.subscribe(op.reply_topic()));
    Drives& seven = *drives[7];
    JsonValue moved = op.command(machine(7), "move", R"({"axis":3,"position":1500})");
    EXPECT_TRUE(accepted(moved)) << text_of(moved);
    EXPECT_TRUE(
        eventually([&] { return seven.bus.drive(3).position == 1500 && seven.standing(3); }));
    for (int m = 0; m < kMachines; ++m)
        for (int axis = 0; axis < 4; ++axis) {
            if (m == 7 && axis == 3) continue;
            EXPECT_EQ(drives[m]->motion_commands(axis), 0) << machine(m) << " axis " << axis;
            EXPECT_EQ(drives[m]->bus.drive(axis).position, 0) << machine(m) << " axis " << axis;
        }
    EXPECT_EQ(seven.motion_commands(3), 1);

    // Machine 7 moves axis 0 far and jogs axis 1; a move of axis 3 waits behind two seconds of
    // table read on a slow drive 2. Then the broker goes.
    ASSERT_TRUE(accepted(op.command(machine(7), "move", R"({"axis":0,"position":900000})")));
    JsonValue jog = op.command(machine(7), "jog", R"({"axis":1,"speed":3000})");
    ASSERT_TRUE(accepted(jog)) << text_of(jog);
    {
        KeepAlives alive(op, machine(7), 1, 3000, "opA");
        seven.bus.set_answer_delay(2, 120);
        TestClient::Publish read;
        read.topic = "velkcom/m7/cmd/param-read";
        read.payload = R"({"axis":2,"addr":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})";
        ASSERT_EQ(op.publish(read), 0);
        TestClient::Publish waiting;
        waiting.topic = "velkcom/m7/cmd/move";
        waiting.payload = R"({"axis":3,"position":2500})";
        waiting.expiry_s = 60;
        waiting.sender = "opA";
        ASSERT_EQ(op.publish(waiting), 0);
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_FALSE(seven.standing(0));
        EXPECT_FALSE(seven.standing(1));
        ASSERT_TRUE(broker.stop());
        // Nobody can watch or stop the machine now: the gateway stops what moves.
        EXPECT_TRUE(eventually([&] { return seven.standing(0) && seven.standing(1); }, 5000));
    }
    seven.bus.set_answer_delay(2, 0);
    board.forget();
    ASSERT_TRUE(broker.start());
    // Every gateway is back and says so; the move that waited was not carried out.
    EXPECT_TRUE(all_online_with_statuses(board));
    EXPECT_EQ(seven.motion_commands(3), 1) << "a command from before the broker's loss ran";
    EXPECT_EQ(seven.bus.drive(3).position, 1500);
    JsonValue again = op.command(machine(7), "move", R"({"axis":3,"position":0})");
    EXPECT_TRUE(accepted(again)) << text_of(again);

    // A gateway killed outright: its will leaves the machine offline.
    ASSERT_EQ(gateways[12]->end(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(board.wait_for("velkcom/m12/state",
                               [](const JsonValue& v) { return v["state"].text == "offline"; }));
    for (int m = 0; m < kMachines; ++m) {
        if (m == 12) continue;
        EXPECT_EQ(gateways[m]->end(SIGINT), 0) << machine(m);
    }
}

}  // namespace
}  // namespace velk::test
