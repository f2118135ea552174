/*
 * A thread redraws the text and the elapsed seconds on one stderr line about every 150 ms. The
 * mutex guards the text and the done flag and is held during a draw, so the text cannot change in
 * the middle of one. clear() sets the flag, wakes and joins the thread, then erases the line.
 */
#include "progress.h"

#include <cstdio>

namespace velkctl {

Progress::Progress(bool shown, const std::string& text)
    : shown_(shown), start_(std::chrono::steady_clock::now()), text_(text) {
    if (!shown_) return;
    drawer_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            // The first draw waits a little: quick work never shows a line at all.
            wake_.wait_for(lock, std::chrono::milliseconds(150));
            if (!done_) draw();
        }
    });
}

Progress::~Progress() {
    clear();
}

void Progress::clear() {
    if (!shown_ || cleared_) return;
    cleared_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    // Joined before the erase below, since a late draw would put the line back.
    drawer_.join();
    std::fputs("\r\x1b[2K", stderr);
    std::fflush(stderr);
}

void Progress::set_text(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = text;
}

void Progress::draw() {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "\r\x1b[2K%s  %.1f s", text_.c_str(), seconds);
    std::fflush(stderr);
}

}  // namespace velkctl
