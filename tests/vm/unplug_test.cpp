// The USB adapter pulled out and put back by the host (QEMU's device_del and device_add) while
// another thread keeps the link busy, under both reset-on-error settings: no call waits past
// its bounds, the application learns that the port has gone and why, the descriptor is closed
// at once so that the kernel gives the adapter its name back, and the link returns within a
// second of the device node, through the whole initialisation before any other frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "guest.h"
#include "velkcom.h"

namespace velk::vm {
namespace {

constexpr int kAxes = 2;
constexpr int32_t kUntouched = 0x5A5A5A5A;
// A command waits 300 ms for the lock and 300 ms for its answer; room for a loaded machine.
constexpr double kCommandBoundMs = 1500;

// The first line at or after `from` that has `part`; lines.size() when there is none.
size_t find_line(const std::vector<std::string>& lines, size_t from, const std::string& part) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) return i;
    }
    return lines.size();
}

// Keeps the link busy from its own thread, counting what the calls did.
class Worker {
public:
    Worker() : thread_([this] { run(); }) {}
    ~Worker() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int answered() const { return answered_; }
    int calls() const { return calls_; }
    int late() const { return late_; }
    int odd() const { return odd_; }
    double longest_ms() const { return longest_ms_; }

private:
    void run() {
        for (int32_t i = 0; !stop_; ++i) {
            int32_t word = kUntouched;
            const auto start = Clock::now();
            const int32_t r = read_svmem(i % kAxes, 0x100 + i % 64, &word);
            const double ms = ms_since(start);
            ++calls_;
            if (ms > longest_ms_) longest_ms_ = ms;
            if (ms > kCommandBoundMs) ++late_;
            if (r == 1) {
                ++answered_;
            } else if (r != 0 || word != kUntouched) {
                ++odd_;
            } else {
                std::this_thread::sleep_for(milliseconds(2));
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> late_{0};
    std::atomic<int> odd_{0};
    std::atomic<double> longest_ms_{0};
    std::thread thread_;
};

// The application's side of reset_on_error 1: hands the configuration over whenever the link
// has dropped.
class Keeper {
public:
    explicit Keeper(bool on) {
        if (on) thread_ = std::thread([this] { run(); });
    }
    ~Keeper() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        while (!stop_) {
            const int32_t state = get_velk_state();
            if (state == LINK_WAIT_INIT || state == LINK_INIT_FAILED) {
                std::vector<int32_t> list = first_axes(kAxes);
                init_velk_config(guest().port.c_str(), 20, 2, 1, 0, list.data());
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Unplug : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override { fresh_channel(); }
    void TearDown() override { close_velk(); }
};

TEST_P(Unplug, TheVanishedPortIsClosedAndNamedAndTheLinkReturnsThroughItsInitialisation) {
    if (!guest().usb()) GTEST_SKIP() << "a built-in UART cannot be unplugged";
    const int32_t reset = GetParam();
    const std::string& port = guest().port;
    ASSERT_EQ(bring_up(20, reset, kAxes), 1) << "state " << get_velk_state();
    ASSERT_FALSE(descriptors_of(port).empty());
    const size_t mark = trace_size();
    Worker worker;
    Keeper keeper(reset != 0);
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_GT(worker.answered(), 0);

    ask_host("unplug");
    ASSERT_TRUE(wait_for_node(port, false, 10000)) << "the host did not unplug the adapter";
    const auto gone = Clock::now();
    const auto deadline = gone + milliseconds(3000);
    while (get_velk_state() == LINK_READY && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    const double noticed_ms = ms_since(gone);
    std::printf("[ reset %d ] node gone to link no longer ready: %.0f ms\n", reset, noticed_ms);
    EXPECT_NE(get_velk_state(), LINK_READY) << "a link whose port has gone is not ready";
    if (reset == 0) {
        EXPECT_EQ(get_velk_state(), LINK_INITIALIZING);
        EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_LOST);
    } else {
        // The application's init calls meanwhile fail to open the port that is not there.
        const int32_t error = get_sio_error();
        EXPECT_TRUE(error == SIO_ERR_PORT_LOST || error == SIO_ERR_PORT_OPEN) << error;
    }
    EXPECT_TRUE(descriptors_of(port).empty()) << "the vanished device's descriptor is still open";

    std::this_thread::sleep_for(milliseconds(1000));
    if (reset == 0) {
        EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_LOST)
            << "tries at the absent device are no failures";
    }
    const int answered_before = worker.answered();
    ask_host("replug");
    ASSERT_TRUE(wait_for_node(port, true, 10000)) << "the adapter did not come back as " << port;
    const auto back = Clock::now();
    while (worker.answered() == answered_before && ms_since(back) < 10000) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    const double returned_ms = ms_since(back);
    std::printf("[ reset %d ] node back to first answer: %.0f ms\n", reset, returned_ms);
    EXPECT_GT(worker.answered(), answered_before) << "the link did not come back";
    EXPECT_LT(returned_ms, 1000.0);
    struct stat st;
    EXPECT_NE(stat("/dev/ttyUSB1", &st), 0) << "the adapter came back under another name";
    worker.stop();
    std::printf("[ reset %d ] %d calls, the longest %.0f ms\n", reset, worker.calls(),
                worker.longest_ms());
    EXPECT_EQ(worker.late(), 0) << "calls past " << kCommandBoundMs << " ms";
    EXPECT_EQ(worker.odd(), 0) << "a failure is 0 with nothing written";

    const std::vector<std::string> lines = trace_lines(mark);
    const size_t lost = find_line(lines, 0, "sio=" + std::to_string(SIO_ERR_PORT_LOST));
    ASSERT_LT(lost, lines.size()) << "the trace does not name the vanished port";
    EXPECT_NE(lines[lost].find("port=" + port), std::string::npos) << lines[lost];
    EXPECT_NE(lines[lost].find("Input/output error"), std::string::npos) << lines[lost];
    const size_t closed = find_line(lines, lost, " close=");
    ASSERT_LT(closed, lines.size());
    std::printf("[ reset %d ] %s\n[ reset %d ] %s\n", reset, lines[lost].c_str(), reset,
                lines[closed].c_str());
    EXPECT_NE(lines[closed].find("close=not-restored"), std::string::npos)
        << "restoring a vanished device cannot succeed: " << lines[closed];
    const size_t opened = find_line(lines, closed, "open=ok");
    const size_t first_tx = find_line(lines, closed, " tx ");
    ASSERT_LT(opened, lines.size());
    ASSERT_LT(first_tx, lines.size());
    EXPECT_LT(opened, first_tx) << "a frame went out before the device was back";
    EXPECT_NE(lines[first_tx].find("ptrw"), std::string::npos)
        << "the first frame on the new device is not the initialisation's: " << lines[first_tx];
}

INSTANTIATE_TEST_SUITE_P(ResetOnError, Unplug, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return "reset" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace velk::vm
