/*
 * Stands between the pages and the drive library: it decides which page may command an axis, sends
 * the commands and records them. `mutex_` guards the jogs, holds, streams, command trace and
 * latest update, and is free while a command is on the line; a mutex per axis keeps table
 * transfers apart. A poller thread queries the axes while a stream is open and publishes numbered
 * updates, which next_update() hands to the streams. A watchdog thread stops jogs whose
 * keep-alives have ceased. Both threads and the streams wait on `changed_`.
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

Reply error_reply(int status, const std::string& message) {
    return {status, Json().begin_object().field("error", message).end_object().text()};
}

// "framing error, break detected"; "none" for 0.
std::string line_error_words(uint32_t mask) {
    if (mask == 0) return "none";
    std::string words;
    // Visits all 32 bits: after 0x80000000 the shift pushes the bit out, and the 0 that is left
    // ends the loop. A mask of 0x5 yields the texts for 0x1 and 0x4. The longest fallback, "bit
    // 0x80000000", has 14 characters and fits the buffer.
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

// The threads start in the body, when every member is initialised, because they use the settings,
// mutexes and jogs at once.
Panel::Panel(PanelSettings settings) : settings_(std::move(settings)) {
    poller_ = std::thread([this] { poll_loop(); });
    watchdog_ = std::thread([this] { watchdog_loop(); });
}

// The running jogs are noted first, since nobody watches them once the watchdog has been joined.
// Their stops go out last and without the lock, because stop() takes `mutex_` itself. No request
// may still be using the panel by then.
Panel::~Panel() {
    std::vector<int> jogging;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int axis : settings_.axes)
            if (jogs_[static_cast<size_t>(axis)].running) jogging.push_back(axis);
    }
    changed_.notify_all();
    poller_.join();
    watchdog_.join();
    for (int axis : jogging) stop(axis);
}

bool Panel::on_link(int axis) const {
    return std::find(settings_.axes.begin(), settings_.axes.end(), axis) != settings_.axes.end();
}

bool Panel::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// --- reading ---

Reply Panel::status(const std::vector<int>& axes) {
    // A status request is no command and needs no hold, but it occupies the line, so the stream
    // gives way to it as it does to commands.
    note_line_use();
    Json j;
    j.begin_object().begin_array("axes");
    for (int axis : axes) status_json(j, query(axis));
    j.end_array().end_object();
    return {200, j.text()};
}

// Takes no lock, as it reads only the settings, which the code here leaves alone after
// construction.
Reply Panel::axes_reply() const {
    Json j;
    j.begin_object().field("port", settings_.port).field("baud_code", get_current_baud());
    j.begin_array("axes");
    for (int axis : settings_.axes) j.value(axis);
    j.end_array().field("ms", settings_.up_ms).end_object();
    return {200, j.text()};
}

Reply Panel::link() {
    // The library is asked before the lock is taken, so that other threads do not wait on it.
    // poll_loop() calls this method too and must not hold `mutex_` then, since the mutex is not
    // recursive.
    int32_t state = get_velk_state();
    int32_t sio = get_sio_error();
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
    // 0 means that no undisturbed round has been measured yet; it is reported as null, which also
    // avoids dividing by it. An exchange of 4 ms gives 250 per second.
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
    if (settings_.library_trace) {
        std::vector<std::string> lines = settings_.library_trace();
        // Keeps the newest lines: of 250, the first 50 are skipped.
        size_t from = lines.size() > kTraceLines ? lines.size() - kTraceLines : 0;
        j.begin_array("lines");
        for (size_t i = from; i < lines.size(); ++i)
            j.field(nullptr, lines[i]);  // an array element
        j.end_array();
    }
    j.end_object();
    return {200, j.text()};
}

// Needs no hold on the axis, so a page can read the tables of an axis that another page is using.
Reply Panel::read_table(int axis, int point, const std::vector<int32_t>& addresses) {
    // The first 32 words are addresses and the last 32 their values, with -1 in unused places: the
    // value for addresses[i] comes back in block[32 + i]. More than 32 addresses would run into
    // the value half, so callers must keep to that limit.
    int32_t block[64];
    std::fill(block, block + 64, -1);
    std::copy(addresses.begin(), addresses.end(), block);
    bool ok = false;
    {
        // Held for the whole transfer: a second table transfer on this axis waits, and
        // poll_round() leaves the axis out meanwhile.
        std::lock_guard<std::mutex> sequence(table_mutex_[static_cast<size_t>(axis)]);
        ok = point < 0
                 ? command("read_param", axis, [&] { return read_param(axis, block); })
                 : command("read_point", axis, [&] { return read_point(axis, point, block); });
    }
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
    // Call with `mutex_` held. A page with several streams is listed once for each of them.
    return std::find(streams_.begin(), streams_.end(), page) != streams_.end();
}

// Call with `mutex_` held. A hold is live while its page has a stream open or, without one, until
// hold_without_stream has passed since its last request. Another page's live hold fills `refusal`
// and changes nothing; a free, expired or own hold passes to `page` with a fresh time.
bool Panel::claim(const std::string& page, int axis, Reply& refusal) {
    Hold& hold = holds_[static_cast<size_t>(axis)];
    auto now = Clock::now();
    bool live = !hold.page.empty() && (page_streaming(hold.page) ||
                                       now - hold.last_request < settings_.hold_without_stream);
    if (live && hold.page != page) {
        refusal = error_reply(409, "axis " + std::to_string(axis) +
                                       " is held by another page; stop it there, or close it");
        return false;
    }
    hold.page = page;
    hold.last_request = now;
    return true;
}

// Locks `mutex_` itself, so it must not be called with the lock held.
void Panel::note_line_use() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_command_ = Clock::now();
}

// Runs one library call without the lock and then records it; only a result of exactly 1 counts as
// success. Line use is noted before and after: a call that takes 2 s outlasts the busy window of
// 500 ms, which therefore has to start again at its end.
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
    last_command_ = Clock::now();
    trace_.push_back(e);
    while (trace_.size() > kTraceEntries) trace_.pop_front();
    return ok;
}

// Both failures give 502, and the body tells them apart: a refusal by the drive carries
// "error_code", while silence has only the text "no answer".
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

// The claim has its own short lock, released before the command goes out, because command() takes
// `mutex_` again and the watchdog must not be kept waiting meanwhile. A refused claim sends
// nothing to the drive.
Reply Panel::held_command(const std::string& page, int axis, const char* name,
                          const std::function<int32_t()>& body) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Reply refusal;
        if (!claim(page, axis, refusal)) return refusal;
    }
    reset_stwrf(axis);
    return command_reply(name, axis, command(name, axis, body));
}

Reply Panel::move(const std::string& page, int axis, int32_t value, bool relative) {
    if (relative)
        return held_command(page, axis, "move_inc", [=] { return move_inc(axis, value); });
    return held_command(page, axis, "move_abs", [=] { return move_abs(axis, value); });
}

Reply Panel::home(const std::string& page, int axis, int mode) {
    return held_command(page, axis, "move_org", [=] { return move_org(axis, mode); });
}

Reply Panel::servo(const std::string& page, int axis, bool on) {
    if (on) return held_command(page, axis, "set_son", [=] { return set_son(axis); });
    return held_command(page, axis, "set_soff", [=] { return set_soff(axis); });
}

Reply Panel::reset(const std::string& page, int axis) {
    return held_command(page, axis, "reset_alarm", [=] { return reset_alarm(axis); });
}

// A nonzero speed has three outcomes. The page and speed of the running jog only renew its time,
// with nothing sent; a keep-alive that matches no running jog gets 409; anything else sends
// move_jog. With 500 running, another 500 from the same page renews it, while 800 without
// keepalive changes the speed.
Reply Panel::jog(const std::string& page, int axis, int32_t speed, bool keepalive) {
    if (speed == 0) {
        {
            // Unlike a plain stop, speed 0 goes through the claim, so a page cannot end another's
            // jog by letting go of its own button. The lock ends before stop(), which takes it
            // again.
            std::lock_guard<std::mutex> lock(mutex_);
            Reply refusal;
            if (!claim(page, axis, refusal)) return refusal;
        }
        return stop(axis);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Reply refusal;
        if (!claim(page, axis, refusal)) return refusal;
        Jog& jog = jogs_[static_cast<size_t>(axis)];
        bool same = jog.running && jog.speed == speed && jog.page == page;
        // A jog the server has stopped is not started again by a late keep-alive: the page
        // must press again.
        if (keepalive && !same)
            return error_reply(409, "the jog of axis " + std::to_string(axis) + " has ended");
        if (same) {
            jog.last_keepalive = Clock::now();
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
        // Marked running before the command goes out, so that the watchdog covers it even if
        // the page vanishes while it is on the line.
        jog.running = true;
        jog.speed = speed;
        jog.page = page;
        // Set under the same lock as `running`: with the old time still in place, the watchdog
        // could take the new jog for a late one and stop it.
        jog.last_keepalive = Clock::now();
    }
    reset_stwrf(axis);
    bool ok = command("move_jog", axis, [&] { return move_jog(axis, speed); });
    if (!ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        jogs_[static_cast<size_t>(axis)].running = false;
    }
    return command_reply("move_jog", axis, ok);
}

// Needs no hold and works whether or not the axis is jogging. `running` is cleared before the
// command goes out, so that a keep-alive arriving meanwhile gets 409 instead of renewing the jog,
// and the watchdog does not stop the axis a second time.
Reply Panel::stop(int axis) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jogs_[static_cast<size_t>(axis)].running = false;
    }
    reset_stwrf(axis);
    bool ok = command("follow_position", axis, [&] { return follow_position(axis); });
    return command_reply("follow_position", axis, ok);
}

// Clears every jog first, so that no keep-alive can renew one while the axes are stopped in turn.
// Each axis on the link gets its command, jogging or not, even after another has failed; a single
// failure makes the whole reply 502.
Reply Panel::stop_all() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Jog& jog : jogs_) jog.running = false;
    }
    Json j;
    bool all = true;
    j.begin_object().begin_array("axes");
    for (int axis : settings_.axes) {
        bool ok = command("follow_position", axis, [&] { return follow_position(axis); });
        all = all && ok;
        j.begin_object().field("axis", axis).field("ok", ok).end_object();
    }
    j.end_array().field("ok", all).end_object();
    return {all ? 200 : 502, j.text()};
}

Reply Panel::write_table(const std::string& page, int axis, int point,
                         const std::vector<std::pair<int32_t, int32_t>>& entries) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Reply refusal;
        if (!claim(page, axis, refusal)) return refusal;
    }
    int32_t block[64];
    std::fill(block, block + 64, -1);
    // Same layout as in read_table(): a first entry of 5:7 puts 5 into block[0] and 7 into
    // block[32]. The -1 in the other places marks them as unused.
    for (size_t i = 0; i < entries.size() && i < 32; ++i) {
        block[i] = entries[i].first;
        block[32 + i] = entries[i].second;
    }
    const char* name = point < 0 ? "write_param" : "write_point";
    bool ok = false;
    {
        // The table mutex comes first and `mutex_` second, inside command(). Code that holds
        // `mutex_` must therefore not wait for a table mutex, or the two could deadlock.
        std::lock_guard<std::mutex> sequence(table_mutex_[static_cast<size_t>(axis)]);
        reset_stwrf(axis);
        ok = command(name, axis, [&] {
            return point < 0 ? write_param(axis, block) : write_point(axis, point, block);
        });
    }
    return command_reply(name, axis, ok);
}

// Gives up the holds and nothing more: no command is sent and the page's streams stay open. A page
// that holds nothing gets the same answer.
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
    // Counts streams and not pages, so a page opened twice takes two places. The notification
    // wakes poll_loop(), which sleeps while the list is empty.
    streams_.push_back(page);
    changed_.notify_all();
    return true;
}

// Removes one entry, and only the page's last stream gives up its axes. The jogs are collected
// under the lock but stopped after it, because stop() locks `mutex_` itself.
void Panel::close_stream(const std::string& page) {
    std::vector<int> to_stop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(streams_.begin(), streams_.end(), page);
        if (it != streams_.end()) streams_.erase(it);
        if (page_streaming(page)) return;  // the page has another stream open
        for (int axis : settings_.axes) {
            Jog& jog = jogs_[static_cast<size_t>(axis)];
            if (jog.running && jog.page == page) to_stop.push_back(axis);
            Hold& hold = holds_[static_cast<size_t>(axis)];
            if (hold.page == page) hold.page.clear();
        }
    }
    for (int axis : to_stop) stop(axis);
}

// Returns on a newer update, on shutdown or after `wait`; without a newer update `json` is empty.
// Updates are not queued: a stream that saw number 3 while the panel reached 6 gets 6 alone.
uint64_t Panel::next_update(uint64_t seen, std::chrono::milliseconds wait, std::string& json) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return stopping_ || update_ > seen; });
    json = update_ > seen ? update_json_ : std::string();
    return update_;
}

// An axis that is skipped is simply absent from "axes" for this round, though it still appears
// under "held". `round_s` covers the queries only, as poll_loop() works out the line's speed from
// it.
std::string Panel::poll_round(double& round_s) {
    auto begin = Clock::now();
    Json j;
    j.begin_object().field("time_s", std::chrono::duration<double>(begin - start_).count());
    j.begin_array("axes");
    for (int axis : settings_.axes) {
        // An axis in the middle of a table sequence is left out of this round: a status query
        // between its words is harmless, but the wait would hold the whole stream up.
        std::unique_lock<std::mutex> sequence(table_mutex_[static_cast<size_t>(axis)],
                                              std::try_to_lock);
        if (!sequence.owns_lock()) continue;
        status_json(j, query(axis));
    }
    j.end_array();
    round_s = std::chrono::duration<double>(Clock::now() - begin).count();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        j.begin_array("jogging");
        for (int axis : settings_.axes)
            if (jogs_[static_cast<size_t>(axis)].running) j.value(axis);
        j.end_array();
        j.begin_array("held");
        for (int axis : settings_.axes) {
            const Hold& hold = holds_[static_cast<size_t>(axis)];
            j.begin_object().field("axis", axis).field("page", hold.page).end_object();
        }
        j.end_array();
    }
    j.end_object();
    return j.text();
}

void Panel::poll_loop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !streams_.empty(); });
            if (stopping_) return;
        }
        auto round_begin = Clock::now();
        double round_s = 0;
        std::string axes_json = poll_round(round_s);
        // Counts two exchanges per axis: 3 axes make 6, so a round of 24 ms comes to 4 ms each.
        // The max keeps the divisor above 0.
        auto exchanges = static_cast<double>(2 * std::max<size_t>(settings_.axes.size(), 1));
        // Fetched before the lock below, because link() takes `mutex_` itself.
        std::string link_json = link().json;
        std::unique_lock<std::mutex> lock(mutex_);
        auto busy = [&] { return Clock::now() - last_command_ < kBusyWindow; };
        // The time per exchange of an undisturbed round: rounds beside other commands wait
        // for the line and would make it look slower than it is.
        double ms = round_s * 1000.0 / exchanges;
        // The first measurement is taken as it is; later ones count for a fifth, so that a single
        // slow round hardly shows: 4.0 ms followed by 5.0 ms gives 4.2 ms.
        if (!busy()) exchange_ms_ = exchange_ms_ == 0 ? ms : 0.8 * exchange_ms_ + 0.2 * ms;
        // The number and the text change under one lock, so next_update() cannot pair a new number
        // with an old text.
        ++update_;
        update_json_ = "{\"status\":" + axes_json + ",\"link\":" + link_json + "}";
        changed_.notify_all();
        // The pause follows the line's use as it changes: a command stretches it to the busy
        // share, and once commands have stopped for a while the stream is back at its pace.
        for (;;) {
            double share = busy() ? settings_.busy_share : settings_.idle_share;
            // The share is the part of the time that rounds may take up: a round of 20 ms at a
            // share of 0.5 gives an interval of 40 ms. It counts from the start of the round,
            // which leaves a pause of 20 ms. fastest_update is the lower limit for short rounds.
            double interval_ms = std::max<double>(
                static_cast<double>(settings_.fastest_update.count()), round_s * 1000.0 / share);
            update_interval_ms_ = interval_ms;
            auto until = round_begin + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double, std::milli>(interval_ms));
            auto now = Clock::now();
            if (now >= until) break;
            // Waits in slices of 20 ms at most, so that a command sent during the pause changes
            // the share soon. The lock is released while waiting.
            changed_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(20)),
                                [&] { return stopping_; });
            if (stopping_) return;
        }
    }
}

// Looks about every 20 ms, so a jog runs on for little more than that after its keep-alive time
// has passed, apart from the time its stop and any before it take on the line. New updates do not
// cut the wait short, since only `stopping_` satisfies it.
void Panel::watchdog_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; });
        if (stopping_) break;
        auto now = Clock::now();
        std::vector<int> late;
        for (int axis : settings_.axes) {
            const Jog& jog = jogs_[static_cast<size_t>(axis)];
            if (jog.running && now - jog.last_keepalive > settings_.jog_keepalive)
                late.push_back(axis);
        }
        if (late.empty()) continue;
        // stop() takes `mutex_` and waits for the line, so the lock has to go first; `late` holds
        // plain axis numbers and stays valid without it.
        lock.unlock();
        for (int axis : late) stop(axis);
        lock.lock();
    }
}

}  // namespace velkctl
