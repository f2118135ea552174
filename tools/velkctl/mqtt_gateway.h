// velkctl mqtt between the broker and the line: the machine's state and its axes' statuses
// published, the commands of velkcom/<machine>/cmd/<verb> carried out through the panel that
// velkctl serve uses (its motion gate, dead-man and holds), and the answers sent to each
// command's response topic with its correlation data.
//
// What keeps motion safe here, beside the gate's own rules:
// - a command that moves or changes a drive carries a message expiry and is not carried out
//   once that has run out; nor after the broker was lost since it arrived, nor once its sender
//   is gone, nor when it arrived as a retained message;
// - stops and stop-all are always taken, at once, whoever sends them;
// - a sender's notice (its will, "offline" on velkcom/sender/<name>) stops its jogs at once
//   and frees its axes;
// - a broker lost for longer than the jog window gets every axis that may move stopped;
// - a second gateway for the same machine takes the first one's place: the first sees the
//   other's state published on its own topic, and ends.
// Commands of one axis are carried out in the order they came, each axis in a thread of its
// own, so that a long table transfer of one axis does not hold up a jog of another.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_message.h"
#include "mqtt_request.h"
#include "mqtt_topics.h"
#include "serve_panel.h"

namespace velkctl::mqtt {

struct GatewaySettings {
    std::string machine;
    std::string instance;  // random, in the state: tells this gateway from another
    std::string port;      // shown in the state
    // A status is published again after this long even when it has not changed.
    std::chrono::milliseconds republish{1000};
    // A jog stops without keep-alives for this long; so does what moves once the broker has
    // been away this long.
    std::chrono::milliseconds jog_window{300};
    // Commands that may wait for their turn, per axis; more are refused.
    size_t queue_per_axis = 16;
};

// The state a machine's gateway leaves behind: its will, and what a clean end publishes.
std::string offline_state(const std::string& machine);

class Gateway {
public:
    Gateway(Panel& panel, GatewaySettings settings, BrokerLink& broker);
    ~Gateway();  // end()
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // From the connection, on its network thread: a new connection (after every loss too)
    // and each message.
    void connected();
    void message(const IncomingMessage& m);
    // From the main loop, every few tens of milliseconds: the link's state, the broker's
    // absence.
    void tick();
    // Stops what moves, refuses what still waits, and ends the threads.
    void end();
    // Another gateway published this machine's state now: it takes this one's place.
    bool displaced() const;

    // The state as published while the gateway runs.
    std::string online_state() const;
    const MachineTopics& topics() const { return topics_; }

private:
    using Clock = std::chrono::steady_clock;
    // A command on its way: the request and what came with it.
    struct Work {
        Request request;
        std::string sender;
        std::string response_topic;
        bool has_correlation = false;
        std::string correlation;
        int qos = 0;
        Clock::time_point arrived;
        std::optional<Clock::time_point> expires;
        uint32_t expiry_s = 0;
        uint64_t losses = 0;  // the broker's losses when it came
    };
    struct AxisQueue {
        std::deque<Work> waiting;
        std::thread thread;
    };
    struct StopAnswer {
        Work work;
        Panel::StopRequest stop;
    };

    void command(const IncomingMessage& m, const std::string& verb_text);
    void state_seen(const IncomingMessage& m);
    void sender_notice(const IncomingMessage& m, const std::string& sender);
    void answer(const Work& w, const Reply& reply);
    void refuse(const Work& w, const std::string& why);
    // Whether the command may still go on the line; asked just before it does.
    bool still_wanted(const Work& w) const;
    // Why a command that did not get onto the line did not; empty when none of the gateway's
    // reasons applies.
    std::string why_dropped(const Work& w) const;
    Reply carry_out(const Work& w);
    void axis_loop(int axis);
    void stop_answer_loop();
    void status_loop();
    void publish_state();
    bool sender_gone_since(const std::string& sender, Clock::time_point t) const;

    Panel& panel_;
    const GatewaySettings settings_;
    const MachineTopics topics_;
    BrokerLink& broker_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool ending_ = false;
    std::array<AxisQueue, 16> queues_{};
    std::deque<StopAnswer> stop_answers_;
    std::map<std::string, Clock::time_point> gone_;  // senders whose notice came, and when
    bool force_statuses_ = false;                    // a new connection: publish them all
    std::optional<Clock::time_point> broker_lost_at_;
    bool stopped_for_loss_ = false;
    bool displaced_ = false;
    std::string published_state_;  // the last state handed to the broker

    std::thread stop_answer_thread_;
    std::thread status_thread_;
};

}  // namespace velkctl::mqtt
