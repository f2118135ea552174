// A simulated bus of up to sixteen servo drives behind a pseudo-terminal. The library under
// test opens path() like any serial port; the simulator reads request frames from the other
// end, answers for the drives that are present, keeps a model of each drive and misbehaves on
// request (faults, scripted answers, line loss).
//
// Threads: every public member may be called from any thread at any time; one serving thread
// owns the pty and takes the same lock as the callers. Callbacks (responder, frame observer)
// run on the serving thread without that lock, so they may call back into the Bus, except
// for start, stop, unplug, replug and line_speed, which wait for the serving thread.
//
// Drive model, per axis:
// - Status word bits: 31 error flag (only in error answers), 26 run, 25 servo on, 8 a
//   command is preloaded, 7 alarm, 5 origin, 4 in position (pfin). Bits 16 to 23 are 0 in a
//   status answer; in an error answer they carry the error code, the other bits stay.
// - Answers to R4, T4, W4, V5 and V6 are value answers ("00" + 8 digits); every other answer
//   is a status answer ("0" + 8 digits + "0"); a refused command gets an error answer
//   ("0" + the status word with bit 31 and the code + "0").
// - Motion ("a", "m", "j", "o", "v0"/"v1", "Q3" to a point, and "t" starting one of them)
//   needs the servo on. It travels at the speed last given with "v2" (first value: moves
//   and points; second value: homing, 0 meaning the first), in units per second of model
//   time; a speed of 0 never arrives. "j" and "v0"/"v1" run until "d", a servo off, an alarm
//   or a jog of 0: "j" at its signed value in units per second, "v1" forward and "v0"
//   backward at the first value. "o" travels to 0 and sets the origin bit on arrival
//   (cleared while homing). In position: not jogging and |target - position| <= the
//   window written with "i" (0 at power-up). "d" stops where the axis is; "b" presets the
//   position (and stops).
// - Preload: "h" in front of "a", "m", "j", "o", "d" or "Q3" stores the command instead of
//   running it (one per drive, a new one replaces the old). "t" sent to any drive starts
//   the stored commands of every present drive, as one bus-wide start; "n" (also the status
//   query) clears the addressed drive's stored command.
// - In alarm (raise_alarm) the servo is off and the axis stopped; only "n", "r", "ptrw", "R4"
//   and "T4" are served, anything else gets kAlarmActive. "r03" clears the alarm, "r02"
//   resets memory: parameters and points go back to what was last saved with "V6", the
//   pointer to 0 and any open table is closed.
// - Memory: parameter words at 0 to 0x3FF, the open point's entries at 0x400 to 0x43F (the
//   point last opened with "Q1" 1 n, point 0 before any), the monitor at 0x7400 (position),
//   0x7401 (target), 0x7402 (status word), 0x7403 (move speed), read-only. Address 9 holds
//   the baud code (4 at power-up), address 21 the write count (0 at power-up, one more for
//   every "W4" that wrote a word; read-only). Every other parameter word, and every point
//   entry, reads as default_word / default_point_word until written; the initialisation
//   writes address 12 like any other. A test that checks answers against default_word
//   leaves out 9, 12 and 21, or compares with memory_word().
//   "T4" sets the pointer (any address) and answers it; "W4" writes at the pointer,
//   advances it by one and answers the new pointer; "R4" answers the word at its address.
// - Tables: "Q1" 0 0 opens the parameter table, "Q1" 1 n point n; its answer carries the
//   drive error set_open_code() gave (0: none), the table opens all the same. "V5" closes
//   (value: words written since the opening), "V6" 0 0 / 1 n saves (value 0), "Q3" 0 0
//   loads the saved parameter table, "Q3" 1 n moves to point n: entry 0 is the target,
//   entry 1, when written and positive, the speed.
// - A drive is busy from a request until the last byte of its answer is out (a late answer
//   keeps it busy for its delay); requests to it meanwhile are logged but neither executed
//   nor answered, as a drive that serves one request at a time would. Other drives answer.
// - The link: after every "ptrw" the bus runs at 9600 baud (code 4); after the third
//   all-ENQ frame since then it runs at the baud code last written at address 9 of any
//   drive since the "ptrw" (4 when none was).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velk::sim {

// Error codes the simulated drives put into byte 2 of an error answer.
constexpr int kErrUnknownCommand = 0x10;  // letter or code not known, or a field not hex
constexpr int kErrBadArgument = 0x11;     // a mode, selector or value out of its range
constexpr int kErrServoOff = 0x20;        // motion asked of a drive whose servo is off
constexpr int kErrAlarmActive = 0x21;     // refused while the drive is in alarm
constexpr int kErrNoSuchAddress = 0x30;   // R4 or W4 outside the drive's memory
constexpr int kErrReadOnly = 0x31;        // W4 at the write count or the monitor
constexpr int kErrNoTableOpen = 0x32;     // V5 with no table open
constexpr int kErrNoSuchTable = 0x33;     // Q1, V5, V6, Q3 naming no table
constexpr int kErrNotPreloadable = 0x40;  // "h" in front of a command that cannot wait for "t"
constexpr int kErrTolerated = 0xF8;       // what set_open_code() is usually given

// Status word bits.
constexpr uint32_t kStatusError = 1u << 31;
constexpr uint32_t kStatusRun = 1u << 26;
constexpr uint32_t kStatusServoOn = 1u << 25;
constexpr uint32_t kStatusPreloaded = 1u << 8;
constexpr uint32_t kStatusAlarm = 1u << 7;
constexpr uint32_t kStatusOrigin = 1u << 5;
constexpr uint32_t kStatusInPosition = 1u << 4;

// Memory addresses with a meaning of their own.
constexpr int32_t kAddrBaudCode = 9;
constexpr int32_t kAddrWriteCount = 21;
constexpr int32_t kAddrPointBase = 0x400;
constexpr int32_t kPointEntries = 0x40;
constexpr int32_t kParamWords = 0x400;
constexpr int32_t kAddrPosition = 0x7400;
constexpr int32_t kAddrTarget = 0x7401;
constexpr int32_t kAddrStatus = 0x7402;
constexpr int32_t kAddrSpeed = 0x7403;
constexpr int kPoints = 256;

// One 16-byte unit that began with STX, as it arrived.
struct ReceivedFrame {
    std::array<uint8_t, 16> bytes;
    bool enq;             // the all-ENQ frame (axis -1, command empty, checksum_ok true)
    bool checksum_ok;     // checksum digits are hex and make the sum over bytes 1 to 12 zero
    bool etx_ok;          // byte 15 is ETX
    bool rate_ok;         // the port ran at the bus's rate (always true unless checked)
    bool busy;            // its drive was still busy with an earlier answer and ignored it
    int axis;             // byte 1 as a hex digit, -1 when it is none
    std::string command;  // bytes 2 to 12
    std::chrono::steady_clock::time_point at;
};

// One answer as it was put on the line (faults applied), for the request that caused it.
struct SentAnswer {
    int axis;
    std::string command;                        // of the request
    std::vector<uint8_t> bytes;                 // exactly what goes out
    std::chrono::steady_clock::time_point due;  // when its first byte leaves
};

// Ways to spoil an answer. What each does and what its param means is written once, in the
// table of sim/src/faults.cpp that also renders it, names it for velkcom-sim's --fault and
// lists it in that command's help (fault_list): a new fault is a value here and a row there.
enum class Fault {
    silent,
    late,
    bad_checksum,
    wrong_axis,
    lower_case,
    short_frame,
    garbage,
    error_flag,
    no_stx,
    bad_u,
    no_etx,
    non_hex_axis,
    non_hex_checksum,
};

struct FaultInfo {
    Fault fault;
    const char* name;  // as velkcom-sim's --fault takes it
    const char* does;  // what it does to an answer, "param" standing for its parameter
};

const std::vector<FaultInfo>& fault_list();  // every fault, in the order of the enum
const char* fault_name(Fault fault);
std::optional<Fault> fault_from_name(const std::string& name);

enum class Motion { idle, positioning, homing, jogging };

// A copy of one drive's state, taken at the model's present time. The drive keeps its state in
// this very struct, so a new field is declared here once; those marked "worked out" are
// computed when the copy is taken (the drive's own value stays zero).
struct DriveState {
    bool present;          // worked out
    uint32_t status_word;  // worked out: what a status answer would carry now
    bool servo_on;
    bool alarm;
    int alarm_code;
    bool origin;
    bool running;      // worked out
    bool in_position;  // worked out
    Motion motion;
    int32_t position;  // worked out
    int32_t target;    // worked out
    int32_t velocity;  // worked out: while jogging or rotating, signed
    int32_t move_speed;
    int32_t home_speed;
    int32_t inpos_window;
    int torque_forward;
    int torque_reverse;
    int32_t zone_forward;
    int32_t zone_reverse;
    int svparm_first;
    int svparm_second;
    int pio_config;
    int home_mode;
    std::string preloaded;  // the stored command without its "h", empty when none
    int32_t pointer;
    int32_t write_count;
    int open_selector;  // -1 when no table is open
    int open_number;
    int point_window;   // the point whose entries 0x400 to 0x43F show
    int saves;          // "V6" served
    int loads;          // "Q3" 0 0 served
    int memory_resets;  // "r02" served
};

class Bus {
public:
    using Responder = std::function<std::optional<std::string>(const std::string& command)>;
    using FrameObserver = std::function<void(const ReceivedFrame&)>;

    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Opens the pty and starts serving, with the drives of the mask present. link_path:
    // where to put the symlink to the device; empty for a private temporary directory.
    bool start(uint16_t present_mask = 0x0001, const std::string& link_path = {});
    void stop();
    bool running() const;  // between start and stop, plugged or not

    std::string path() const;    // the stable symlink the library opens
    std::string device() const;  // the pts it points at now, empty while unplugged

    // --- presence and answers ---
    void set_present(int axis, bool present);
    bool present(int axis) const;
    void set_status(int axis, uint32_t status_word);  // overrides the model's word
    void clear_status(int axis);
    void set_answer_delay(int axis, int ms);  // axis -1: every drive
    void set_open_code(int axis, int code);   // drive error on every "Q1" answer, 0: none

    // --- faults; axis -1 is the whole bus; they count the requests a present drive would
    // answer; several can act on one answer ---
    void inject(int axis, Fault fault, int count = 1, int param = 0);
    void inject_rate(int axis, Fault fault, double rate, int param = 0, uint32_t seed = 1);
    void clear_faults();  // also scripts; not responders, delays or status overrides

    // Scripted answers take the drive's place (the model does not see the command); the
    // axis's own script goes before a bus-wide one (axis -1). data10 must be 10 characters.
    void script_answer(int axis, const std::string& data10, int count = 1);
    void script_raw(int axis, const std::vector<uint8_t>& bytes, int count = 1);  // as is
    // Asked first for every request to the axis: a value of 10 characters is the answer,
    // an empty string hands the request to the script or the model, nullopt is silence.
    void set_responder(int axis, Responder responder);

    // --- what arrived ---
    std::vector<ReceivedFrame> frames() const;
    std::vector<std::string> commands(int axis = -1) const;  // non-ENQ frames, in order
    size_t frame_count() const;  // since start or clear_frames, also beyond the kept log
    void clear_frames();
    bool wait_for_frames(size_t count, int timeout_ms) const;
    void set_frame_observer(FrameObserver observer);
    void set_log_limit(size_t frames);  // of frames and of answers; oldest dropped (100000)
    uint64_t noise_bytes() const;       // bytes dropped outside frames, also partial frames
    uint64_t answers_sent() const;
    std::vector<SentAnswer> answers() const;  // kept like the frames, cleared with them

    // --- the link ---
    void set_pacing(bool on);
    // Checks each request against the rate the port is set to (from the pty's settings);
    // a request at the wrong rate is logged with rate_ok false and not answered. "ptrw" is
    // always heard: a real line's break resets the drives, which a pty cannot carry.
    void set_check_line_speed(bool on);
    void set_partial_timeout(int ms);  // a partial frame older than this is dropped (10)
    int current_baud_code() const;
    int current_baud() const;
    int line_speed() const;  // the rate the port side last set on the pty, 0 when unknown
    void unplug();           // closes the pty and removes the link: the port sees EIO
    bool replug();           // a new pty behind the same path
    bool plugged() const;

    // --- model time: real time times a scale, or a clock that only advance_time moves ---
    void set_time_scale(double scale);
    void set_manual_clock(bool manual);
    void advance_time(int ms);

    // --- the drive model ---
    DriveState drive(int axis) const;
    int32_t memory_word(int axis, int32_t address) const;  // what "R4" would answer
    void set_memory_word(int axis, int32_t address, int32_t value);
    int32_t point_word(int axis, int point, int offset) const;
    void set_point_word(int axis, int point, int offset, int32_t value);
    void set_servo(int axis, bool on);
    void raise_alarm(int axis, int code = 1);
    void clear_alarm(int axis);
    void set_position(int axis, int32_t position);  // presets it and stops the axis
    void set_speed(int axis, int32_t move_speed, int32_t home_speed);
    void power_cycle(int axis);  // everything back to power-up, saved memory too

    // The value of a parameter word that was never written: differs from axis to axis and
    // address to address, so that an answer shows which request it belongs to.
    static int32_t default_word(int axis, int32_t address);
    static int32_t default_point_word(int axis, int point, int offset);

    static int baud_for_code(int code);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::sim
