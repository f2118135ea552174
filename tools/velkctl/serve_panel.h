// What velkctl serve keeps about the line and the pages that watch it: the status of the axes
// polled at a rate the line can spare, the jogs that run only while their page keeps them
// alive, which page holds which axis, and the frames of the last commands. No HTTP here: the
// server turns requests into these calls and their results into responses.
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
    // A jog whose page sent no keep-alive for this long is stopped.
    std::chrono::milliseconds jog_keepalive{300};
    // A page without an open event stream keeps its axes this long after its last request.
    std::chrono::milliseconds hold_without_stream{5000};
    // The library's own trace lines, where the program captures them; the trace endpoint
    // adds the last of them to the frames it keeps.
    std::function<std::vector<std::string>()> library_trace;
};

// The outcome of a request: an HTTP-like status (200, 400, 409, 502) and a JSON document.
struct Reply {
    int status = 200;
    std::string json;
};

class Panel {
public:
    explicit Panel(PanelSettings settings);
    ~Panel();  // stops every jog it started
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    const std::vector<int>& axes() const { return settings_.axes; }
    bool on_link(int axis) const;

    // --- reading ---
    Reply status(const std::vector<int>& axes);  // asks the drives now
    Reply axes_reply() const;                    // as velkctl --json up
    Reply link();                                // the link's state and the measured rates
    Reply trace() const;                         // the frames of the last commands
    Reply read_table(int axis, int point,
                     const std::vector<int32_t>& addresses);  // point -1: params

    // --- commands; `page` names the page (or other client) that sends them ---
    Reply move(const std::string& page, int axis, int32_t value, bool relative);
    Reply home(const std::string& page, int axis, int mode);
    Reply servo(const std::string& page, int axis, bool on);
    Reply reset(const std::string& page, int axis);
    // Starts a jog, or with `keepalive` keeps the one running at this speed alive (refused
    // once it has ended); speed 0 ends it.
    Reply jog(const std::string& page, int axis, int32_t speed, bool keepalive);
    Reply stop(int axis);  // never refused because another page holds the axis
    Reply stop_all();
    Reply write_table(const std::string& page, int axis, int point,
                      const std::vector<std::pair<int32_t, int32_t>>& entries);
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
    struct Jog {
        bool running = false;
        int32_t speed = 0;
        std::string page;
        Clock::time_point last_keepalive;
    };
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
    bool page_streaming(const std::string& page) const;
    // A request other than the status stream's is using the line: the stream keeps to its
    // busy share for a while.
    void note_line_use();
    // One library call for a command, with its frames kept for the trace.
    bool command(const char* name, int axis, const std::function<int32_t()>& body);
    Reply command_reply(const char* name, int axis, bool ok);
    // A command that moves or changes the axis: refused while another page holds it.
    Reply held_command(const std::string& page, int axis, const char* name,
                       const std::function<int32_t()>& body);
    void poll_loop();
    void watchdog_loop();
    std::string poll_round(double& round_s);

    PanelSettings settings_;
    const Clock::time_point start_ = Clock::now();
    std::array<std::mutex, 16> table_mutex_;  // one sequence of memory commands per axis

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::array<Jog, 16> jogs_{};
    std::array<Hold, 16> holds_{};
    std::vector<std::string> streams_;  // one entry per open stream
    std::deque<TraceEntry> trace_;
    uint64_t update_ = 0;
    std::string update_json_;
    Clock::time_point last_command_{};
    uint64_t commands_ = 0;
    double exchange_ms_ = 0;  // the line's time per exchange, measured by the status stream
    double update_interval_ms_ = 0;

    std::thread poller_;
    std::thread watchdog_;
};

}  // namespace velkctl
