// One thread makes every library call of velkctl serve but the stops, which the motion gate's
// thread sends: with the library's lock served first come, first served, a stop then waits for
// at most the one exchange in progress. Requests run one after the other in the order they
// came, each only if its client is still there; between them the thread does the idle work
// (the status polling that tokenless readers are served from).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velkctl {

class MotionGate;

class LineOwner {
public:
    // `idle` runs on the thread whenever no request waits and returns how long the thread may
    // wait for one before it calls `idle` again.
    LineOwner(MotionGate& gate, std::function<std::chrono::milliseconds()> idle);
    ~LineOwner();  // runs nothing more; a request still queued is dropped (closing)
    LineOwner(const LineOwner&) = delete;
    LineOwner& operator=(const LineOwner&) = delete;

    enum class Outcome { done, client_gone, too_late, closing };
    // Runs `job` on the thread in its turn and waits until it has run. `client_here` is asked
    // just before: a request whose client has gone is never carried out. A job that has not
    // started within `patience` is dropped.
    Outcome run(const std::function<void()>& job, const std::function<bool()>& client_here,
                std::chrono::milliseconds patience);

private:
    struct Entry;
    void loop();

    MotionGate& gate_;
    std::function<std::chrono::milliseconds()> idle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Entry>> queue_;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace velkctl
