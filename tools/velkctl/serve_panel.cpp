/*
 * Turns requests for a drive axis into jobs on one shared line and gives the results back as JSON
 * replies. A motion command first claims its axis for the page, takes a ticket from the gate,
 * waits for the line through on_line and checks the ticket again just before its frame goes out.
 * Stops go straight to the gate and wait only for its confirmation. Beside the commands, poll_step
 * queries one axis per call and, after a full round, publishes an update that next_update hands to
 * the event streams. Holds, streams, trace and polled values are shared under mutex_, with
 * changed_ waking those who wait.
 */
#include "serve_panel.h"

#include <algorithm>
#include <cstdio>

#include "axis_status.h"
#include "drive_errors.h"
#include "frame_words.h"
#include "json.h"
#include "velkcom.h"
#include "velkcom_text.h"

namespace velkctl {

namespace {

constexpr size_t kTraceEntries = 64;
constexpr size_t kTraceLines = 200;
// While a command came within this time the status stream keeps to its busy share.
constexpr std::chrono::milliseconds kBusyWindow{500};
// A stop's answer waits this long at most for the drives to confirm it; STOP ALL shares it.
constexpr std::chrono::milliseconds kStopReplyWait{800};
constexpr std::chrono::milliseconds kShutdownWait{3000};
// A request for the polled status before the polling has any waits this long for the first.
constexpr std::chrono::milliseconds kFirstPollWait{2000};

Reply error_reply(int status, const std::string& message) {
    return {status, Json().begin_object().field("error", message).end_object().text()};
}

// "framing error, break detected"; "none" for 0.
std::string line_error_words(uint32_t mask) {
    if (mask == 0) return "none";
    std::string words;
    // The loop ends when the single bit is shifted out of the 32 and bit becomes 0, so bit 31 is
    // still looked at. A mask of 0x5 adds a text for 0x1 and one for 0x4; a bit the library has no
    // text for appears by its value, such as "bit 0x4".
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(mask & bit)) continue;
        const char* text = velk_com_error_text(bit);
        char unknown[24];
        std::snprintf(unknown, sizeof unknown, "bit 0x%X", static_cast<unsigned>(bit));
        words += (words.empty() ? "" : ", ") + std::string(text ? text : unknown);
    }
    return words;
}

}  // namespace

// The settings are moved into settings_ first, and the lambda for the gate reads them from there,
// since the parameter is empty-handed by then. This holds only while settings_ is declared before
// gate_ in the class, because members are built in order of declaration.
Panel::Panel(PanelSettings settings)
    : settings_(std::move(settings)),
      gate_(library_line(),
            [this] {
                GateSettings g;
                g.dead_man = settings_.jog_keepalive;
                return g;
            }()),
      line_(gate_, [this] { return poll_step(); }) {
    polled_.resize(settings_.axes.size());
    for (size_t i = 0; i < settings_.axes.size(); ++i) polled_[i].axis = settings_.axes[i];
}

// The gate is shut down first, while line_ still exists; members are destroyed only after this
// body. Setting stopping_ under mutex_ ensures that a waiter between its test and its sleep cannot
// miss the wake-up.
Panel::~Panel() {
    gate_.shutdown(kShutdownWait);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

bool Panel::on_link(int axis) const {
    return std::find(settings_.axes.begin(), settings_.axes.end(), axis) != settings_.axes.end();
}

bool Panel::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// --- reading ---

Reply Panel::status(const std::vector<int>& axes, const ClientHere& here) {
    // The job fills these locals by reference, so on_line must not return while the job could
    // still run. The same holds for the other jobs handed to on_line here.
    std::vector<AxisStatus> answers;
    Reply refusal;
    if (!on_line(
            [&] {
                // Plain queries leave no trace entry and do not count as commands, but they do use
                // the line, so the polling has to be told.
                note_line_use();
                for (int axis : axes) answers.push_back(query(axis));
            },
            here, refusal))
        return refusal;
    Json j;
    j.begin_object().begin_array("axes");
    for (const AxisStatus& s : answers) status_json(j, s);
    j.end_array().end_object();
    return {200, j.text()};
}

// Answers from the last finished round without using the line itself. Noting the time of the read
// makes polling_wanted true for a while, so a first request starts the polling and then waits for
// its result. Axes come out in the order asked for, and one that is not polled is left out.
Reply Panel::polled_status(const std::vector<int>& axes) {
    std::unique_lock<std::mutex> lock(mutex_);
    last_polled_read_ = Clock::now();
    changed_.notify_all();
    changed_.wait_for(lock, kFirstPollWait, [&] { return have_polled_ || stopping_; });
    // Reached when the wait ran out or the panel is stopping before a first round was complete.
    if (!have_polled_) return error_reply(503, "no status polled yet; ask again");
    Json j;
    j.begin_object().begin_array("axes");
    for (int axis : axes)
        for (const AxisStatus& s : polled_)
            if (s.axis == axis) status_json(j, s);
    j.end_array().end_object();
    return {200, j.text()};
}

// Unlike polled_status this does not wait: before the first full round the result is empty. The
// call still counts as a read and keeps the polling going.
std::vector<AxisStatus> Panel::polled() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_polled_read_ = Clock::now();
    changed_.notify_all();
    return have_polled_ ? polled_ : std::vector<AxisStatus>();
}

Reply Panel::axes_reply() const {
    Json j;
    j.begin_object().field("port", settings_.port).field("baud_code", get_current_baud());
    j.begin_array("axes");
    for (int axis : settings_.axes) j.value(axis);
    j.end_array().field("ms", settings_.up_ms).end_object();
    return {200, j.text()};
}

// Takes mutex_ itself, so a caller must not hold it; poll_step gives it up before calling this.
Reply Panel::link() {
    int32_t state = get_velk_state();
    int32_t sio = get_sio_error();
    // Kept unsigned so that bit 31 is reported as 2147483648 and not as a negative number.
    auto line_errors = static_cast<uint32_t>(get_com_errlog());
    std::lock_guard<std::mutex> lock(mutex_);
    Json j;
    j.begin_object()
        .field("state", static_cast<int>(state))
        .field("state_text", velk_link_state_text(state))
        .field("port_error", static_cast<int>(sio))
        .field("port_error_text", velk_sio_error_text(sio))
        .field("line_errors", static_cast<int64_t>(line_errors))
        .field("line_errors_text", line_error_words(line_errors))
        .field("baud_code", static_cast<int>(get_current_baud()));
    // Zero means that no undisturbed round has been measured yet; null is sent then, which also
    // avoids dividing by zero. An exchange of 4 ms gives 250 exchanges per second.
    if (exchange_ms_ > 0)
        j.field("exchange_ms", exchange_ms_).field("exchanges_per_s", 1000.0 / exchange_ms_);
    else
        j.null_field("exchange_ms").null_field("exchanges_per_s");
    j.field("update_interval_ms", update_interval_ms_)
        .field("commands", static_cast<int64_t>(commands_))
        .field("streams", static_cast<int64_t>(streams_.size()))
        .end_object();
    return {200, j.text()};
}

Reply Panel::trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json j;
    j.begin_object().begin_array("commands");
    for (const TraceEntry& e : trace_) {
        j.begin_object()
            .field("time_s", e.time_s)
            .field("command", e.command)
            .field("axis", e.axis)
            .field("ok", e.ok);
        frame_json(j, "sent", e.sent, false);
        frame_json(j, "received", e.received, true);
        j.end_object();
    }
    j.end_array();
    // The library_trace callback runs with mutex_ held, so it must not call back into a Panel
    // method that locks it. Without a callback the reply has no "lines" field at all.
    if (settings_.library_trace) {
        std::vector<std::string> lines = settings_.library_trace();
        // Only the newest lines are sent: of 250 lines the first 50 are skipped.
        size_t from = lines.size() > kTraceLines ? lines.size() - kTraceLines : 0;
        j.begin_array("lines");
        for (size_t i = from; i < lines.size(); ++i)
            j.field(nullptr, lines[i]);  // an array element
        j.end_array();
    }
    j.end_object();
    return {200, j.text()};
}

// A negative point selects the parameter table, otherwise the table of that point is read. The
// block holds addresses in its first 32 places and values in the other 32, with -1 in the unused
// ones. At most 32 addresses may be passed. With three, they fill block[0] to block[2] and their
// values are taken from block[32] to block[34].
Reply Panel::read_table(int axis, int point, const std::vector<int32_t>& addresses,
                        const ClientHere& here) {
    int32_t block[64];
    std::fill(block, block + 64, -1);
    std::copy(addresses.begin(), addresses.end(), block);
    bool ok = false;
    Reply refusal;
    if (!on_line(
            [&] {
                ok = point < 0
                         ? command("read_param", axis, [&] { return read_param(axis, block); })
                         : command("read_point", axis,
                                   [&] { return read_point(axis, point, block); });
            },
            here, refusal))
        return refusal;
    if (!ok) return command_reply(point < 0 ? "read_param" : "read_point", axis, false);
    Json j;
    j.begin_object().field("axis", axis).field("table", point < 0 ? "param" : "point");
    if (point >= 0) j.field("point", point);
    j.begin_array("entries");
    for (size_t i = 0; i < addresses.size(); ++i)
        j.begin_object().field("address", addresses[i]).field("value", block[32 + i]).end_object();
    j.end_array().end_object();
    return {200, j.text()};
}

// --- commands ---

bool Panel::page_streaming(const std::string& page) const {
    // Reads streams_ without locking; the caller holds mutex_.
    return std::find(streams_.begin(), streams_.end(), page) != streams_.end();
}

// Gives the axis to the page or fills in a 409 refusal; call with mutex_ held. A hold counts as
// live while its page has a stream open or has sent a request recently enough. A hold that is no
// longer live is simply taken over. The axis indexes holds_ directly, so it must be within 0 to
// 15.
bool Panel::claim(const std::string& page, int axis, Reply& refusal) {
    Hold& hold = holds_[static_cast<size_t>(axis)];
    auto now = Clock::now();
    bool live = !hold.page.empty() && (page_streaming(hold.page) ||
                                       now - hold.last_request < settings_.hold_without_stream);
    if (live && hold.page != page) {
        refusal = error_reply(
            409, "axis " + std::to_string(axis) +
                     (settings_.name_holder
                          ? " is held by " + hold.page + " until it releases the axis, ends or " +
                                "sends nothing for " +
                                std::to_string(settings_.hold_without_stream.count() / 1000) + " s"
                          : " is held by another page; stop it there, or close it"));
        return false;
    }
    // For the page that already holds the axis this renews the hold, putting off its expiry.
    hold.page = page;
    hold.last_request = now;
    return true;
}

void Panel::note_line_use() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_command_ = Clock::now();
}

// Runs one library call and records it; used inside jobs on the line. A result of 1 alone counts
// as success. The body runs without mutex_, so requests that only read shared state need not wait
// for the drive.
bool Panel::command(const char* name, int axis, const std::function<int32_t()>& body) {
    note_line_use();
    bool ok = body() == 1;
    TraceEntry e{};
    e.time_s = std::chrono::duration<double>(Clock::now() - start_).count();
    e.command = name;
    e.axis = axis;
    e.ok = ok;
    // The last frames on the line: those of this command unless another came between.
    get_trx_buf(e.received, e.sent);
    std::lock_guard<std::mutex> lock(mutex_);
    ++commands_;
    // Noted a second time because the exchange may have taken long: the busy window counts from
    // its end, not from its start.
    last_command_ = Clock::now();
    trace_.push_back(e);
    while (trace_.size() > kTraceEntries) trace_.pop_front();
    return ok;
}

// Answers 200 on success and 502 on failure. The field error_code is present only when the drive
// itself refused, which lets a client tell a refusal from silence on the line.
Reply Panel::command_reply(const char* name, int axis, bool ok) {
    Json j;
    j.begin_object().field("axis", axis).field("command", name).field("ok", ok);
    if (!ok) {
        // A refusal leaves the drive's status, with its error code, in the axis's slot.
        int32_t code = 0;
        if (velk_drive_refused(axis, &code)) {
            const char* meaning = velk_drive_error_meaning(code);
            j.field("error", "the drive refused it with error " + std::to_string(code) +
                                 (meaning ? std::string(": ") + meaning : std::string()));
            j.field("error_code", static_cast<int>(code));
        } else {
            j.field("error", "no answer");
        }
    }
    j.end_object();
    return {ok ? 200 : 502, j.text()};
}

bool Panel::claim_axis(const std::string& page, int axis, Reply& refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    return claim(page, axis, refusal);
}

// Returns true only when the job was carried out. Otherwise refusal is filled in: 499 for a client
// that left, 503 for a line that stayed busy longer than line_patience or for a server that is
// closing.
bool Panel::on_line(const std::function<void()>& job, const ClientHere& here, Reply& refusal) {
    switch (line_.run(job, here, settings_.line_patience)) {
        case LineOwner::Outcome::done:
            return true;
        case LineOwner::Outcome::client_gone:
            // Nobody reads this; it is what the log of a proxy would show.
            refusal = error_reply(499, "the client had gone; not carried out");
            return false;
        case LineOwner::Outcome::too_late:
            refusal = error_reply(503, "the line is busy; not carried out, try again");
            return false;
        case LineOwner::Outcome::closing:
            break;
    }
    refusal = error_reply(503, "velkctl serve is ending");
    return false;
}

// The ticket is taken before the wait for the line, not when the line becomes free. A stop
// requested during that wait can therefore overtake the command.
Reply Panel::gated_command(const std::string& page, int axis, const char* name,
                           const std::function<int32_t()>& body, const ClientHere& here) {
    Reply refusal;
    if (!claim_axis(page, axis, refusal)) return refusal;
    return through_gate(gate_.enter(axis), axis, name, body, here, "not carried out");
}

Reply Panel::through_gate(const MotionGate::Ticket& ticket, int axis, const char* name,
                          const std::function<int32_t()>& body, const ClientHere& here,
                          const char* when_overtaken) {
    Reply refusal;
    bool sent = false;
    bool ok = false;
    if (!on_line(
            [&] {
                // Tested on the line, right before sending, because a stop may have come while the
                // job was queued. The job then ends normally without sending, so on_line reports
                // success and sent tells the two cases apart.
                if (!gate_.clear_to_send(ticket)) return;
                sent = true;
                reset_stwrf(axis);
                ok = command(name, axis, body);
                gate_.leave(ticket, ok);
            },
            here, refusal))
        return refusal;
    if (!sent)
        return error_reply(
            409, "a stop of axis " + std::to_string(axis) + " came first; " + when_overtaken);
    return command_reply(name, axis, ok);
}

Reply Panel::move(const std::string& page, int axis, int32_t value, bool relative,
                  const ClientHere& here) {
    if (relative)
        return gated_command(
            page, axis, "move_inc", [=] { return move_inc(axis, value); }, here);
    return gated_command(
        page, axis, "move_abs", [=] { return move_abs(axis, value); }, here);
}

Reply Panel::home(const std::string& page, int axis, int mode, const ClientHere& here) {
    return gated_command(
        page, axis, "move_org", [=] { return move_org(axis, mode); }, here);
}

Reply Panel::servo(const std::string& page, int axis, bool on, const ClientHere& here) {
    if (on)
        return gated_command(
            page, axis, "set_son", [=] { return set_son(axis); }, here);
    return gated_command(
        page, axis, "set_soff", [=] { return set_soff(axis); }, here);
}

Reply Panel::reset(const std::string& page, int axis, const ClientHere& here) {
    return gated_command(
        page, axis, "reset_alarm", [=] { return reset_alarm(axis); }, here);
}

// Serves first press, keep-alive and release alike. Speed 0 becomes a stop; a call the gate
// accepts as a keep-alive is answered at once, without a job on the line; anything else starts a
// new jog unless the page marked it as a keep-alive. The claim comes first, so a page that does
// not hold the axis is refused even for speed 0.
Reply Panel::jog(const std::string& page, int axis, int32_t speed, bool keepalive,
                 const ClientHere& here) {
    Reply refusal;
    if (!claim_axis(page, axis, refusal)) return refusal;
    if (speed == 0) return stop(axis);
    if (gate_.keep_alive(axis, page, speed)) {
        return {200, Json()
                         .begin_object()
                         .field("axis", axis)
                         .field("command", "move_jog")
                         .field("ok", true)
                         .field("speed", static_cast<int64_t>(speed))
                         .field("keepalive", true)
                         .end_object()
                         .text()};
    }
    // A jog the server has stopped is not started again by a late keep-alive: the page must
    // press again.
    if (keepalive)
        return error_reply(409, "the jog of axis " + std::to_string(axis) + " has ended");
    // Under the dead-man from here on, before its frame goes out: a page that vanishes while
    // the jog waits for the line gets it stopped all the same.
    return through_gate(
        gate_.enter_jog(axis, page, speed), axis, "move_jog", [=] { return move_jog(axis, speed); },
        here, "the jog did not start");
}

Reply Panel::stop_reply(const StopReport& r) const {
    Json j;
    j.begin_object()
        .field("axis", r.axis)
        .field("command", "follow_position")
        .field("ok", r.confirmed)
        .field("confirmed", r.confirmed);
    // A lost link is named before any recorded failure, and an empty failure means that the
    // confirmation is merely outstanding.
    if (!r.confirmed)
        j.field("error", (r.link_lost         ? std::string("the link is down")
                          : r.failure.empty() ? std::string("not confirmed yet")
                                              : r.failure) +
                             "; velkctl goes on sending the stop until the drive confirms it");
    j.end_object();
    return {r.confirmed ? 200 : 502, j.text()};
}

// No claim is made here, so a page can stop an axis that another page holds.
Reply Panel::stop(int axis) {
    return stop_answer(request_stop(axis));
}

Reply Panel::stop_all() {
    return stop_answer(request_stop(-1));
}

// Only hands the stops to the gate and keeps their numbers; waiting is left to stop_answer. For a
// negative axis each stop is thus requested before the wait for the first one begins.
Panel::StopRequest Panel::request_stop(int axis) {
    StopRequest request;
    request.all = axis < 0;
    if (!request.all) {
        request.stops.emplace_back(axis, gate_.stop(axis));
        return request;
    }
    for (int a : settings_.axes) request.stops.emplace_back(a, gate_.stop(a));
    return request;
}

Panel::StopRequest Panel::request_stop_of_moving() {
    StopRequest request;
    // Set even if one axis or none was moving, so that stop_answer replies with a list and does
    // not take the front of an empty one.
    request.all = true;
    request.stops = gate_.stop_moving();
    return request;
}

// Waits for the stops against one common deadline. If the first axis needs 500 of the 800 ms, the
// next has 300 left; once the time is used up, left() yields 0 rather than a negative wait.
Reply Panel::stop_answer(const StopRequest& request) {
    auto until = Clock::now() + kStopReplyWait;
    auto left = [&] {
        return std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    };
    if (!request.all) {
        const auto& [axis, number] = request.stops.front();
        return stop_reply(gate_.wait_stop(axis, number, left()));
    }
    Json j;
    bool all = true;
    j.begin_object().begin_array("axes");
    for (const auto& [axis, number] : request.stops) {
        StopReport r = gate_.wait_stop(axis, number, left());
        // The wait stands outside this condition, so a failed axis does not keep later ones from
        // being checked and listed.
        all = all && r.confirmed;
        j.begin_object().field("axis", axis).field("ok", r.confirmed);
        if (!r.confirmed)
            j.field("error", r.link_lost         ? std::string("the link is down")
                             : r.failure.empty() ? std::string("not confirmed yet")
                                                 : r.failure);
        j.end_object();
    }
    j.end_array().field("ok", all).end_object();
    return {all ? 200 : 502, j.text()};
}

// Needs the hold on the axis but takes no gate ticket, unlike the motion commands. Addresses and
// values are laid out as in read_table: entry 2 goes to block[2] and block[34]. Entries after the
// 32nd are not copied.
Reply Panel::write_table(const std::string& page, int axis, int point,
                         const std::vector<std::pair<int32_t, int32_t>>& entries,
                         const ClientHere& here) {
    Reply refusal;
    if (!claim_axis(page, axis, refusal)) return refusal;
    int32_t block[64];
    std::fill(block, block + 64, -1);
    for (size_t i = 0; i < entries.size() && i < 32; ++i) {
        block[i] = entries[i].first;
        block[32 + i] = entries[i].second;
    }
    const char* name = point < 0 ? "write_param" : "write_point";
    bool ok = false;
    if (!on_line(
            [&] {
                reset_stwrf(axis);
                ok = command(name, axis, [&] {
                    return point < 0 ? write_param(axis, block) : write_point(axis, point, block);
                });
            },
            here, refusal))
        return refusal;
    return command_reply(name, axis, ok);
}

// Drops the page's holds only; a jog is not ended here, as it is when close_stream reports the
// owner gone. The reply is the same if the page held nothing.
Reply Panel::release(const std::string& page) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Hold& hold : holds_)
        if (hold.page == page) hold.page.clear();
    return {200, Json().begin_object().field("released", true).end_object().text()};
}

// --- event streams ---

bool Panel::open_stream(const std::string& page, size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_.size() >= limit) return false;
    // A page is listed once per open stream, so two streams of one page take two places of the
    // limit.
    streams_.push_back(page);
    changed_.notify_all();
    return true;
}

// Removes one entry of the page. Only when its last stream closes are its holds dropped and the
// gate told, which happens after mutex_ is released.
void Panel::close_stream(const std::string& page) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(streams_.begin(), streams_.end(), page);
        if (it != streams_.end()) streams_.erase(it);
        if (page_streaming(page)) return;  // the page has another stream open
        for (Hold& hold : holds_)
            if (hold.page == page) hold.page.clear();
    }
    gate_.owner_gone(page);
}

// The caller passes the number it got last and receives the current one. Only the newest update is
// kept: with seen at 3 and update_ at 6, the text of 6 is returned and 4 and 5 are skipped. An
// empty json means that the wait ran out or the panel is stopping.
uint64_t Panel::next_update(uint64_t seen, std::chrono::milliseconds wait, std::string& json) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return stopping_ || update_ > seen; });
    json = update_ > seen ? update_json_ : std::string();
    return update_;
}

void Panel::gate_fields(Json& j) const {
    j.begin_array("jogging");
    for (int axis : settings_.axes)
        if (gate_.view(axis).jogging) j.value(axis);
    j.end_array();
    // Stops the drives have not confirmed yet, and why where a try failed.
    j.begin_array("stopping");
    for (int axis : settings_.axes) {
        GateView v = gate_.view(axis);
        if (!v.stopping) continue;
        j.begin_object().field("axis", axis).field("failed", v.stop_failed);
        if (v.stop_failed) j.field("error", v.failure);
        j.end_object();
    }
    j.end_array();
}

// Reads streams_ and last_polled_read_, so the caller holds mutex_.
bool Panel::polling_wanted() const {
    return !streams_.empty() || Clock::now() - last_polled_read_ < settings_.poll_after_read;
}

// Does one step of a polling round and returns the pause it wants before the next call. Control
// goes back to the line owner after each axis; 0 asks to be called again right away.
std::chrono::milliseconds Panel::poll_step() {
    using std::chrono::milliseconds;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The test for an empty axis list also protects the indexing by poll_next_ below.
        if (stopping_ || settings_.axes.empty() || !polling_wanted()) return milliseconds(20);
        auto now = Clock::now();
        if (poll_next_ == 0) {
            // The extra millisecond makes up for the cast cutting off fractions: with 3.7 ms left
            // the pause is 4 ms, not 3, which would end too early. The limit of 20 ms makes the
            // step look at the state again regularly.
            if (now < next_round_)
                return std::min(milliseconds(20), std::chrono::duration_cast<milliseconds>(
                                                      next_round_ - now + milliseconds(1)));
            round_begin_ = now;
            round_busy_s_ = 0;
            round_disturbed_ = false;
            round_.clear();
        }
    }
    int axis = settings_.axes[poll_next_];
    auto begin = Clock::now();
    // Queried without mutex_, so commands and page requests can update the shared state during the
    // exchange.
    AxisStatus s = query(axis);
    double step_s = std::chrono::duration<double>(Clock::now() - begin).count();

    std::unique_lock<std::mutex> lock(mutex_);
    auto busy = [&] { return Clock::now() - last_command_ < kBusyWindow; };
    round_busy_s_ += step_s;
    // Once set, this stays set until the next round begins, so a single command near any axis
    // spoils the measurement of the whole round.
    round_disturbed_ = round_disturbed_ || busy();
    round_.push_back(s);
    if (++poll_next_ < settings_.axes.size()) return milliseconds(0);
    poll_next_ = 0;
    // Replaced only after the last axis, so readers see values of one complete round and not a
    // mixture of two.
    polled_ = round_;
    have_polled_ = true;
    // The time per exchange of an undisturbed round: rounds beside other commands wait for
    // the line and would make it look slower than it is.
    auto exchanges = static_cast<double>(2 * settings_.axes.size());
    // Each query is counted as two exchanges: three axes that took 24 ms together make 6 exchanges
    // of 4 ms.
    double ms = round_busy_s_ * 1000.0 / exchanges;
    // The first measurement is taken as it is, later ones are smoothed: 4 ms followed by a round
    // at 6 ms gives 4.4 ms.
    if (!round_disturbed_) exchange_ms_ = exchange_ms_ == 0 ? ms : 0.8 * exchange_ms_ + 0.2 * ms;
    // The pause follows the line's use: a command stretches it to the busy share.
    double share = busy() ? settings_.busy_share : settings_.idle_share;
    // Dividing by the share leaves the rest of the interval free: 24 ms of queries at a share of
    // 0.5 give 48 ms. The share must be above 0.
    double interval_ms = std::max<double>(static_cast<double>(settings_.fastest_update.count()),
                                          round_busy_s_ * 1000.0 / share);
    // A slowest_update of 0 means no upper limit. The limit is applied last, so it wins over
    // fastest_update if the two conflict.
    if (settings_.slowest_update.count() > 0)
        interval_ms =
            std::min<double>(interval_ms, static_cast<double>(settings_.slowest_update.count()));
    update_interval_ms_ = interval_ms;
    // Counted from the start of the round, so the time spent on querying is part of the interval.
    next_round_ = round_begin_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(interval_ms));
    // Copies are taken so that the JSON can be built without mutex_; link() locks it itself and
    // would deadlock otherwise.
    std::vector<AxisStatus> values = polled_;
    Clock::time_point round_begin = round_begin_;
    std::array<Hold, 16> holds = holds_;
    lock.unlock();

    Json j;
    j.begin_object().field("time_s", std::chrono::duration<double>(round_begin - start_).count());
    j.begin_array("axes");
    for (const AxisStatus& a : values) status_json(j, a);
    j.end_array();
    gate_fields(j);
    j.begin_array("held");
    for (int a : settings_.axes) {
        const Hold& hold = holds[static_cast<size_t>(a)];
        j.begin_object().field("axis", a).field("page", hold.page).end_object();
    }
    j.end_array().end_object();
    std::string update = "{\"status\":" + j.text() + ",\"link\":" + link().json + "}";
    lock.lock();
    // Number and text change under the same lock, so next_update cannot pair a new number with an
    // old text.
    ++update_;
    update_json_ = std::move(update);
    changed_.notify_all();
    return milliseconds(0);
}

}  // namespace velkctl
