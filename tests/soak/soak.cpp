// Soak: sixteen application threads, one per simulated drive, send commands at once while the
// drives misbehave at set rates: silence, late answers, bad checksums, wrong axis digits,
// short frames and line noise. Every answer must identify its command: a read answers with
// Bus::default_word of its axis and address, a word written reads back as written, a status
// query answers with the idle drive's status word. Mismatches must be zero, every failure must
// be a plain 0 with nothing written through the outputs, within the documented waits, and once
// the faults stop every drive must answer again: at once while the link stays up
// (reset_on_error 0), and once the application has brought the link up again after a drop
// (reset_on_error 1).
//
// Late answers. Nothing on the wire tells one answer from another, so a drive that answers
// after the library's whole transaction is over could be heard by the next transaction to the
// same axis; the library keeps the axis quiet for 150 ms after the last answer was due, and the
// next request's purge drops what came meanwhile. The late drives here answer 310 to 324 ms after
// the request: at 9600 baud (code 4) with retry count 2 and the 100 ms time-out an attempt lasts
// 100 + 16 x 2 + 1 = 133 ms, a drive busy with its late answer ignores the second attempt, and a
// third does not fit in the 270 ms that a transaction may run after its caller got the lock. So
// the transaction ends unanswered and the late answer falls into the quiet period. The drives
// with late answers (the even axes) have no other fault, and the odd axes get all the others:
// silence, short frames, bad checksums, wrong axis digits and noise.
//
// Words written. A "W4" whose answer is lost goes out again only after a "T4" to its address.
// The words written lie four apart in 0x300..0x3FF, away from the words read at 0x100..0x2FF.
// After a failed write the word holds its old value or the new one; the read back must find one
// of them.
//
// Failures are told apart by what the library reports (get_velk_state, get_com_errlog) and by
// what reached the line, which the simulator sees: nothing (the resource lock was not had within
// 300 ms), an exchange that outlasted the caller's 300 ms, or one whose every attempt was
// refused within them.
//
// Beside the sixteen, one more thread copies the trace (get_trx_buf) all the time: the frame
// sent must always come out whole, never as parts of two.
//
// Running it: ctest runs a short soak in each link mode (25000 commands each). By hand, from
// the build directory:
//   tests/velk_soak --long           a million commands in all: 500000 in each link mode
//   tests/velk_soak --commands N     N commands in each link mode
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_link.h"
#include "support/test_env.h"
#include "velkcom.h"
#include "velksim/bus.h"

namespace {

using namespace velk::test;
using velk::sim::Bus;
using velk::sim::Fault;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kAxes = 16;
constexpr int32_t kBaudCode = 4;
constexpr int32_t kRetries = 2;
constexpr int32_t kReadBase = 0x100;
constexpr int32_t kReadWords = 0x200;
constexpr int32_t kWriteBase = 0x300;
constexpr int32_t kWriteStride = 4;
constexpr int32_t kWriteWords = 0x100 / kWriteStride;
constexpr auto kCallerWait = milliseconds(300);
// Lock and answer wait, 300 ms each, per exchange, with room for a loaded machine.
constexpr auto kExchangeBound = milliseconds(2000);
constexpr auto kRecoveryBound = std::chrono::seconds(20);

long g_commands_per_mode = 16000;

// ---- the faults --------------------------------------------------------------------------

enum AxisSet { kEvenAxes = 1, kOddAxes = 2 };

struct FaultRule {
    const char* what;
    Fault fault;
    double rate;  // per answer of each drive of the set
    int param;
    int axes;
};

int late_ms(int axis) {
    return 310 + 2 * (axis / 2);
}  // 310..324

const FaultRule kFaultRules[] = {
    {"late answer, 310-324 ms", Fault::late, 0.004, 0, kEvenAxes},
    {"silence", Fault::silent, 0.005, 0, kOddAxes},
    {"short frame, 6 bytes", Fault::short_frame, 0.005, 6, kOddAxes},
    {"bad checksum", Fault::bad_checksum, 0.02, 0, kOddAxes},
    {"wrong axis digit", Fault::wrong_axis, 0.02, 0, kOddAxes},
    {"noise before the answer", Fault::garbage, 0.01, 4, kOddAxes},
    {"noise after the answer", Fault::garbage, 0.01, -3, kOddAxes},
};

void inject_faults(Bus& bus) {
    uint32_t seed = 1;
    for (const FaultRule& rule : kFaultRules) {
        for (int axis = 0; axis < kAxes; ++axis) {
            if (!(rule.axes & (axis % 2 == 0 ? kEvenAxes : kOddAxes))) continue;
            int param = rule.fault == Fault::late ? late_ms(axis) : rule.param;
            bus.inject_rate(axis, rule.fault, rule.rate, param, seed++);
        }
    }
}

// ---- what reached the line during one call -------------------------------------------------

// Fed by the simulator with every frame it receives. A call names the commands it will send;
// only frames carrying them count for it, so that a retry of an earlier call's transaction is
// never taken for this call's.
class LineWatch {
public:
    struct Seen {
        int frames = 0;
        int second_frames = 0;  // frames of the call's second command (the "W4" of a write)
        Clock::time_point exchange_start;  // first frame of the last command seen
    };

    void begin(int axis, const std::string& first, const std::string& second = {}) {
        Axis& a = axes_[static_cast<size_t>(axis)];
        std::lock_guard<std::mutex> lock(a.mutex);
        a.first = first;
        a.second = second;
        a.seen = Seen{};
        a.last_kind = 0;
    }

    Seen end(int axis) {
        Axis& a = axes_[static_cast<size_t>(axis)];
        std::lock_guard<std::mutex> lock(a.mutex);
        return a.seen;
    }

    void on_frame(const velk::sim::ReceivedFrame& frame) {
        if (frame.enq || frame.axis < 0 || frame.axis >= kAxes) return;
        Axis& a = axes_[static_cast<size_t>(frame.axis)];
        std::lock_guard<std::mutex> lock(a.mutex);
        int kind = frame.command == a.first                           ? 1
                   : (!a.second.empty() && frame.command == a.second) ? 2
                                                                      : 0;
        if (kind == 0) return;
        ++a.seen.frames;
        if (kind == 2) ++a.seen.second_frames;
        if (kind != a.last_kind) {
            a.seen.exchange_start = frame.at;
        } else {
            ++repeats_;
        }
        if (frame.busy) ++ignored_;
        a.last_kind = kind;
    }

    // Requests sent again after a refused or missing answer.
    uint64_t repeats() const { return repeats_.load(); }
    // Requests a drive ignored while its late answer was still to come.
    uint64_t ignored() const { return ignored_.load(); }

private:
    struct Axis {
        std::mutex mutex;
        std::string first;
        std::string second;
        Seen seen;
        int last_kind = 0;
    };
    std::array<Axis, kAxes> axes_;
    std::atomic<uint64_t> repeats_{0};
    std::atomic<uint64_t> ignored_{0};
};

std::string command_text(const char* code, int32_t operand) {
    char text[12];
    std::snprintf(text, sizeof text, "%s%08X0", code, static_cast<uint32_t>(operand));
    return text;
}

// ---- tallies -----------------------------------------------------------------------------

enum Op { kRead, kStatus, kWrite, kReadBack, kOpCount };
const char* const kOpNames[kOpCount] = {"read_svmem", "check_status", "write_svmem", "read back"};

enum Kind {
    kLinkNotReady,
    kNothingSent,
    kAnswerTooLate,
    kEveryAttemptRefused,
    kWriteStoppedBeforeW4,
    kKindCount
};
const char* const kKindNames[kKindCount] = {
    "link not ready (0 at once)",
    "nothing sent: resource lock not had within 300 ms",
    "no answer within the caller's 300 ms",
    "every attempt refused within the 300 ms",
    "write_svmem: T4 failed or its W4 got no lock",
};

struct Tally {
    uint64_t sent[kOpCount] = {};
    uint64_t answered[kOpCount] = {};
    uint64_t failed[kOpCount] = {};
    uint64_t mismatched[kOpCount] = {};
    uint64_t kinds[kKindCount] = {};
    uint64_t wrote_on_failure = 0;  // an output changed although the call returned 0
    uint64_t odd_result = 0;        // neither 0 nor 1
    uint64_t over_bound = 0;        // a call that outlasted its documented waits
    uint64_t line_errors = 0;       // failures after which get_com_errlog was not 0
    Clock::duration longest[kOpCount] = {};
    std::vector<std::string> examples;  // the first mismatches, described

    void add(const Tally& o) {
        for (int i = 0; i < kOpCount; ++i) {
            sent[i] += o.sent[i];
            answered[i] += o.answered[i];
            failed[i] += o.failed[i];
            mismatched[i] += o.mismatched[i];
            longest[i] = std::max(longest[i], o.longest[i]);
        }
        for (int i = 0; i < kKindCount; ++i) kinds[i] += o.kinds[i];
        wrote_on_failure += o.wrote_on_failure;
        odd_result += o.odd_result;
        over_bound += o.over_bound;
        line_errors += o.line_errors;
        for (const std::string& e : o.examples)
            if (examples.size() < 10) examples.push_back(e);
    }
    uint64_t total(const uint64_t (&counts)[kOpCount]) const {
        uint64_t sum = 0;
        for (uint64_t c : counts) sum += c;
        return sum;
    }
};

// ---- the run -----------------------------------------------------------------------------

enum class Phase { faults, stopping, recovery, done };

struct Shared {
    LineWatch watch;  // before the bus, whose serving thread feeds it until the bus is gone
    Bus bus;
    std::atomic<long> budget{0};
    std::atomic<Phase> phase{Phase::faults};
    Clock::time_point recovery_start;  // written before phase becomes recovery
    std::array<uint32_t, kAxes> idle_status{};
    int32_t reset_on_error = 0;
    // The application's own link keeper (reset_on_error 1): brings the link up after a drop.
    std::atomic<bool> keeper_paused{false};
    std::atomic<bool> keeper_stop{false};
    std::atomic<uint64_t> hand_overs{0};
    std::atomic<uint64_t> drops{0};
    // The trace reader's findings.
    std::atomic<uint64_t> trace_copies{0};
    std::atomic<uint64_t> torn_copies{0};
};

bool link_is_ready() {
    return get_velk_state() == LINK_READY;
}

class Worker {
public:
    Worker(Shared& shared, int axis)
        : s_(shared), axis_(axis), random_(static_cast<uint32_t>(axis) * 7919u + 17u) {
        for (int32_t i = 0; i < kWriteWords; ++i) {
            int32_t address = kWriteBase + i * kWriteStride;
            possible_[static_cast<size_t>(i)] = {Bus::default_word(axis, address)};
        }
    }

    void run() {
        for (;;) {
            Phase phase = s_.phase.load();
            if (phase == Phase::done) return;
            if (phase == Phase::faults) {
                int op = pick();
                long cost = op == kWrite ? 2 : 1;
                if (s_.budget.fetch_sub(cost) > 0) {
                    one(op, faults_);
                    continue;
                }
            } else if (phase == Phase::recovery && !recovered()) {
                Clock::time_point started = Clock::now();
                if (one(kRead, recovery_) && started >= s_.recovery_start) {
                    recovered_at_ = Clock::now();
                    recovered_.store(true, std::memory_order_release);
                }
                continue;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    }

    const Tally& faults() const { return faults_; }
    const Tally& recovery() const { return recovery_; }
    bool recovered() const { return recovered_.load(std::memory_order_acquire); }
    Clock::time_point recovered_at() const { return recovered_at_; }  // once recovered()

private:
    int pick() {
        uint32_t roll = random_() % 100;
        if (roll < 70) return kRead;
        if (roll < 85) return kStatus;
        return kWrite;
    }

    // One operation (a write with its read back); true when it was answered correctly.
    bool one(int op, Tally& t) {
        switch (op) {
            case kRead: {
                int32_t address = kReadBase + static_cast<int32_t>(read_index_++ % kReadWords);
                int32_t expected = Bus::default_word(axis_, address);
                return read(kRead, address, {expected}, t);
            }
            case kStatus:
                return status(t);
            default:
                return write(t);
        }
    }

    void timed(int op, Tally& t, Clock::time_point start, int exchanges) {
        Clock::duration took = Clock::now() - start;
        t.longest[op] = std::max(t.longest[op], took);
        if (took > kExchangeBound * exchanges) ++t.over_bound;
    }

    // Why a call that returned 0 failed, from the link state around it and the line.
    Kind classify(bool ready_before, const LineWatch::Seen& seen, Clock::time_point end) {
        if (seen.frames == 0) {
            return !ready_before || !link_is_ready() ? kLinkNotReady : kNothingSent;
        }
        // The caller's wait starts a moment before its request reaches the line.
        return end - seen.exchange_start >= kCallerWait - milliseconds(10) ? kAnswerTooLate
                                                                           : kEveryAttemptRefused;
    }

    void failed(int op, Tally& t, Kind kind) {
        ++t.failed[op];
        ++t.kinds[kind];
        if (get_com_errlog() != 0) ++t.line_errors;
        // A program would not hammer a link that is down; neither does the soak.
        if (kind == kLinkNotReady) std::this_thread::sleep_for(milliseconds(5));
    }

    void mismatch(int op, Tally& t, const std::string& what) {
        ++t.mismatched[op];
        if (t.examples.size() < 10) {
            t.examples.push_back("axis " + std::to_string(axis_) + " " + kOpNames[op] + ": " +
                                 what);
        }
    }

    bool read(int op, int32_t address, const std::vector<int32_t>& allowed, Tally& t) {
        const int32_t untouched = ~allowed.front();
        int32_t word = untouched;
        bool ready = link_is_ready();
        s_.watch.begin(axis_, command_text("R4", address));
        Clock::time_point start = Clock::now();
        int32_t result = read_svmem(axis_, address, &word);
        Clock::time_point end = Clock::now();
        timed(op, t, start, 1);
        ++t.sent[op];
        if (result == 1) {
            ++t.answered[op];
            if (std::find(allowed.begin(), allowed.end(), word) == allowed.end()) {
                char text[96];
                std::snprintf(text, sizeof text, "address 0x%X gave %08X, expected %08X", address,
                              static_cast<uint32_t>(word), static_cast<uint32_t>(allowed.front()));
                mismatch(op, t, text);
                return false;
            }
            last_read_ = word;
            return true;
        }
        if (result != 0) ++t.odd_result;
        if (word != untouched) ++t.wrote_on_failure;
        failed(op, t, classify(ready, s_.watch.end(axis_), end));
        return false;
    }

    bool status(Tally& t) {
        bool ready = link_is_ready();
        s_.watch.begin(axis_, "n0000000000");
        Clock::time_point start = Clock::now();
        int32_t result = check_status(axis_);
        Clock::time_point end = Clock::now();
        timed(kStatus, t, start, 1);
        ++t.sent[kStatus];
        if (result == 1) {
            ++t.answered[kStatus];
            uint8_t bytes[4] = {};
            if (get_status(axis_, bytes) != 1) return true;  // the link dropped just now
            uint32_t word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                            static_cast<uint32_t>(bytes[2]) << 16 |
                            static_cast<uint32_t>(bytes[3]) << 24;
            if (word != s_.idle_status[static_cast<size_t>(axis_)]) {
                char text[64];
                std::snprintf(text, sizeof text, "status %08X, expected %08X", word,
                              s_.idle_status[static_cast<size_t>(axis_)]);
                mismatch(kStatus, t, text);
                return false;
            }
            return true;
        }
        if (result != 0) ++t.odd_result;
        failed(kStatus, t, classify(ready, s_.watch.end(axis_), end));
        return false;
    }

    bool write(Tally& t) {
        const size_t slot = write_index_++ % kWriteWords;
        const int32_t address = kWriteBase + static_cast<int32_t>(slot) * kWriteStride;
        std::vector<int32_t>& possible = possible_[slot];
        int32_t value = static_cast<int32_t>(random_());
        while (std::find(possible.begin(), possible.end(), value) != possible.end()) ++value;

        bool ready = link_is_ready();
        s_.watch.begin(axis_, command_text("T4", address), command_text("W4", value));
        Clock::time_point start = Clock::now();
        int32_t result = write_svmem(axis_, address, &value);
        Clock::time_point end = Clock::now();
        timed(kWrite, t, start, 2);
        ++t.sent[kWrite];
        if (result == 1) {
            ++t.answered[kWrite];
            possible = {value};
        } else {
            if (result != 0) ++t.odd_result;
            possible.push_back(value);
            LineWatch::Seen seen = s_.watch.end(axis_);
            Kind kind = seen.frames > 0 && seen.second_frames == 0 ? kWriteStoppedBeforeW4
                                                                   : classify(ready, seen, end);
            failed(kWrite, t, kind);
        }
        if (!read(kReadBack, address, possible, t)) return false;
        possible = {last_read_};
        return result == 1;
    }

    Shared& s_;
    const int axis_;
    std::mt19937 random_;
    uint32_t read_index_ = 0;
    size_t write_index_ = 0;
    int32_t last_read_ = 0;
    std::array<std::vector<int32_t>, kWriteWords> possible_;  // what each word may hold now
    Tally faults_;
    Tally recovery_;
    std::atomic<bool> recovered_{false};
    Clock::time_point recovered_at_;  // written before recovered_
};

// The last frame sent, as get_trx_buf copies it beside the traffic: nothing yet, the all-ENQ
// frame or a whole request, never parts of two.
bool whole_request(const uint8_t* tx) {
    static const uint8_t kNothing[16] = {};
    if (std::memcmp(tx, kNothing, 16) == 0) return true;
    if (tx[0] != 0x02 || tx[15] != 0x03) return false;
    bool enq = true;
    for (int i = 1; i < 15; ++i) enq = enq && tx[i] == 0x05;
    if (enq) return true;
    auto hex = [](uint8_t c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (hex(tx[1]) < 0 || hex(tx[13]) < 0 || hex(tx[14]) < 0) return false;
    unsigned sum = static_cast<unsigned>(hex(tx[13]) * 16 + hex(tx[14]));
    for (int i = 1; i <= 12; ++i) sum += tx[i];
    return (sum & 0xFF) == 0;
}

void read_trace(Shared& s) {
    while (s.phase.load() != Phase::done) {
        uint8_t rx[16];
        uint8_t tx[16];
        if (get_trx_buf(rx, tx) != 1 || !whole_request(tx)) ++s.torn_copies;
        ++s.trace_copies;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The application's side of reset_on_error: whenever the link has dropped, hand the
// configuration over again until it is ready.
void keep_link(Shared& s, const std::string& port) {
    bool was_down = false;
    while (!s.keeper_stop.load()) {
        if (!s.keeper_paused.load()) {
            int32_t state = get_velk_state();
            if (state == LINK_WAIT_INIT || state == LINK_INIT_FAILED) {
                if (!was_down && state == LINK_WAIT_INIT) ++s.drops;
                was_down = true;
                auto list = axis_list_of_mask(0xFFFF);
                init_velk_config(port.c_str(), kBaudCode, kRetries, s.reset_on_error, 0,
                                 list.data());
                ++s.hand_overs;
            } else if (state == LINK_READY) {
                was_down = false;
            }
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
}

double percent(uint64_t part, uint64_t whole) {
    return whole ? 100.0 * part / whole : 0.0;
}

void print_report(const Shared& s, const Tally& t, const Tally& r, double seconds,
                  double recovery_ms, double bring_up_ms) {
    std::printf(
        "\n==== soak, reset_on_error %d: %d threads, %d drives, baud code %d, retry count %d\n",
        s.reset_on_error, kAxes, kAxes, kBaudCode, kRetries);
    std::printf("fault rates per answer:\n");
    for (const FaultRule& rule : kFaultRules) {
        const char* axes = rule.axes == kEvenAxes ? "even drives" : "odd drives";
        std::printf("  %-26s %5.2f %%  %s\n", rule.what, rule.rate * 100, axes);
    }
    uint64_t sent = t.total(t.sent);
    uint64_t failed = t.total(t.failed);
    std::printf("commands under faults: %" PRIu64 " in %.1f s (%.0f a second)\n", sent, seconds,
                seconds > 0 ? sent / seconds : 0.0);
    for (int op = 0; op < kOpCount; ++op) {
        std::printf("  %-13s sent %8" PRIu64 "  answered %8" PRIu64 "  failed %7" PRIu64
                    "  mismatched %" PRIu64 "  longest %.0f ms\n",
                    kOpNames[op], t.sent[op], t.answered[op], t.failed[op], t.mismatched[op],
                    std::chrono::duration<double, std::milli>(t.longest[op]).count());
    }
    std::printf("  answered %" PRIu64 " (%.2f %%), failed %" PRIu64
                " (%.2f %%), mismatched %" PRIu64 "\n",
                t.total(t.answered), percent(t.total(t.answered), sent), failed,
                percent(failed, sent), t.total(t.mismatched));
    std::printf("failures by kind:\n");
    for (int k = 0; k < kKindCount; ++k)
        std::printf("  %-52s %7" PRIu64 "\n", kKindNames[k], t.kinds[k]);
    std::printf("  failures with line errors in get_com_errlog     %7" PRIu64 "\n", t.line_errors);
    std::printf("  outputs written on failure %" PRIu64 ", results other than 0 and 1 %" PRIu64
                ", calls past their waits %" PRIu64 "\n",
                t.wrote_on_failure, t.odd_result, t.over_bound);
    std::printf("on the line: %zu requests, %" PRIu64 " answers, %" PRIu64
                " requests sent again, %" PRIu64 " ignored by a drive with a late answer pending\n",
                s.bus.frame_count(), s.bus.answers_sent(), s.watch.repeats(), s.watch.ignored());
    std::printf("trace copies taken beside the traffic %" PRIu64 ", torn %" PRIu64 "\n",
                s.trace_copies.load(), s.torn_copies.load());
    if (s.reset_on_error)
        std::printf("link drops seen by the application %" PRIu64 ", hand-overs %" PRIu64
                    ", last bring-up %.0f ms\n",
                    s.drops.load(), s.hand_overs.load(), bring_up_ms);
    std::printf("after the faults stopped: every drive answered within %.0f ms (%" PRIu64
                " commands, %" PRIu64 " failed, %" PRIu64 " mismatched)\n",
                recovery_ms, r.total(r.sent), r.total(r.failed), r.total(r.mismatched));
    for (const std::string& e : t.examples) std::printf("  mismatch: %s\n", e.c_str());
    std::fflush(stdout);
}

void soak(int32_t reset_on_error) {
    fresh_channel();
    Shared s;
    s.reset_on_error = reset_on_error;
    s.bus.set_log_limit(256);
    s.bus.set_frame_observer([&s](const velk::sim::ReceivedFrame& f) { s.watch.on_frame(f); });
    ASSERT_TRUE(s.bus.start(0xFFFF));
    auto list = axis_list_of_mask(0xFFFF);
    ASSERT_EQ(bring_up(s.bus.path(), list,
                       LinkSettings().baud(kBaudCode).retries(kRetries).reset(reset_on_error)),
              1);
    for (int axis = 0; axis < kAxes; ++axis)
        s.idle_status[static_cast<size_t>(axis)] = s.bus.drive(axis).status_word;
    s.budget = g_commands_per_mode;
    inject_faults(s.bus);

    std::thread keeper;
    if (reset_on_error) keeper = std::thread(keep_link, std::ref(s), s.bus.path());
    std::vector<std::unique_ptr<Worker>> workers;
    for (int axis = 0; axis < kAxes; ++axis) workers.push_back(std::make_unique<Worker>(s, axis));
    Clock::time_point started = Clock::now();
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
    threads.emplace_back(read_trace, std::ref(s));

    while (s.budget.load() > 0) std::this_thread::sleep_for(milliseconds(20));
    double fault_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    s.phase = Phase::stopping;
    s.bus.clear_faults();
    double bring_up_ms = 0;
    if (reset_on_error) {
        // The faults end with a drop: three silent answers fail the next transaction. The
        // keeper waits, so that the link is down when the faults are over.
        s.keeper_paused = true;
        s.bus.inject(-1, Fault::silent, kRetries + 1);
        auto deadline = Clock::now() + std::chrono::seconds(10);
        int32_t probe = 0;
        for (;;) {
            int32_t state = get_velk_state();
            if (state == LINK_WAIT_INIT || state == LINK_INIT_FAILED) break;
            if (Clock::now() > deadline) break;
            if (state == LINK_READY)
                read_svmem(0, kReadBase, &probe);
            else
                std::this_thread::sleep_for(milliseconds(2));
        }
        EXPECT_NE(get_velk_state(), LINK_READY) << "the closing silence must drop the link";
        s.bus.clear_faults();
    }
    s.recovery_start = Clock::now();
    s.phase = Phase::recovery;
    if (reset_on_error) {
        s.keeper_paused = false;
        auto deadline = s.recovery_start + kRecoveryBound;
        while (!link_is_ready() && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
        bring_up_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - s.recovery_start).count();
    }
    auto deadline = s.recovery_start + kRecoveryBound;
    auto all_recovered = [&] {
        for (auto& w : workers)
            if (!w->recovered()) return false;
        return true;
    };
    while (!all_recovered() && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    s.phase = Phase::done;
    for (auto& t : threads) t.join();
    s.keeper_stop = true;
    if (keeper.joinable()) keeper.join();

    Tally faults;
    Tally recovery;
    Clock::time_point last = s.recovery_start;
    for (auto& w : workers) {
        faults.add(w->faults());
        recovery.add(w->recovery());
        if (w->recovered()) last = std::max(last, w->recovered_at());
    }
    double recovery_ms = std::chrono::duration<double, std::milli>(last - s.recovery_start).count();
    print_report(s, faults, recovery, fault_seconds, recovery_ms, bring_up_ms);

    for (int axis = 0; axis < kAxes; ++axis)
        EXPECT_TRUE(workers[static_cast<size_t>(axis)]->recovered())
            << "drive " << axis << " did not answer again after the faults stopped";
    EXPECT_EQ(faults.total(faults.mismatched) + recovery.total(recovery.mismatched), 0u);
    EXPECT_EQ(faults.wrote_on_failure + recovery.wrote_on_failure, 0u);
    EXPECT_EQ(faults.odd_result + recovery.odd_result, 0u);
    EXPECT_EQ(faults.over_bound + recovery.over_bound, 0u);
    EXPECT_EQ(s.torn_copies.load(), 0u) << "get_trx_buf copied a frame while it changed";
    EXPECT_GE(faults.total(faults.sent), static_cast<uint64_t>(g_commands_per_mode));
    // The soak means something only when most commands that met a ready link got through and
    // the faults did bite. (Under reset_on_error a failed exchange drops the link, and until the
    // application has brought it up again its commands fail at once.)
    EXPECT_GT(faults.total(faults.answered),
              (faults.total(faults.sent) - faults.kinds[kLinkNotReady]) / 2);
    EXPECT_GT(faults.kinds[kAnswerTooLate] + faults.kinds[kEveryAttemptRefused], 0u);
    EXPECT_GT(s.watch.repeats(), 0u);
    EXPECT_GT(s.watch.ignored(), 0u);

    // A last word with every drive, one after another on a quiet line.
    for (int axis = 0; axis < kAxes; ++axis) {
        int32_t word = 0;
        EXPECT_EQ(read_svmem(axis, kReadBase + 1, &word), 1) << "drive " << axis;
        EXPECT_EQ(word, Bus::default_word(axis, kReadBase + 1)) << "drive " << axis;
    }
    close_velk();
}

TEST(Soak, AnswersStayWithTheirCommandsWhileTheLinkStaysUp) {
    soak(0);
}

TEST(Soak, AnswersStayWithTheirCommandsAcrossDropsOfTheLink) {
    soak(1);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            g_commands_per_mode = 500000;
        } else if (std::strcmp(argv[i], "--commands") == 0 && i + 1 < argc) {
            g_commands_per_mode = std::max(1L, std::strtol(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: velk_soak [gtest options] [--long | --commands N]\n");
            return 2;
        }
    }
    // The shared object claimed a channel when it was loaded; claim again in a namespace of
    // this process's own, so that a soak never meets another test.
    close_velk();
    use_private_namespace();
    reopen_velk();
    return RUN_ALL_TESTS();
}
