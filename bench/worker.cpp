/*
 * Keeps one thread alive and hands it tasks one at a time through a pointer guarded by a mutex.
 * The constructor waits until the thread has recorded its scheduling, so scheduling() reads a
 * settled string. run() blocks until loop() clears the pointer.
 */
#include "worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velk::bench {

namespace {

std::string set_up_like_server_thread() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
        return "SCHED_FIFO " + std::to_string(param.sched_priority);
    }
    // On Linux this applies to the calling thread alone, because it is given the thread id.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) == 0) return "nice -20";
    return "default priority";
}

}  // namespace

Worker::Worker() : thread_([this] { loop(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
}

Worker::~Worker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Worker::run(const std::function<void()>& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Storing the address is enough: run() does not return before loop() has finished with the
    // task.
    task_ = &task;
    changed_.notify_all();
    changed_.wait(lock, [this] { return task_ == nullptr; });
}

void Worker::loop() {
    std::string scheduling = set_up_like_server_thread();
    std::unique_lock<std::mutex> lock(mutex_);
    scheduling_ = scheduling;
    ready_ = true;
    changed_.notify_all();
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || task_ != nullptr; });
        if (task_ != nullptr) {
            const std::function<void()>* task = task_;
            // The task runs unlocked, so a long one does not hold the mutex.
            lock.unlock();
            (*task)();
            lock.lock();
            task_ = nullptr;
            changed_.notify_all();
        } else {
            return;
        }
    }
}

}  // namespace velk::bench
