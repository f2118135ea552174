// A line of progress on the terminal for work that takes a while: redrawn in place on stderr
// while the work runs, and gone when it ends or before a result is printed. Silent when
// stderr is no terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velkctl {

class Progress {
public:
    // `shown`: stderr is a terminal (Context::progress); otherwise nothing is drawn.
    Progress(bool shown, const std::string& text);
    ~Progress();  // clears the line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void set_text(const std::string& text);
    // Stops drawing and clears the line, so that what is printed next starts on a clean one;
    // call it before printing anything while the progress is shown.
    void clear();

private:
    void draw();
    bool shown_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string text_;
    bool done_ = false;
    bool cleared_ = false;
    std::thread drawer_;
};

}  // namespace velkctl
