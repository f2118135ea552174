/*
 * Callers queue a job and block while a single thread takes the jobs from the front and runs them.
 * The caller and the thread share each entry, whose state tells the caller when to stop waiting.
 * One mutex guards the queue, the closing flag and those states, and is released while a job, the
 * idle work or the hold for stops runs. One condition variable serves both directions, hence
 * notify_all throughout.
 */
#include "line_owner.h"

#include <algorithm>

#include "motion_gate.h"

namespace velkctl {

namespace {
// The longest the thread waits for a stop to go out before its next request; a stop goes out
// within one exchange, and one to a silent drive fails within about 300 ms.
constexpr std::chrono::milliseconds kStopHold{500};
}  // namespace

struct LineOwner::Entry {
    std::function<void()> job;
    std::function<bool()> client_here;
    enum class State { queued, running, finished } state = State::queued;
    Outcome outcome = Outcome::done;
};

LineOwner::LineOwner(MotionGate& gate, std::function<std::chrono::milliseconds()> idle)
    : gate_(gate), idle_(std::move(idle)) {
    // Started last, when the other members exist; `idle` may run before the constructor returns.
    thread_ = std::thread([this] { loop(); });
}

LineOwner::~LineOwner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

LineOwner::Outcome LineOwner::run(const std::function<void()>& job,
                                  const std::function<bool()>& client_here,
                                  std::chrono::milliseconds patience) {
    auto entry = std::make_shared<Entry>();
    entry->job = job;
    entry->client_here = client_here;
    std::unique_lock<std::mutex> lock(mutex_);
    if (closing_) return Outcome::closing;
    queue_.push_back(entry);
    changed_.notify_all();
    auto until = std::chrono::steady_clock::now() + patience;
    changed_.wait_until(lock, until, [&] { return entry->state != Entry::State::queued; });
    if (entry->state == Entry::State::queued) {
        // Still queued under the lock means the thread has not taken it, so once erased the job
        // can never run.
        queue_.erase(std::find(queue_.begin(), queue_.end(), entry));
        return closing_ ? Outcome::closing : Outcome::too_late;
    }
    // No time limit once the job has started: it may use the caller's locals, which must live
    // until it ends.
    changed_.wait(lock, [&] { return entry->state == Entry::State::finished; });
    return entry->outcome;
}

void LineOwner::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (closing_) break;
        lock.unlock();
        gate_.hold_for_stops(kStopHold);
        lock.lock();
        // Closing may have begun during the hold, which ran without the lock.
        if (closing_) break;
        if (queue_.empty()) {
            lock.unlock();
            std::chrono::milliseconds pause = idle_ ? idle_() : std::chrono::milliseconds(50);
            lock.lock();
            if (queue_.empty() && !closing_ && pause.count() > 0)
                changed_.wait_for(lock, pause, [&] { return closing_ || !queue_.empty(); });
            continue;
        }
        std::shared_ptr<Entry> entry = queue_.front();
        queue_.pop_front();
        entry->state = Entry::State::running;
        lock.unlock();
        bool here = !entry->client_here || entry->client_here();
        // Nothing here catches an exception, so one that leaves the job ends the process.
        if (here) entry->job();
        lock.lock();
        entry->outcome = here ? Outcome::done : Outcome::client_gone;
        entry->state = Entry::State::finished;
        changed_.notify_all();
    }
    // The lock is still held from the loop, so each waiting caller wakes to a finished entry and
    // returns closing.
    for (const std::shared_ptr<Entry>& entry : queue_) {
        entry->state = Entry::State::finished;
        entry->outcome = Outcome::closing;
    }
    queue_.clear();
    changed_.notify_all();
}

}  // namespace velkctl
