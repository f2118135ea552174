// The bus: the serving thread that owns the pty, the frame parser, the answer queue with its
// timing, and the lock that the callers' accessors share with it.
#include "velksim/bus.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "drive.h"
#include "faults.h"
#include "pty.h"
#include "velkcom_text.h"
#include "wire.h"

namespace velk::sim {

namespace {

using Clock = std::chrono::steady_clock;

// An axis travels as one hex digit in a request, and Bus::start takes presence as a 16-bit mask,
// so this limit is tied to both and to the per-axis arrays in Impl.
constexpr int kAxes = 16;
// Longest the serving loop sleeps: even on a quiet line the present drives are advanced about this
// often.
constexpr auto kTick = std::chrono::milliseconds(20);

bool valid_axis(int axis) {
    return axis >= 0 && axis < kAxes;
}

// Splits a frame by fixed offsets: byte 1 is the axis digit, bytes 2 to 12 the eleven command
// characters, 13 and 14 the checksum in hex, 15 the end mark. A bad frame is still returned, with
// its flags false, so that on_frame can log it. An ENQ frame has none of these fields, hence axis
// -1 and both checks passed.
ReceivedFrame decode_request(const wire::Frame& bytes, Clock::time_point at) {
    ReceivedFrame frame{};
    frame.bytes = bytes;
    frame.at = at;
    frame.rate_ok = true;
    frame.enq = wire::is_enq_frame(bytes);
    if (frame.enq) {
        frame.axis = -1;
        frame.checksum_ok = true;
        frame.etx_ok = true;
        return frame;
    }
    frame.axis = wire::hex_digit_value(bytes[1]);
    frame.command.assign(bytes.begin() + 2, bytes.begin() + 13);
    int high = wire::hex_digit_value(bytes[13]);
    int low = wire::hex_digit_value(bytes[14]);
    // Both digits must be valid before they are combined, or a negative digit value could wrap
    // into a byte that happens to match. The characters '3' and 'A' give 3 * 16 + 10 = 58.
    frame.checksum_ok = high >= 0 && low >= 0 &&
                        static_cast<uint8_t>(high * 16 + low) == wire::checksum(bytes.data());
    frame.etx_ok = bytes[15] == wire::kEtx;
    return frame;
}

}  // namespace

// Gives a repeatable value that depends on axis and address alone. The arithmetic is unsigned so
// that overflow wraps: axis 0, address 1 gives 2654435761, which reads as -1640531535 when signed.
// The multiplier is odd, so on one axis no two addresses share a word.
int32_t Bus::default_word(int axis, int32_t address) {
    uint32_t mixed =
        (static_cast<uint32_t>(axis) << 24) ^ (static_cast<uint32_t>(address) * 2654435761u);
    return static_cast<int32_t>(mixed);
}

// Point words are mapped into the address range from 0x10000 up, kPointEntries to a point. Two
// points stay apart only while offset is below kPointEntries.
int32_t Bus::default_point_word(int axis, int point, int offset) {
    return default_word(axis, 0x10000 + point * kPointEntries + offset);
}

int Bus::baud_for_code(int code) {
    const int32_t rate = velk_baud_rate(code);
    return rate < 0 ? 9600 : rate;  // a drive runs an unknown code at 9600, as the library does
}

struct Bus::Impl {
    // The drive list is filled once and never resized, so the pointers that drive_at hands out
    // stay valid. If eventfd fails, wake_fd is negative and Bus::start refuses to run.
    Impl() {
        for (int axis = 0; axis < kAxes; ++axis) drives.emplace_back(axis);
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        base_real = Clock::now();
    }
    // The serving thread must be joined by now, since it polls wake_fd and a joinable std::thread
    // may not be destroyed. Bus::~Bus sees to that by calling stop.
    ~Impl() {
        if (wake_fd >= 0) close(wake_fd);
    }

    // --- state shared with the serving thread, under mutex ---
    mutable std::mutex mutex;
    // Mutable, like the mutex, so that const accessors can lock and wait.
    mutable std::condition_variable frames_changed;
    std::vector<Drive> drives;
    std::array<int, kAxes> delay_ms{};
    // When the last byte of the axis's latest answer is due. A request that arrived earlier is
    // logged as busy and gets no answer.
    std::array<Clock::time_point, kAxes> busy_until{};
    std::array<Responder, kAxes> responders;
    FaultPlan faults;
    std::deque<ReceivedFrame> log;
    std::deque<SentAnswer> sent;
    // Caps log and sent separately; total_frames keeps counting after old entries have been
    // dropped.
    size_t log_limit = 100000;
    size_t total_frames = 0;
    // Bytes that never became part of a whole frame: strays before a start byte and abandoned
    // partial frames.
    uint64_t noise = 0;
    uint64_t answers = 0;
    FrameObserver observer;
    bool pacing = false;
    bool check_speed = false;
    int partial_timeout_ms = 10;
    int baud_code = 4;
    int pending_code = 4;  // written at the baud code's address since the last "ptrw"
    // ENQ frames since the last accepted "ptrw". Other frames do not reset it, and only the third
    // one has an effect.
    int enq_count = 0;
    bool plugged = false;
    std::string link_path;
    std::string device;

    bool manual_clock = false;
    double manual_now = 0;
    double time_scale = 1;
    // Model time in seconds at the moment base_real. The two are a pair and must be changed
    // together.
    double base_model = 0;
    Clock::time_point base_real;

    struct Output {
        Clock::time_point start;
        Clock::duration per_byte;  // zero: all at once at start
        std::vector<uint8_t> bytes;
        // How many of the bytes have already been written to the pty.
        size_t sent;
    };
    std::vector<Output> outputs;

    // --- lifecycle, under lifecycle; the serving thread reads pty only while it runs ---
    std::mutex lifecycle;
    Pty pty;
    std::thread server;
    std::atomic<bool> stop_requested{false};
    int wake_fd = -1;
    std::string link_dir;  // ours to remove, empty when the caller named the link
    // Stays true while unplugged; whether server is joinable tells the two states apart.
    std::atomic<bool> started{false};

    // --- the serving thread's own ---
    std::vector<uint8_t> partial;
    Clock::time_point partial_since;

    // Needs the mutex held. With base_model 5 and time_scale 0.5, two real seconds after base_real
    // the result is 6.
    double model_now() const {
        if (manual_clock) return manual_now;
        return base_model +
               std::chrono::duration<double>(Clock::now() - base_real).count() * time_scale;
    }

    // Needs the mutex held. The drive is brought up to the present model time first, so callers
    // neither read nor change a stale state. An axis out of range gives null, which callers must
    // test.
    Drive* drive_at(int axis) {
        if (!valid_axis(axis)) return nullptr;
        Drive* drive = &drives[static_cast<size_t>(axis)];
        drive->advance(model_now());
        return drive;
    }

    // Makes ppoll in serve return at once, so that stop_server need not wait out the tick.
    void wake() {
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }

    // --- serving ---

    void serve();
    void feed(const uint8_t* bytes, size_t count, Clock::time_point now);
    void expire_partial(Clock::time_point now);
    void on_frame(const wire::Frame& bytes, Clock::time_point at);
    std::string model_answer(int axis, const std::string& command);
    void schedule(int axis, const std::string& command, std::vector<uint8_t> bytes,
                  Clock::time_point at, int delay);
    Clock::time_point flush(Clock::time_point now);

    bool start_server();
    void stop_server();
};

// Each pass sends what is due, sleeps until the next output byte, partial-frame timeout or tick,
// then reads, expires, advances the drives and sends again. The mutex is free during the sleep and
// while feed runs, so accessors are not held up and feed can lock for itself.
void Bus::Impl::serve() {
    uint8_t buffer[4096];
    while (!stop_requested.load()) {
        Clock::time_point now = Clock::now();
        Clock::time_point deadline = now + kTick;
        {
            std::lock_guard<std::mutex> lock(mutex);
            deadline = std::min(deadline, flush(now));
            if (!partial.empty())
                deadline = std::min(deadline,
                                    partial_since + std::chrono::milliseconds(partial_timeout_ms));
        }
        // The deadline may already have passed, for instance after a short write in flush; the
        // wait is then zero, not negative.
        auto wait = std::max(Clock::duration::zero(), deadline - now);
        auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        // ppoll takes nanoseconds, which matters because a paced byte can be due in less than a
        // millisecond. A full tick becomes 0 s and 20000000 ns.
        timespec timeout{static_cast<time_t>(wait_ns / 1000000000),
                         static_cast<long>(wait_ns % 1000000000)};
        pollfd fds[2] = {{pty.master(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = ppoll(fds, 2, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            uint64_t drained;
            ssize_t ignored = read(wake_fd, &drained, sizeof drained);
            (void)ignored;
        }
        now = Clock::now();
        if (fds[0].revents & POLLIN) {
            // Reads until nothing is left, so the master has to be non-blocking: a blocking read
            // would hold up both output and stopping.
            for (;;) {
                ssize_t got = read(pty.master(), buffer, sizeof buffer);
                if (got <= 0) break;
                feed(buffer, static_cast<size_t>(got), now);
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Not expected while we hold the slave; do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Must come before the lock below, because expire_partial takes the same non-recursive
        // mutex. The clock is read afresh since feed may have spent time in responders and
        // observers.
        expire_partial(Clock::now());
        std::lock_guard<std::mutex> lock(mutex);
        double model = model_now();
        for (Drive& drive : drives)
            if (drive.present) drive.advance(model);
        // Sends answers queued in this pass that are already due, without waiting for the next
        // one.
        flush(Clock::now());
    }
}

// Cuts the byte stream into frames, whatever the size of the reads: a 40-byte read holding
// back-to-back 16-byte frames would yield two and leave 8 bytes in partial. The mutex is taken
// only for the noise counter and must be free when on_frame is called, which locks it itself.
void Bus::Impl::feed(const uint8_t* bytes, size_t count, Clock::time_point now) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        if (byte == wire::kStx) {
            // No valid frame carries STX inside, so a new one always starts a new frame.
            if (!partial.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                noise += partial.size();
            }
            partial.assign(1, byte);
            partial_since = now;
            continue;
        }
        if (partial.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            ++noise;
            continue;
        }
        partial.push_back(byte);
        if (partial.size() == wire::kFrameSize) {
            wire::Frame frame;
            std::copy(partial.begin(), partial.end(), frame.begin());
            partial.clear();
            // The frame is stamped with the arrival of its first byte, not its last. The busy test
            // and the start of the answer both count from that moment.
            on_frame(frame, partial_since);
        }
    }
}

// Drops a frame that was begun but not finished in time, so that its bytes cannot be joined to
// later ones. The age counts from the start byte, not from the latest byte.
void Bus::Impl::expire_partial(Clock::time_point now) {
    if (partial.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (now - partial_since >= std::chrono::milliseconds(partial_timeout_ms)) {
        noise += partial.size();
        partial.clear();
    }
}

// Works in stages: judge and log the frame under the mutex, call the responder without it, then
// build and queue the answer under it again. Responders and observers run on the serving thread
// with the mutex free, so they may use accessors that take only that mutex. They must not call
// anything that takes lifecycle, such as stop or line_speed, since a stopping caller holds it
// while joining this thread.
void Bus::Impl::on_frame(const wire::Frame& bytes, Clock::time_point at) {
    ReceivedFrame frame = decode_request(bytes, at);
    bool is_ptrw = !frame.enq && frame.command.compare(0, 4, "ptrw") == 0;
    int speed = 0;
    bool checking;
    {
        std::lock_guard<std::mutex> lock(mutex);
        checking = check_speed;
    }
    if (checking && !frame.enq) speed = pty_line_speed(pty.slave());

    Responder responder;
    FrameObserver watcher;
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // ENQ and "ptrw" are exempt from the speed check, so a host at the wrong speed can still
        // bring the line back to a known rate.
        if (checking && !frame.enq && !is_ptrw)
            frame.rate_ok = speed == Bus::baud_for_code(baud_code);
        if (frame.enq) {
            // A new baud code takes hold on the third ENQ only. If code 2 was written, two ENQs
            // leave the old rate in force, the third switches to 2 and a fourth does nothing until
            // "ptrw" restarts the count.
            if (++enq_count == 3) baud_code = pending_code;
        } else if (frame.checksum_ok && frame.etx_ok && frame.axis >= 0 && frame.rate_ok) {
            // Done before the presence test, so "ptrw" resets the line rate even when the
            // addressed axis has no drive.
            if (is_ptrw) {
                baud_code = 4;
                pending_code = 4;
                enq_count = 0;
            }
            const size_t axis = static_cast<size_t>(frame.axis);
            if (drives[axis].present) {
                frame.busy = at < busy_until[axis];
                answer = !frame.busy;
                // Copied under the lock so that it can be called after release, even if
                // set_responder replaces it meanwhile.
                responder = responders[axis];
            }
        }
        // Every frame is logged, including ENQ, damaged and busy ones; the flags tell them apart.
        log.push_back(frame);
        while (log.size() > log_limit) log.pop_front();
        ++total_frames;
        watcher = observer;
    }
    // Waiters are woken before the answer is worked out, so a caller back from wait_for_frames may
    // not find it in answers() yet.
    frames_changed.notify_all();

    if (answer) {
        std::optional<std::string> reply;
        bool silent = false;
        // A responder has three outcomes: no value means silence, an empty string hands the
        // request on to the script or the model, and other text is the answer data. Silence here
        // uses up neither a scripted answer nor a fault.
        if (responder) {
            reply = responder(frame.command);
            silent = !reply.has_value();
            if (reply && reply->empty()) reply.reset();
        }
        if (!silent) {
            std::lock_guard<std::mutex> lock(mutex);
            const int axis = frame.axis;
            std::string data;
            std::vector<uint8_t> raw;
            bool is_raw = false;
            if (reply) {
                data = *reply;
            } else if (auto script = faults.take_script(axis)) {
                is_raw = script->raw;
                data = script->data10;
                raw = script->bytes;
            } else {
                data = model_answer(axis, frame.command);
            }
            // Faults are drawn after the model has run, so a command whose answer is then
            // suppressed has still taken effect in the drive.
            Effects effects = faults.draw(axis);
            if (!effects.silent) {
                if (effects.error_code) {
                    DriveAnswer refused;
                    refused.kind = DriveAnswer::Kind::error;
                    refused.code = *effects.error_code;
                    data = drive_at(axis)->answer_data(refused);
                }
                // Raw bytes go out untouched: neither an injected error code nor the rendering
                // effects change them, only silence and delay do.
                std::vector<uint8_t> out = is_raw ? raw : render_answer(axis, data, effects);
                schedule(axis, frame.command, std::move(out), at,
                         delay_ms[static_cast<size_t>(axis)] + effects.delay_ms);
                ++answers;
            }
        }
    }
    if (watcher) watcher(frame);
}

// Runs with the mutex held. The other drives are started with the same now as the addressed one,
// so all moves begin at the same model instant. A written baud code is only stored as pending
// here; on_frame applies it on the third ENQ.
std::string Bus::Impl::model_answer(int axis, const std::string& command) {
    double now = model_now();
    Drive& drive = drives[static_cast<size_t>(axis)];
    DriveAnswer result = drive.execute(command, now);
    // The start command is heard by every drive on the line: one "t" starts them all.
    if (command[0] == 't') {
        for (Drive& other : drives)
            if (&other != &drive && other.present) other.start_preloaded(now);
    }
    if (result.baud_code_written) pending_code = result.baud_code;
    return drive.answer_data(result);
}

// Fixes when the answer leaves and how long the axis stays busy. At 9600 baud a byte takes about
// 1.04 ms, so with pacing and a 5 ms delay the answer starts about 21.7 ms after the request's
// first byte, and a 16-byte answer keeps the axis busy until about 38.3 ms. Without pacing the
// axis is busy just until start.
void Bus::Impl::schedule(int axis, const std::string& command, std::vector<uint8_t> bytes,
                         Clock::time_point at, int delay) {
    Output output{at + std::chrono::milliseconds(std::max(0, delay)), Clock::duration::zero(),
                  std::move(bytes), 0};
    if (pacing) {
        // 8N1: ten bit times a byte. The request took its own wire time to arrive, and each
        // answer byte leaves only once it would have crossed the line.
        auto per_byte = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(10.0 / Bus::baud_for_code(baud_code)));
        output.start += per_byte * static_cast<int>(wire::kFrameSize);
        output.per_byte = per_byte;
    }
    busy_until[static_cast<size_t>(axis)] =
        output.start + output.per_byte * static_cast<long>(output.bytes.size());
    // Has to copy the bytes before output is moved into the queue below. It records the planned
    // start, and the entry stays even if the write later fails.
    sent.push_back(SentAnswer{axis, command, output.bytes, output.start});
    while (sent.size() > log_limit) sent.pop_front();
    outputs.push_back(std::move(output));
}

// Writes the bytes that are due and returns when the next one will be, or the maximum time point
// if nothing is queued. With 1 ms a byte, 3.5 ms after start three bytes are due and the next time
// is start + 4 ms. A short write leaves the rest queued with a time already past, so serve retries
// at once.
Clock::time_point Bus::Impl::flush(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (Output& output : outputs) {
        size_t due = 0;
        if (now >= output.start) {
            due = output.per_byte == Clock::duration::zero()
                      ? output.bytes.size()
                      : std::min(output.bytes.size(),
                                 static_cast<size_t>((now - output.start) / output.per_byte));
        }
        if (due > output.sent) {
            ssize_t written =
                write(pty.master(), output.bytes.data() + output.sent, due - output.sent);
            if (written > 0) {
                output.sent += static_cast<size_t>(written);
            } else {
                output.sent = output.bytes.size();  // the other end does not take it: lost
            }
        }
        if (output.sent < output.bytes.size()) {
            Clock::time_point at =
                output.per_byte == Clock::duration::zero()
                    ? output.start
                    : output.start + output.per_byte * static_cast<long>(output.sent + 1);
            next = std::min(next, at);
        }
    }
    outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                                 [](const Output& o) { return o.sent >= o.bytes.size(); }),
                  outputs.end());
    return next;
}

// Needs lifecycle held and no serving thread running. stop_requested must be cleared before the
// thread is created, or serve would return immediately after an earlier stop.
bool Bus::Impl::start_server() {
    if (!pty.open()) return false;
    if (!point_link(link_path, pty.device())) {
        pty.close();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        device = pty.device();
        plugged = true;
        outputs.clear();
    }
    partial.clear();
    stop_requested = false;
    server = std::thread([this] { serve(); });
    return true;
}

// Needs lifecycle held but the mutex free, because the thread being joined may be waiting for it.
// The flag is set before the wake so that the woken loop sees it, and the pty is closed only after
// the join, as the thread still uses it. Also works when already unplugged. Clearing busy_until
// keeps old answers from silencing requests after a replug.
void Bus::Impl::stop_server() {
    if (server.joinable()) {
        stop_requested = true;
        wake();
        server.join();
    }
    pty.close();
    unlink(link_path.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    outputs.clear();
    busy_until.fill(Clock::time_point{});
    device.clear();
    plugged = false;
}

// --- Bus ---

Bus::Bus() : impl_(std::make_unique<Impl>()) {}

Bus::~Bus() {
    stop();
}

// Bit n of the mask makes axis n present: 0x0005 gives axes 0 and 2. Returns false if already
// started, even while unplugged.
bool Bus::start(uint16_t present_mask, const std::string& link_path) {
    std::lock_guard<std::mutex> life(impl_->lifecycle);
    if (impl_->started || impl_->wake_fd < 0) return false;
    std::string path = link_path;
    std::string dir;
    if (path.empty()) {
        // $TMPDIR as every program honours it, so that a test run can keep its own.
        const char* base = getenv("TMPDIR");
        std::string pattern =
            std::string(base && base[0] == '/' ? base : "/tmp") + "/velksim-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // only after this call.
        if (!mkdtemp(pattern.data())) return false;
        dir = pattern;
        path = dir + "/ttyV0";
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->link_path = path;
        for (int axis = 0; axis < kAxes; ++axis)
            impl_->drives[static_cast<size_t>(axis)].present = (present_mask >> axis) & 1;
    }
    impl_->link_dir = dir;
    if (!impl_->start_server()) {
        if (!dir.empty()) rmdir(dir.c_str());
        impl_->link_dir.clear();
        return false;
    }
    impl_->started = true;
    return true;
}

// A directory is removed only if start created it; with a caller's own path just the link goes.
// The error_code overload keeps remove_all from throwing on file errors, which matters because the
// destructor calls this.
void Bus::stop() {
    std::lock_guard<std::mutex> life(impl_->lifecycle);
    if (!impl_->started) return;
    impl_->stop_server();
    if (!impl_->link_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(impl_->link_dir, ignored);
        impl_->link_dir.clear();
    }
    impl_->started = false;
}

bool Bus::running() const {
    return impl_->started.load();
}

// Still returns the last link path after a stop, whereas device() is empty then.
std::string Bus::path() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->link_path;
}

std::string Bus::device() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->device;
}

// Takes the pty and the link away but keeps the drives, settings and logs, so that replug can
// carry on at the same link path.
void Bus::unplug() {
    std::lock_guard<std::mutex> life(impl_->lifecycle);
    if (!impl_->started) return;
    impl_->stop_server();
}

bool Bus::replug() {
    std::lock_guard<std::mutex> life(impl_->lifecycle);
    if (!impl_->started) return false;
    // A joinable thread means the bus is still plugged in, so there is nothing to do.
    if (impl_->server.joinable()) return true;
    return impl_->start_server();
}

bool Bus::plugged() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plugged;
}

// --- presence, answers, faults ---

void Bus::set_present(int axis, bool present) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->present = present;
}

bool Bus::present(int axis) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return valid_axis(axis) && impl_->drives[static_cast<size_t>(axis)].present;
}

void Bus::set_status(int axis, uint32_t status_word) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->status_override = status_word;
}

void Bus::clear_status(int axis) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->status_override.reset();
}

// Axis -1 means all axes; other values out of range change nothing. Answers already queued keep
// their time.
void Bus::set_answer_delay(int axis, int ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int a = 0; a < kAxes; ++a)
        if (axis == -1 || axis == a) impl_->delay_ms[static_cast<size_t>(a)] = std::max(0, ms);
}

void Bus::set_open_code(int axis, int code) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int a = 0; a < kAxes; ++a)
        if (axis == -1 || axis == a) impl_->drives[static_cast<size_t>(a)].open_code = code & 0xFF;
}

void Bus::inject(int axis, Fault fault, int count, int param) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.add_count(axis, fault, count, param);
}

void Bus::inject_rate(int axis, Fault fault, double rate, int param, uint32_t seed) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.add_rate(axis, fault, rate, param, seed);
}

void Bus::clear_faults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
}

// The length is checked before anything is stored, so a bad script throws in the caller and not
// later on the serving thread.
void Bus::script_answer(int axis, const std::string& data10, int count) {
    if (data10.size() != 10) throw std::invalid_argument("an answer carries 10 data characters");
    ScriptedAnswer answer;
    answer.data10 = data10;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.add_script(axis, std::move(answer), count);
}

void Bus::script_raw(int axis, const std::vector<uint8_t>& bytes, int count) {
    ScriptedAnswer answer;
    answer.raw = true;
    answer.bytes = bytes;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.add_script(axis, std::move(answer), count);
}

// An empty responder hands the axis back to the scripts and the model.
void Bus::set_responder(int axis, Responder responder) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (valid_axis(axis)) impl_->responders[static_cast<size_t>(axis)] = std::move(responder);
}

// --- what arrived ---

std::vector<ReceivedFrame> Bus::frames() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return {impl_->log.begin(), impl_->log.end()};
}

// A negative axis selects all. Damaged and busy requests are included; ENQ frames are not, as they
// carry no command.
std::vector<std::string> Bus::commands(int axis) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<std::string> result;
    for (const ReceivedFrame& frame : impl_->log)
        if (!frame.enq && (axis < 0 || frame.axis == axis)) result.push_back(frame.command);
    return result;
}

size_t Bus::frame_count() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->total_frames;
}

// Resets the count that wait_for_frames compares with, but leaves the noise and answer counters
// running.
void Bus::clear_frames() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->log.clear();
    impl_->sent.clear();
    impl_->total_frames = 0;
}

// The count is of all frames since the last clear_frames, not of new ones, so it returns at once
// if enough have already arrived. False means the time ran out.
bool Bus::wait_for_frames(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->frames_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                          [&] { return impl_->total_frames >= count; });
}

void Bus::set_frame_observer(FrameObserver observer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

void Bus::set_log_limit(size_t frames) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->log_limit = frames;
    while (impl_->log.size() > frames) impl_->log.pop_front();
    while (impl_->sent.size() > frames) impl_->sent.pop_front();
}

uint64_t Bus::noise_bytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->noise;
}

std::vector<SentAnswer> Bus::answers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return {impl_->sent.begin(), impl_->sent.end()};
}

// Counts answers when they are queued, so it includes those still waiting or later lost.
uint64_t Bus::answers_sent() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->answers;
}

// --- the link ---

void Bus::set_pacing(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pacing = on;
}

void Bus::set_check_line_speed(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->check_speed = on;
}

void Bus::set_partial_timeout(int ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->partial_timeout_ms = std::max(1, ms);
}

int Bus::current_baud_code() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->baud_code;
}

// Locks only inside current_baud_code; taking the mutex here as well would deadlock.
int Bus::current_baud() const {
    return baud_for_code(current_baud_code());
}

// Holds lifecycle, not the mutex, so that the pty cannot be closed during the query. Gives 0 when
// stopped or unplugged.
int Bus::line_speed() const {
    std::lock_guard<std::mutex> life(impl_->lifecycle);
    return impl_->pty.is_open() ? pty_line_speed(impl_->pty.slave()) : 0;
}

// --- model time ---

void Bus::set_time_scale(double scale) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Model time so far is fixed at the old scale before the scale changes, so time does not jump.
    // After 10 s at scale 1, switching to 2 gives 16 three seconds later; without the new base it
    // would be 26. Scale 0 freezes time.
    impl_->base_model = impl_->model_now();
    impl_->base_real = Clock::now();
    impl_->time_scale = std::max(0.0, scale);
}

void Bus::set_manual_clock(bool manual) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (manual == impl_->manual_clock) return;
    // Read before the mode flips and given to both clocks, so model time continues from the same
    // value in either direction.
    double now = impl_->model_now();
    impl_->manual_clock = manual;
    impl_->manual_now = now;
    impl_->base_model = now;
    impl_->base_real = Clock::now();
}

// The step is model time and is not multiplied by the scale: 500 adds 0.5 s in either mode.
// Negative steps count as zero. Absent drives are advanced too, unlike in serve.
void Bus::advance_time(int ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    double step = std::max(0, ms) / 1000.0;
    if (impl_->manual_clock) {
        impl_->manual_now += step;
    } else {
        impl_->base_model += step;
    }
    double now = impl_->model_now();
    for (Drive& drive : impl_->drives) drive.advance(now);
}

// --- the drive model ---

DriveState Bus::drive(int axis) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Drive* drive = impl_->drive_at(axis);
    return drive ? drive->state() : DriveState{};
}

int32_t Bus::memory_word(int axis, int32_t address) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Drive* drive = impl_->drive_at(axis);
    return drive ? drive->read_word(address) : 0;
}

void Bus::set_memory_word(int axis, int32_t address, int32_t value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->write_word(address, value);
}

int32_t Bus::point_word(int axis, int point, int offset) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Drive* drive = impl_->drive_at(axis);
    return drive ? drive->point_word(point, offset) : 0;
}

void Bus::set_point_word(int axis, int point, int offset, int32_t value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->set_point_word(point, offset, value);
}

void Bus::set_servo(int axis, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // drive_at has advanced the drive to the present before the change, and the change itself is
    // stamped with model time.
    if (Drive* drive = impl_->drive_at(axis)) drive->set_servo(on, impl_->model_now());
}

void Bus::raise_alarm(int axis, int code) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->raise_alarm(code, impl_->model_now());
}

void Bus::clear_alarm(int axis) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->clear_alarm();
}

void Bus::set_position(int axis, int32_t position) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->preset_position(position, impl_->model_now());
}

void Bus::set_speed(int axis, int32_t move_speed, int32_t home_speed) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->set_speed(move_speed, home_speed);
}

void Bus::power_cycle(int axis) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (Drive* drive = impl_->drive_at(axis)) drive->power_up();
}

}  // namespace velk::sim
