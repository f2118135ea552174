// Losing the line: the simulated bus is unplugged under a ready link (the pty goes away, the
// port sees EIO) and plugged in again behind the same path. No call hangs past its documented
// waits, the server thread does not spin while the line is gone, every command fails with 0
// and writes nothing, and the link comes back: by a new init when reset_on_error drops it, by
// close_velk, reopen_velk and init when it does not.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_link.h"
#include "support/test_env.h"
#include "velkcom.h"
#include "velksim/bus.h"

using namespace velk::test;
using velk::sim::Bus;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr uint16_t kDrives = 0b0111;
// A command waits 300 ms for the lock and 300 ms for its answer; room for a loaded machine.
constexpr auto kCommandBound = milliseconds(1500);

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (the library's server thread, the bus, this thread).
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The CPU the process uses over `idle` while nobody calls the library.
double idle_cpu_ms(milliseconds idle) {
    double before = cpu_ms();
    std::this_thread::sleep_for(idle);
    return cpu_ms() - before;
}

constexpr int32_t kUntouched = 0x5A5A5A5A;

struct CommandCase {
    const char* name;
    // Returns the result; sets *wrote when an output changed.
    std::function<int32_t(bool* wrote)> call;
    milliseconds bound;
};

const int32_t kReadBlock[64] = {0x100, 0x101, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                -1,    -1,    -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                -1,    -1,    -1, -1, -1, -1, -1, -1, -1, -1};

// Every one talks to a drive, so every one must fail while the line is gone.
const CommandCase kCommands[] = {
    {"read_svmem",
     [](bool* wrote) {
         int32_t word = kUntouched;
         int32_t r = read_svmem(1, 0x100, &word);
         *wrote = word != kUntouched;
         return r;
     },
     kCommandBound},
    {"write_svmem",
     [](bool*) {
         const int32_t value = 7;
         return write_svmem(1, 0x300, &value);
     },
     kCommandBound * 2},
    {"check_status", [](bool*) { return check_status(0); }, kCommandBound},
    {"move_abs", [](bool*) { return move_abs(2, 1000); }, kCommandBound},
    {"dircmd_form1 n",
     [](bool* wrote) {
         uint8_t status[4] = {0xA5, 0xA5, 0xA5, 0xA5};
         int32_t error = kUntouched;
         int32_t r = dircmd_form1('n', 0, status, &error);
         *wrote = error != kUntouched || status[0] != 0xA5 || status[3] != 0xA5;
         return r;
     },
     kCommandBound},
    {"memcmd_form3 V6 (1000 ms time-out)",
     [](bool* wrote) {
         int32_t value = kUntouched;
         int32_t error = kUntouched;
         int32_t r = memcmd_form3("V6", 0, 0, 0, &value, &error);
         *wrote = value != kUntouched || error != kUntouched;
         return r;
     },
     kCommandBound},
    {"read_param",
     [](bool* wrote) {
         int32_t block[64];
         std::memcpy(block, kReadBlock, sizeof block);
         int32_t r = read_param(1, block);
         *wrote = std::memcmp(block, kReadBlock, sizeof block) != 0;
         return r;
     },
     kCommandBound * 3},
    {"MultiAx_Monitor",
     [](bool* wrote) {
         auto list = axis_list({0, 1, 2});
         uint8_t block[128];
         std::memset(block, 0xA5, sizeof block);
         int32_t r = MultiAx_Monitor(list.data(), block);
         bool changed = false;
         for (uint8_t b : block) changed |= b != 0xA5;
         *wrote = changed;
         return r;
     },
     kCommandBound * 2},
};

class LineLoss : public ::testing::Test {
protected:
    void SetUp() override {
        fresh_channel();
        ASSERT_TRUE(bus.start(kDrives));
    }
    void TearDown() override { close_velk(); }

    void up(int32_t reset_on_error) {
        list = axis_list_of_mask(kDrives);
        ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().reset(reset_on_error)), 1)
            << "state " << get_velk_state() << ", port error " << get_sio_error();
    }

    static bool reads_back(int axis, int32_t address) {
        int32_t word = 0;
        return read_svmem(axis, address, &word) == 1 && word == Bus::default_word(axis, address);
    }

    // Runs every command of the table once: each fails with 0 within its bound and writes
    // nothing.
    static void every_command_fails() {
        for (const CommandCase& c : kCommands) {
            bool wrote = false;
            auto start = Clock::now();
            EXPECT_EQ(c.call(&wrote), 0) << c.name;
            EXPECT_LT(Clock::now() - start, c.bound) << c.name;
            EXPECT_FALSE(wrote) << c.name << " wrote an output although it failed";
        }
    }

    static void report(const char* what, double ms) {
        std::printf("[ line loss ] %s: %.0f ms\n", what, ms);
        ::testing::Test::RecordProperty(what, static_cast<int>(ms));
    }

    Bus bus;
    std::vector<int32_t> list;
};

}  // namespace

TEST_F(LineLoss, WithoutResetOnErrorTheLinkLeavesReadyWhileTheLineIsGoneAndComesBackByItself) {
    up(0);
    ASSERT_TRUE(reads_back(1, 0x100));
    const std::string device = bus.device();
    ASSERT_FALSE(descriptors_of(device).empty());
    bus.unplug();
    every_command_fails();
    // A link that cannot deliver is not reported ready: it brings itself up again instead.
    ASSERT_TRUE(wait_for_state(LINK_INITIALIZING)) << "state " << get_velk_state();
    EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_LOST);
    EXPECT_TRUE(descriptors_of(device).empty()) << "the vanished device's descriptor is kept";
    int32_t list_copy[16];
    std::memcpy(list_copy, list.data(), sizeof list_copy);
    EXPECT_EQ(init_velk_config(bus.path().c_str(), 20, 2, 0, 0, list_copy), 0)
        << "an init call while the link brings itself back changes nothing";
    every_command_fails();

    double idle = idle_cpu_ms(milliseconds(2000));
    report("CPU while unplugged and idle, link waiting for its port, over 2000 ms", idle);
    EXPECT_LT(idle, 200.0) << "the server thread must not spin on a dead port";
    EXPECT_EQ(get_velk_state(), LINK_INITIALIZING);
    EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_LOST) << "tries at the absent device are no failures";

    bus.clear_frames();
    ASSERT_TRUE(bus.replug());
    auto back = Clock::now();
    ASSERT_TRUE(wait_for_state(LINK_READY)) << "state " << get_velk_state();
    report("line back to link ready, by itself", ms_since(back));
    EXPECT_TRUE(reads_back(1, 0x101));
    report("line back to first answer, by itself", ms_since(back));
    // The new device heard the whole initialisation before the first command.
    const std::vector<std::string> heard = requests(bus);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), "0 ptrw0300000");
    for (int axis = 0; axis < 3; ++axis) EXPECT_TRUE(reads_back(axis, 0x102)) << axis;
}

// Unplugged while idle: the link learns of it without a command, and closes the descriptor.
TEST_F(LineLoss, AnIdleLinkNoticesItsPortGoneWithinAboutASecond) {
    up(0);
    const std::string device = bus.device();
    bus.unplug();
    auto gone = Clock::now();
    ASSERT_TRUE(wait_for_state(LINK_INITIALIZING, 5000)) << "state " << get_velk_state();
    report("unplugged while idle to the link leaving ready", ms_since(gone));
    EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_LOST);
    EXPECT_TRUE(descriptors_of(device).empty());
    ASSERT_TRUE(bus.replug());
    ASSERT_TRUE(wait_for_state(LINK_READY)) << "state " << get_velk_state();
    EXPECT_TRUE(reads_back(2, 0x100));
}

TEST_F(LineLoss, WithResetOnErrorTheLinkDropsAndANewInitBringsItUpOnceTheLineIsBack) {
    up(1);
    ASSERT_TRUE(reads_back(1, 0x100));
    const std::string device = bus.device();
    bus.unplug();
    int32_t word = kUntouched;
    auto start = Clock::now();
    EXPECT_EQ(read_svmem(1, 0x101, &word), 0);
    EXPECT_LT(Clock::now() - start, kCommandBound);
    EXPECT_EQ(word, kUntouched);
    ASSERT_TRUE(wait_for_state(LINK_WAIT_INIT)) << "the failed transaction drops the link";
    EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_LOST);
    EXPECT_TRUE(descriptors_of(device).empty()) << "the vanished device's descriptor is kept";
    every_command_fails();

    // Init calls while the device is gone: every one hands over, every initialisation fails to
    // open the port, and nothing waits longer than the lock.
    for (int i = 0; i < 5; ++i) {
        auto call = Clock::now();
        EXPECT_EQ(init_velk_config(bus.path().c_str(), 20, 2, 1, 0, list.data()), 0);
        EXPECT_LT(Clock::now() - call, milliseconds(1000));
        ASSERT_TRUE(wait_for_state(LINK_INIT_FAILED)) << "state " << get_velk_state();
    }
    EXPECT_EQ(get_sio_error(), SIO_ERR_PORT_OPEN);
    every_command_fails();

    double idle = idle_cpu_ms(milliseconds(2000));
    report("CPU while unplugged and idle, link down, over 2000 ms", idle);
    EXPECT_LT(idle, 200.0) << "the server thread must not spin while the link is down";

    ASSERT_TRUE(bus.replug());
    auto back = Clock::now();
    ASSERT_EQ(bring_up(bus.path(), list, LinkSettings().reset(1)), 1)
        << "state " << get_velk_state();
    double ready_ms = ms_since(back);
    EXPECT_TRUE(reads_back(1, 0x102));
    report("line back to link ready, by init", ready_ms);
    report("line back to first answer, by init", ms_since(back));
    for (int axis = 0; axis < 3; ++axis) EXPECT_TRUE(reads_back(axis, 0x103)) << axis;
}

// The line goes while several threads are in the middle of their commands, one of them waiting
// for a slow drive, and comes back while they go on.
TEST_F(LineLoss, UnpluggedUnderLoadEveryCallReturnsInTimeAndTheLinkComesBack) {
    up(1);
    bus.set_answer_delay(2, 60);  // its transactions are on the line when the plug is pulled
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<int> late_calls{0};
    std::atomic<int> odd{0};
    std::vector<std::thread> threads;
    for (int axis = 0; axis < 3; ++axis) {
        threads.emplace_back([&, axis] {
            for (int32_t i = 0; !stop.load(); ++i) {
                int32_t address = 0x100 + (i % 0x100);
                int32_t word = kUntouched;
                auto start = Clock::now();
                int32_t r = read_svmem(axis, address, &word);
                if (Clock::now() - start > kCommandBound) ++late_calls;
                ++calls;
                if (r == 1) {
                    ++answered;
                    if (word != Bus::default_word(axis, address)) ++wrong;
                } else if (r != 0 || word != kUntouched) {
                    ++odd;
                } else {
                    std::this_thread::sleep_for(milliseconds(2));
                }
            }
        });
    }
    // The application's side of reset_on_error: hand the configuration over whenever the link
    // has dropped.
    std::thread keeper([&] {
        while (!stop.load()) {
            int32_t state = get_velk_state();
            if (state == LINK_WAIT_INIT || state == LINK_INIT_FAILED) {
                auto l = axis_list_of_mask(kDrives);
                init_velk_config(bus.path().c_str(), 20, 2, 1, 0, l.data());
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
    });

    std::this_thread::sleep_for(milliseconds(300));
    bus.unplug();
    std::this_thread::sleep_for(milliseconds(1000));
    int answered_before = answered.load();
    ASSERT_TRUE(bus.replug());
    auto back = Clock::now();
    auto deadline = back + std::chrono::seconds(10);
    while (answered.load() == answered_before && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    double recovered = ms_since(back);
    std::this_thread::sleep_for(milliseconds(300));
    stop = true;
    for (auto& t : threads) t.join();
    keeper.join();

    EXPECT_GT(answered.load(), answered_before) << "the link must come back after the replug";
    report("line back to first answer under load, reset_on_error 1", recovered);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(odd.load(), 0) << "a failure is 0 with nothing written";
    EXPECT_EQ(late_calls.load(), 0) << "of " << calls.load() << " calls";
    bus.set_answer_delay(2, 0);
    for (int axis = 0; axis < 3; ++axis) EXPECT_TRUE(reads_back(axis, 0x200)) << axis;
}

// Stopping the channel is never held up by a line that has gone, with or without a break, nor
// by a transaction still on the line (a silent drive, the 1000 ms time-out, three attempts)
// whose caller gave up; the break then goes out beside it.
TEST_F(LineLoss, ClosingOnADeadLineOrBesideARunningTransactionReturnsPromptly) {
    struct Case {
        const char* name;
        int32_t (*close)();
        bool unplugged;
    } cases[] = {
        {"close_velk, line gone", close_velk, true},
        {"close_velk_brk, line gone", close_velk_brk, true},
        {"close_velk, transaction running", close_velk, false},
        {"close_velk_brk, transaction running", close_velk_brk, false},
    };
    for (const Case& c : cases) {
        if (!bus.plugged()) {
            ASSERT_TRUE(bus.replug());
        }
        fresh_channel();
        up(0);
        if (c.unplugged) {
            bus.unplug();
            EXPECT_EQ(check_status(0), 0) << c.name;
        } else {
            bus.inject(0, velk::sim::Fault::silent, 3);
            int32_t value = kUntouched;
            int32_t error = kUntouched;
            EXPECT_EQ(memcmd_form3("V6", 0, 0, 0, &value, &error), 0) << c.name;
            EXPECT_EQ(value, kUntouched);
        }
        auto start = Clock::now();
        EXPECT_EQ(c.close(), 1) << c.name;
        EXPECT_LT(Clock::now() - start, milliseconds(1500)) << c.name;
        EXPECT_EQ(check_status(0), 0) << c.name << ": no command after the close";
        bus.clear_faults();
    }
}
