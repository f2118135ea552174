// A thread set up as the library's server thread sets itself up: 1 ns timer slack, so that a
// 1 ms pause is 1 ms, and the same real-time priority where the system grants it. The baseline
// loops run on it, so that they are timed under the same conditions as the thread they stand
// beside.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velk::bench {

class Worker {
public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs the task on the worker and returns when it is done.
    void run(const std::function<void()>& task);
    // How the worker is scheduled, for the table's header.
    std::string scheduling() const { return scheduling_; }

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* task_ = nullptr;
    bool ready_ = false;
    bool quit_ = false;
    std::string scheduling_;
    std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace velk::bench
