/*
 * Turns broker messages into commands to a panel of axes, and sends back answers, axis statuses
 * and a retained state. message() sorts what comes in; stops, jog keep-alives and release are
 * handed to the panel there and then, while other commands go into a queue per axis, which that
 * axis's own thread works off. Two more threads answer stops and publish statuses. mutex_ guards
 * the queues, flags and departed senders, and is let go before the panel is called or anything is
 * published. tick() must be called regularly to notice a lost broker or a changed state, and end()
 * while the broker is still connected.
 */
#include "mqtt_gateway.h"

#include <cstdio>

#include "json.h"
#include "json_reader.h"
#include "velkcom.h"
#include "velkcom_text.h"

namespace velkctl::mqtt {

namespace {

// Senders whose notice came are remembered this long, so that what they sent before it is
// not carried out after it.
constexpr std::chrono::seconds kGoneKept{60};
// Bounds the map of departed senders. When it is full, a new name is not added until old ones have
// aged out, but a name already in it is renewed.
constexpr size_t kGoneMax = 1024;
// With this many stop answers waiting, the oldest is dropped. That loses an answer and not a stop,
// which has been requested by then.
constexpr size_t kStopAnswersMax = 256;
constexpr std::chrono::milliseconds kStatusWait{100};

std::string version_text() {
    return std::to_string(VELKCOM_VERSION_MAJOR) + "." + std::to_string(VELKCOM_VERSION_MINOR) +
           "." + std::to_string(VELKCOM_VERSION_PATCH);
}

// The panel's reply as an answer: always with "ok" in it.
std::string answer_text(const Reply& reply) {
    // A reply that has "ok" already goes out unchanged. Otherwise the status decides and the field
    // is put in front: 200 with {"axis":1} becomes {"ok":true,"axis":1}, and {} or an empty text
    // becomes {"ok":true}. A longer reply must be a JSON object, since its first character is cut
    // off as the opening brace.
    JsonValue value;
    std::string error;
    if (JsonReader::parse(reply.json, value, error) && value.has("ok")) return reply.json;
    const char* ok = reply.status == 200 ? "{\"ok\":true" : "{\"ok\":false";
    return reply.json.size() > 2 ? ok + ("," + reply.json.substr(1)) : std::string(ok) + "}";
}

std::string refusal_text(const std::string& why) {
    return Json().begin_object().field("ok", false).field("error", why).end_object().text();
}

}  // namespace

Gateway::Gateway(Panel& panel, GatewaySettings settings, BrokerLink& broker)
    : panel_(panel),
      settings_(std::move(settings)),
      topics_(machine_topics(settings_.machine)),
      broker_(broker) {
    // Each axis on the link gets a thread, so that its commands run in order of arrival and do not
    // queue behind those of another axis. The threads start in the body, after the members
    // initialised above that they use.
    for (int axis : panel_.axes())
        queues_[static_cast<size_t>(axis)].thread = std::thread([this, axis] { axis_loop(axis); });
    stop_answer_thread_ = std::thread([this] { stop_answer_loop(); });
    status_thread_ = std::thread([this] { status_loop(); });
}

Gateway::~Gateway() {
    end();
}

// --- state ---

std::string Gateway::online_state() const {
    // tick() compares this text with the last one published, so a field that changes all the time,
    // such as a clock, would be published on every tick.
    int32_t state = get_velk_state();
    int32_t sio = get_sio_error();
    Json j;
    j.begin_object()
        .field("state", "online")
        .field("machine", settings_.machine)
        .field("instance", settings_.instance)
        .field("version", version_text())
        .field("port", settings_.port)
        .begin_array("axes");
    for (int axis : panel_.axes()) j.value(axis);
    j.end_array()
        .field("link_state", static_cast<int>(state))
        .field("link_state_text", velk_link_state_text(state))
        .field("port_error", static_cast<int>(sio))
        .field("port_error_text", velk_sio_error_text(sio))
        .end_object();
    return j.text();
}

// With "offline" as its state this text is passed over by state_seen(), which looks for another
// gateway that is online.
std::string offline_state(const std::string& machine) {
    return Json()
        .begin_object()
        .field("state", "offline")
        .field("machine", machine)
        .end_object()
        .text();
}

// The text is remembered only when the publish succeeded. After a failure it still differs from
// published_state_, so a later tick() tries again.
void Gateway::publish_state() {
    std::string state = online_state();
    if (broker_.publish({topics_.state, state, 1, true, false, ""})) {
        std::lock_guard<std::mutex> lock(mutex_);
        published_state_ = state;
    }
}

void Gateway::connected() {
    publish_state();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes the next status round send every polled axis, changed or not, without waiting for
        // settings_.republish to pass.
        force_statuses_ = true;
    }
    changed_.notify_all();
}

void Gateway::tick() {
    std::string state = online_state();
    bool up = broker_.connected();
    bool stop_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return;
        auto now = Clock::now();
        if (up) {
            broker_lost_at_.reset();
            stopped_for_loss_ = false;
        } else {
            if (!broker_lost_at_) broker_lost_at_ = now;
            // The loss counts from the first tick that saw it. With a jog_window of 500 ms and
            // ticks every 100 ms, a loss first seen at 0 stops the axes on the tick after 500, as
            // exactly 500 is not yet over. stopped_for_loss_ then holds off further stops until
            // the broker is back.
            stop_now = !stopped_for_loss_ && now - *broker_lost_at_ > settings_.jog_window;
            stopped_for_loss_ = stopped_for_loss_ || stop_now;
        }
        // From here an empty text means that there is nothing to publish. Without the broker the
        // change is kept for later, because published_state_ stays as it was.
        if (!up || state == published_state_) state.clear();
    }
    if (stop_now) {
        // Nobody can command or watch the machine now: what it set moving stops.
        Panel::StopRequest stops = panel_.request_stop_of_moving();
        if (!stops.stops.empty())
            std::fprintf(stderr, "velkctl mqtt: the broker is away; %zu moving %s stopped\n",
                         stops.stops.size(), stops.stops.size() == 1 ? "axis" : "axes");
    }
    // The link's state or its port error changed.
    if (!state.empty()) publish_state();
}

// --- messages ---

void Gateway::message(const IncomingMessage& m) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return;
    }
    // The state topic comes first, then senders' notices, then commands. A topic that is none of
    // these is ignored without an answer.
    if (m.topic == topics_.state) return state_seen(m);
    std::string sender = sender_of_notice(m.topic);
    if (!sender.empty()) return sender_notice(m, sender);
    std::string verb = topics_.verb_of(m.topic);
    if (!verb.empty()) command(m, verb);
}

// A differing instance name in an online state means that another gateway serves the same machine.
// Our own state, or text that does not parse, changes nothing. displaced_ is not cleared again
// once set.
void Gateway::state_seen(const IncomingMessage& m) {
    JsonValue state;
    std::string error;
    if (!JsonReader::parse(m.payload, state, error) || !state.has("state") ||
        state["state"].text != "online" || !state.has("instance") ||
        state["instance"].text == settings_.instance)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    displaced_ = true;
}

bool Gateway::displaced() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return displaced_;
}

// The departure is recorded before the panel closes the stream, so that a queued command of this
// sender is already unwanted when its axis thread gets to it.
void Gateway::sender_notice(const IncomingMessage& m, const std::string& sender) {
    std::string payload = m.payload;
    // Command-line clients may add a line end, so "offline\n" counts as "offline".
    while (!payload.empty() &&
           (payload.back() == '\n' || payload.back() == '\r' || payload.back() == ' '))
        payload.pop_back();
    // A retained notice is an old one: the sender may be back.
    if (m.retained || payload != "offline") return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto now = Clock::now();
        for (auto it = gone_.begin(); it != gone_.end();)
            it = now - it->second > kGoneKept ? gone_.erase(it) : std::next(it);
        if (gone_.size() < kGoneMax || gone_.count(sender)) gone_[sender] = m.arrived;
    }
    // Its jogs stop and its axes are free, as when a page closes.
    panel_.close_stream(sender);
}

// The caller holds mutex_. A command that arrived at 10.0 s is dropped by a notice from 10.2 s;
// one from 10.5 s, after the sender came back, is not. Equal times count as gone.
bool Gateway::sender_gone_since(const std::string& sender, Clock::time_point t) const {
    auto it = gone_.find(sender);
    return it != gone_.end() && it->second >= t;
}

// Runs on the thread that delivers messages. The checks go from the answer's address to the
// request, its sender, its expiry and its axis, and the first that fails refuses the command
// before the panel is asked to do anything.
void Gateway::command(const IncomingMessage& m, const std::string& verb_text) {
    Work w;
    w.sender = m.sender;
    w.response_topic = m.response_topic;
    w.has_correlation = m.has_correlation;
    w.correlation = m.correlation;
    w.qos = m.qos > 1 ? 1 : m.qos;
    w.arrived = m.arrived;
    // Noted on arrival; if the count has grown by the command's turn, the connection it came
    // through is gone and still_wanted() says no.
    w.losses = broker_.losses();
    std::string why;
    if (!w.response_topic.empty() && !response_topic_allowed(w.response_topic, &why)) {
        // Answering there could pass for a command or another machine's state.
        std::fprintf(stderr, "velkctl mqtt: a command on %s not carried out: %s\n", m.topic.c_str(),
                     why.c_str());
        // No refusal is sent, as it would go to the very topic that is not allowed.
        return;
    }
    Verb verb;
    if (!verb_from_name(verb_text, verb))
        return refuse(w, "no command \"" + verb_text + "\" (" + verb_names() + ")");
    w.request.verb = verb;
    if (m.retained) return refuse(w, "a retained command is never carried out");
    if (!parse_request(verb, m.payload, w.request, why)) return refuse(w, why);
    const Request& r = w.request;
    if (needs_sender(verb) && !valid_sender_name(w.sender))
        return refuse(w, std::string(verb_name(verb)) +
                             " needs its sender's name in the user property \"sender\" (1 to "
                             "64 letters, digits, '-', '_' or '.')");
    if (changes_the_machine(verb)) {
        if (!m.has_expiry)
            return refuse(w, std::string(verb_name(verb)) +
                                 " needs a message expiry, so that it cannot be carried out late");
        if (m.expiry_s == 0) return refuse(w, "its message expiry has run out; not carried out");
        // Counted from arrival on the steady clock: with 5 s left, a command that arrived at 100 s
        // is dropped from 105 s on. The broker has already taken off the time the message spent
        // with it.
        w.expires = m.arrived + std::chrono::seconds(m.expiry_s);
        w.expiry_s = m.expiry_s;
    }
    if (r.axis >= 0 && !panel_.on_link(r.axis))
        return refuse(w, "axis " + std::to_string(r.axis) + " is not on the link");

    // What never waits: stops, keep-alives, release.
    if (verb == Verb::stop || verb == Verb::stop_all) {
        // The stop is requested before anything else is done, and -1 stands for all axes. Its
        // answer is left to stop_answer_loop(), so that this thread is free for the next message.
        Panel::StopRequest stop = panel_.request_stop(verb == Verb::stop ? r.axis : -1);
        if (w.response_topic.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_answers_.size() >= kStopAnswersMax) stop_answers_.pop_front();
            stop_answers_.push_back({w, stop});
        }
        changed_.notify_all();
        return;
    }
    // A keep-alive is handed over at once, so there is no wait in which it could go stale and its
    // check simply says yes. One with the value 0 goes through the queue like an ordinary jog.
    if (verb == Verb::jog && r.keepalive && r.value != 0)
        return answer(w, panel_.jog(w.sender, r.axis, r.value, true, [] { return true; }));
    if (verb == Verb::release) return answer(w, panel_.release(w.sender));

    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // r.axis is an index here, so a verb without an axis has to return before this point.
        AxisQueue& q = queues_[static_cast<size_t>(r.axis)];
        // The count is taken before the push and leaves out the command being carried out. With a
        // limit of 8, the eighth waiting command is accepted and the ninth refused.
        waiting = q.waiting.size();
        if (waiting < settings_.queue_per_axis) q.waiting.push_back(w);
    }
    if (waiting >= settings_.queue_per_axis)
        return refuse(w, std::to_string(waiting) + " commands wait for axis " +
                             std::to_string(r.axis) + " already; not carried out");
    changed_.notify_all();
}

// --- carrying out ---

bool Gateway::still_wanted(const Work& w) const {
    // The panel may call this while a command waits for its turn, so carry_out() must run without
    // mutex_ held, or the thread would lock it twice.
    std::lock_guard<std::mutex> lock(mutex_);
    return !ending_ && broker_.losses() == w.losses && (!w.expires || Clock::now() < *w.expires) &&
           !sender_gone_since(w.sender, w.arrived);
}

// Tests the conditions of still_wanted() one by one, so a condition added there needs its reason
// here. The first that holds gives the text; an empty text means that none does and the panel's
// own reply stands.
std::string Gateway::why_dropped(const Work& w) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ending_) return "velkctl mqtt is ending; not carried out";
    if (broker_.losses() != w.losses)
        return "the gateway lost the broker before its turn on the line; not carried out";
    if (w.expires && Clock::now() >= *w.expires)
        return "its message expiry (" + std::to_string(w.expiry_s) +
               " s) ran out before its turn on the line; not carried out";
    if (sender_gone_since(w.sender, w.arrived))
        return "its sender was gone before its turn on the line; not carried out";
    return "";
}

Reply Gateway::carry_out(const Work& w) {
    const Request& r = w.request;
    // The check refers to w and does not copy it, so w has to live until the panel's call returns.
    ClientHere here = [this, &w] { return still_wanted(w); };
    switch (r.verb) {
        case Verb::servo:
            return panel_.servo(w.sender, r.axis, r.on, here);
        case Verb::reset:
            return panel_.reset(w.sender, r.axis, here);
        case Verb::home:
            return panel_.home(w.sender, r.axis, r.mode, here);
        case Verb::move:
            return panel_.move(w.sender, r.axis, r.value, r.relative, here);
        case Verb::jog:
            return panel_.jog(w.sender, r.axis, r.value, false, here);
        case Verb::param_read:
        case Verb::point_read:
            return panel_.read_table(r.axis, r.point, r.addresses, here);
        case Verb::param_write:
        case Verb::point_write:
            return panel_.write_table(w.sender, r.axis, r.point, r.entries, here);
        default:
            return {400, refusal_text("not a command of an axis")};
    }
}

void Gateway::axis_loop(int axis) {
    AxisQueue& q = queues_[static_cast<size_t>(axis)];
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return ending_ || !q.waiting.empty(); });
        // Commands still in the queue are left there for end() to answer.
        if (ending_) break;
        Work w = std::move(q.waiting.front());
        q.waiting.pop_front();
        lock.unlock();
        Reply reply = carry_out(w);
        // The panel's refusals of a request that never reached the line (499, 503) get the
        // gateway's own reason where one applies.
        std::string why = reply.status == 499 || reply.status == 503 ? why_dropped(w) : "";
        if (why.empty())
            answer(w, reply);
        else
            refuse(w, why);
        lock.lock();
    }
}

void Gateway::stop_answer_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return ending_ || !stop_answers_.empty(); });
        if (ending_) break;
        StopAnswer a = std::move(stop_answers_.front());
        stop_answers_.pop_front();
        lock.unlock();
        answer(a.work, panel_.stop_answer(a.stop));
        lock.lock();
    }
}

void Gateway::answer(const Work& w, const Reply& reply) {
    // A sender that gave no response topic wants no answer. The result of the publish is not
    // looked at: an answer that cannot go out is not tried again.
    if (w.response_topic.empty()) return;
    broker_.publish(
        {w.response_topic, answer_text(reply), w.qos, false, w.has_correlation, w.correlation});
}

void Gateway::refuse(const Work& w, const std::string& why) {
    // The text holds "ok" already, so answer_text() passes it on as it is and the 409 does not
    // reach the sender.
    answer(w, {409, refusal_text(why)});
}

// --- statuses ---

void Gateway::status_loop() {
    struct Published {
        std::string text;
        Clock::time_point at{};
    };
    // Used by this thread alone and so without a lock. The axis number is the index and must lie
    // between 0 and 15.
    std::array<Published, 16> published{};
    uint64_t seen = 0;
    for (;;) {
        bool force = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ending_) return;
            // Taken and cleared in one step under the lock; a connection made during the wait
            // below sets it anew for the next round.
            force = force_statuses_;
            force_statuses_ = false;
        }
        std::string unused;
        seen = panel_.next_update(seen, kStatusWait, unused);
        auto now = Clock::now();
        for (const AxisStatus& s : panel_.polled()) {
            Json j;
            status_json(j, s);
            Published& p = published[static_cast<size_t>(s.axis)];
            // An unchanged status is sent again once settings_.republish has passed. The first one
            // goes out at once, since it differs from the empty text.
            if (!force && j.text() == p.text && now - p.at < settings_.republish) continue;
            if (broker_.publish({topics_.axis_status(s.axis), j.text(), 0, false, false, ""})) {
                // Noted after a successful publish only, so that a changed status that could not
                // be sent still counts as changed in the next round.
                p.text = j.text();
                p.at = now;
            }
        }
    }
}

// The first call does the work and later ones return, so the destructor may follow an explicit
// end().
void Gateway::end() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return;
        ending_ = true;
    }
    changed_.notify_all();
    // Comes after ending_ is set, when still_wanted() already says no, so that a queued command
    // does not start a new movement behind this stop.
    panel_.request_stop_of_moving();
    // mutex_ is not held here, because the threads need it to see ending_ and leave.
    for (AxisQueue& q : queues_)
        if (q.thread.joinable()) q.thread.join();
    if (stop_answer_thread_.joinable()) stop_answer_thread_.join();
    if (status_thread_.joinable()) status_thread_.join();
    // What still waited is answered: it will not be carried out.
    std::vector<Work> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (AxisQueue& q : queues_)
            for (Work& w : q.waiting) left.push_back(std::move(w));
    }
    // Sent after the joins, when no axis thread can take these commands any more, and outside the
    // lock. The broker must still be connected for the answers to go out.
    for (const Work& w : left) refuse(w, "velkctl mqtt is ending; not carried out");
}

}  // namespace velkctl::mqtt
