// What velkctl serve keeps about the line and the pages that watch it: the status of the axes
// polled at a rate the line can spare, the motion gate through which every motion command and
// stop passes, which page holds which axis, and the frames of the last commands. Every library
// call but the stops is made by one line owner, in turn; the stops go out from the gate's own
// thread, ahead of it. No HTTP here: the server turns requests into these calls and their
// results into responses.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "axis_status.h"
#include "json.h"
#include "line_owner.h"
#include "motion_gate.h"

namespace velkctl {

struct PanelSettings {
    std::vector<int> axes;  // the axes on the link
    std::string port;       // the port they are on, and the time the link took to come up
    double up_ms = 0;
    // The line's share the status stream may take while commands are going on, and while the
    // line is otherwise idle; and the fastest update it ever makes.
    double busy_share = 0.05;
    double idle_share = 0.5;
    std::chrono::milliseconds fastest_update{50};
    // The slowest update while other requests use the line, as far as the line gives it
    // (0: no bound), for a program that promises its readers a fresh status this often.
    std::chrono::milliseconds slowest_update{0};
    // A jog whose page sent no keep-alive for this long is stopped.
    std::chrono::milliseconds jog_keepalive{300};
    // A request that has not reached the line within this time is refused (503).
    std::chrono::milliseconds line_patience{5000};
    // The status polling runs while a stream is open, and this long after a request that reads
    // the polled status.
    std::chrono::milliseconds poll_after_read{5000};
    // A page without an open event stream keeps its axes this long after its last request.
    std::chrono::milliseconds hold_without_stream{5000};
    // A refusal for an axis that another client holds names the holder. The gateway's
    // senders name themselves for others to see; a page's id is its own business.
    bool name_holder = false;
    // The library's own trace lines, where the program captures them; the trace endpoint
    // adds the last of them to the frames it keeps.
    std::function<std::vector<std::string>()> library_trace;
};

// The outcome of a request: an HTTP-like status (200, 400, 409, 502, 503) and a JSON document.
struct Reply {
    int status = 200;
    std::string json;
};

// Asked just before a request goes on the line: false once its client has gone.
using ClientHere = std::function<bool()>;

class Panel {
public:
    explicit Panel(PanelSettings settings);
    ~Panel();  // stops every axis it set moving, and waits (bounded) for the drives to confirm
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    const std::vector<int>& axes() const { return settings_.axes; }
    bool on_link(int axis) const;

    // --- reading ---
    // Asks the drives now, in the line's turn.
    Reply status(const std::vector<int>& axes, const ClientHere& here);
    // The latest values of the polling: what a request without the token gets, which never
    // puts anything on the line itself.
    Reply polled_status(const std::vector<int>& axes);
    // The same values, one per axis of the link (empty before the first round); asking keeps
    // the polling going as polled_status does.
    std::vector<AxisStatus> polled();
    Reply axes_reply() const;  // as velkctl --json up
    Reply link();              // the link's state and the measured rates
    Reply trace() const;       // the frames of the last commands
    Reply read_table(int axis, int point, const std::vector<int32_t>& addresses,
                     const ClientHere& here);  // point -1: params

    // --- commands; `page` names the page (or other client) that sends them ---
    Reply move(const std::string& page, int axis, int32_t value, bool relative,
               const ClientHere& here);
    Reply home(const std::string& page, int axis, int mode, const ClientHere& here);
    Reply servo(const std::string& page, int axis, bool on, const ClientHere& here);
    Reply reset(const std::string& page, int axis, const ClientHere& here);
    // Starts a jog, or with `keepalive` keeps the one running at this speed alive (refused
    // once it has ended); speed 0 ends it.
    Reply jog(const std::string& page, int axis, int32_t speed, bool keepalive,
              const ClientHere& here);
    // Never refused because another page holds the axis, and carried out also when its
    // client has gone; answered once the drive confirms it, or after a short wait with how
    // it stands (the gate goes on sending it until the drive confirms it).
    Reply stop(int axis);
    Reply stop_all();
    // A stop in two halves, for a caller that must not wait for the drives: queued at once
    // (axis -1: every axis on the link), answered by stop_answer as stop and stop_all are.
    struct StopRequest {
        bool all = false;
        std::vector<std::pair<int, uint64_t>> stops;
    };
    StopRequest request_stop(int axis);
    // Every axis that may move because of this panel: motion went out since its last
    // confirmed stop, or a jog is under the dead-man.
    StopRequest request_stop_of_moving();
    Reply stop_answer(const StopRequest& request);
    Reply write_table(const std::string& page, int axis, int point,
                      const std::vector<std::pair<int32_t, int32_t>>& entries,
                      const ClientHere& here);
    Reply release(const std::string& page);

    // --- the event stream of a page ---
    // Registers a page's stream; the status stream runs while at least one is open. False
    // when `limit` streams are open already.
    bool open_stream(const std::string& page, size_t limit);
    // Its stream closed: the page's jogs stop and its axes are free.
    void close_stream(const std::string& page);
    // Waits up to `wait` for a status update newer than `seen`; returns its number and the
    // event's JSON ("" when none came).
    uint64_t next_update(uint64_t seen, std::chrono::milliseconds wait, std::string& json);
    bool stopping() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Hold {
        std::string page;
        Clock::time_point last_request;
    };
    struct TraceEntry {
        double time_s;
        std::string command;
        int axis;
        bool ok;
        uint8_t sent[16];
        uint8_t received[16];
    };

    // Refuses (409) a command that would move an axis another live page holds; else the axis
    // is the page's from now on. Call with mutex_ held.
    bool claim(const std::string& page, int axis, Reply& refusal);
    bool claim_axis(const std::string& page, int axis, Reply& refusal);
    bool page_streaming(const std::string& page) const;
    // A request other than the polling is using the line: the polling keeps to its busy
    // share for a while.
    void note_line_use();
    // One library call for a command, with its frames kept for the trace. On the line
    // owner's thread.
    bool command(const char* name, int axis, const std::function<int32_t()>& body);
    Reply command_reply(const char* name, int axis, bool ok);
    // Runs `job` in the line's turn; the reply for a request that did not get there.
    bool on_line(const std::function<void()>& job, const ClientHere& here, Reply& refusal);
    // A command that moves or changes the axis: refused while another page holds it, and
    // passed through the axis's gate.
    Reply gated_command(const std::string& page, int axis, const char* name,
                        const std::function<int32_t()>& body, const ClientHere& here);
    // Sends `body` in the line's turn unless a stop of the axis came after the ticket was
    // taken; `when_overtaken` ends the refusal then.
    Reply through_gate(const MotionGate::Ticket& ticket, int axis, const char* name,
                       const std::function<int32_t()>& body, const ClientHere& here,
                       const char* when_overtaken);
    Reply stop_reply(const StopReport& report) const;
    void gate_fields(Json& j) const;  // jogging, stopping
    // The polling, one axis a call, on the line owner's thread; returns the pause until the
    // next call.
    std::chrono::milliseconds poll_step();
    bool polling_wanted() const;  // with mutex_ held

    PanelSettings settings_;
    const Clock::time_point start_ = Clock::now();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::array<Hold, 16> holds_{};
    std::vector<std::string> streams_;  // one entry per open stream
    std::deque<TraceEntry> trace_;
    uint64_t update_ = 0;
    std::string update_json_;
    Clock::time_point last_command_{};
    Clock::time_point last_polled_read_{};
    uint64_t commands_ = 0;
    double exchange_ms_ = 0;  // the line's time per exchange, measured by the polling
    double update_interval_ms_ = 0;
    // The polled values: one per axis of the link, and the round in progress.
    std::vector<AxisStatus> polled_;
    bool have_polled_ = false;
    size_t poll_next_ = 0;  // the axis of the round to ask next
    double round_busy_s_ = 0;
    bool round_disturbed_ = false;
    Clock::time_point round_begin_{};
    Clock::time_point next_round_{};
    std::vector<AxisStatus> round_;

    MotionGate gate_;
    LineOwner line_;
};

}  // namespace velkctl
