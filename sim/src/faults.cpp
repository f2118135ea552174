/*
 * Decides which defects an answer gets and builds its bytes accordingly. FaultPlan keeps the
 * rules; draw folds those that match an axis into one Effects, and render_answer applies that to a
 * frame. Silence, delay and error code are only recorded in Effects, as render_answer does not act
 * on them and its caller has to. Scripted answers wait in separate queues and are taken with
 * take_script, independently of the rules.
 */
#include "faults.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "wire.h"

namespace velk::sim {

namespace {

// Line noise: anything but STX, with the bytes a careless parser would trip over.
constexpr uint8_t kNoise[] = {0xFF, 0x00, 'U', '0', 0x7F, wire::kEtx, 'A', wire::kEnq};

// Scales the top 24 bits to a sample from 0 up to but not including 1, so rate 0 never hits and
// rate 1 always does. An output of 0x80000000 gives 0.5, a hit at rate 0.6 but not at 0.5.
bool drawn(std::mt19937& random, double rate) {
    double sample = static_cast<double>(random() >> 8) * (1.0 / 16777216.0);
    return sample < rate;
}

// Every fault: its name, what it does, and that as defects of the answer. Rows follow the
// enum. Where two rules of one fault act on one answer, the defect is there once; delays and
// noise add up.
struct FaultRow {
    FaultInfo info;
    void (*apply)(int param, Effects& effects);
};

// Rules act in the order they were added, so where a row assigns rather than adds, the param of
// the later rule wins. The lambdas capture nothing, which lets them be stored as plain function
// pointers in a constant table.
constexpr FaultRow kFaults[] = {
    {{Fault::silent, "silent", "no answer"}, [](int, Effects& e) { e.silent = true; }},
    {{Fault::late, "late", "the answer param ms later"},
     [](int param, Effects& e) { e.delay_ms += std::max(0, param); }},
    {{Fault::bad_checksum, "bad_checksum", "checksum off by one"},
     [](int, Effects& e) { e.checksum_offset = 1; }},
    {{Fault::wrong_axis, "wrong_axis", "axis digit of the next axis"},
     [](int, Effects& e) { e.axis_offset = 1; }},
    {{Fault::lower_case, "lower_case", "hex digits in lower case (still a valid answer)"},
     [](int, Effects& e) { e.lower_case = true; }},
    {{Fault::short_frame, "short_frame", "only the first param bytes (1 to 15, 0: 10)"},
     [](int param, Effects& e) { e.short_length = param > 0 && param < 16 ? param : 10; }},
    {{Fault::garbage, "garbage", "param noise bytes (0: 4) before it; negative: after"},
     [](int param, Effects& e) {
         if (param < 0) {
             e.garbage_after += -param;
         } else {
             e.garbage_before += param > 0 ? param : 4;
         }
     }},
    {{Fault::error_flag, "error_flag", "error answer with code param (0 to 255)"},
     [](int param, Effects& e) { e.error_code = param & 0xFF; }},
    {{Fault::no_stx, "no_stx", "byte 0 not STX"},
     [](int, Effects& e) { e.after_checksum[0] = '?'; }},
    {{Fault::bad_u, "bad_u", "byte 1 not \"U\" (checksum right for it)"},
     [](int, Effects& e) { e.before_checksum[1] = 'V'; }},
    {{Fault::no_etx, "no_etx", "byte 15 not ETX"},
     [](int, Effects& e) { e.after_checksum[15] = 'X'; }},
    {{Fault::non_hex_axis, "non_hex_axis", "byte 2 not a hex digit (checksum right for it)"},
     [](int, Effects& e) { e.before_checksum[2] = 'G'; }},
    {{Fault::non_hex_checksum, "non_hex_checksum", "bytes 13 and 14 not hex digits"},
     [](int, Effects& e) { e.after_checksum[13] = e.after_checksum[14] = 'Z'; }},
};

constexpr bool rows_follow_the_enum() {
    for (size_t i = 0; i < std::size(kFaults); ++i)
        if (static_cast<size_t>(kFaults[i].info.fault) != i) return false;
    return true;
}
static_assert(rows_follow_the_enum(), "one row per fault, in the order of the enum");

// Indexing by the enum value relies on the row order asserted above. A value outside the table
// gives null, which apply ignores and fault_name shows as "?".
const FaultRow* row_of(Fault fault) {
    size_t index = static_cast<size_t>(fault);
    return index < std::size(kFaults) ? &kFaults[index] : nullptr;
}

void apply(Fault fault, int param, Effects& effects) {
    if (const FaultRow* row = row_of(fault)) row->apply(param, effects);
}

// Positions without a value keep the byte the frame already has.
void put_bytes(wire::Frame& frame, const std::array<std::optional<uint8_t>, 16>& bytes) {
    for (size_t i = 0; i < frame.size(); ++i)
        if (bytes[i]) frame[i] = *bytes[i];
}

}  // namespace

const std::vector<FaultInfo>& fault_list() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const std::vector<FaultInfo> list = [] {
        std::vector<FaultInfo> infos;
        for (const FaultRow& row : kFaults) infos.push_back(row.info);
        return infos;
    }();
    return list;
}

const char* fault_name(Fault fault) {
    const FaultRow* row = row_of(fault);
    return row ? row->info.name : "?";
}

// The match is exact, including case.
std::optional<Fault> fault_from_name(const std::string& name) {
    for (const FaultRow& row : kFaults)
        if (name == row.info.name) return row.info.fault;
    return std::nullopt;
}

void FaultPlan::add_count(int axis, Fault fault, int count, int param) {
    // A negative count must not get in, because draw takes a negative remaining as the mark of a
    // rate rule.
    if (count <= 0) return;
    rules_.push_back(Rule{axis, fault, count, 0.0, param, std::mt19937(1)});
}

// The rule owns its generator, so the same seed gives the same run of hits whatever other rules
// are present.
void FaultPlan::add_rate(int axis, Fault fault, double rate, int param, uint32_t seed) {
    rules_.push_back(Rule{axis, fault, -1, std::clamp(rate, 0.0, 1.0), param, std::mt19937(seed)});
}

// Scripts for one axis queue up in the order added, each serving count answers before the next.
// Axis -1 is the queue for any axis.
void FaultPlan::add_script(int axis, ScriptedAnswer answer, int count) {
    if (count <= 0) return;
    scripts_[axis].push_back(Script{std::move(answer), count});
}

void FaultPlan::clear() {
    rules_.clear();
    scripts_.clear();
}

Effects FaultPlan::draw(int axis) {
    Effects effects;
    for (Rule& rule : rules_) {
        // Axis -1 matches every axis, and its count is shared: a count of 3 is used up by three
        // answers, whichever axes give them.
        if (rule.axis != -1 && rule.axis != axis) continue;
        if (rule.remaining > 0) {
            --rule.remaining;
            apply(rule.fault, rule.param, effects);
        } else if (rule.remaining < 0 && drawn(rule.random, rule.rate)) {
            apply(rule.fault, rule.param, effects);
        }
    }
    // Spent rules are removed after the loop, since erasing inside it would invalidate the
    // iteration. Rate rules stay, as their remaining is -1.
    rules_.erase(std::remove_if(rules_.begin(), rules_.end(),
                                [](const Rule& rule) { return rule.remaining == 0; }),
                 rules_.end());
    return effects;
}

std::optional<ScriptedAnswer> FaultPlan::take_script(int axis) {
    // The axis's own queue goes first; the common one is used only when that is missing or empty.
    for (int key : {axis, -1}) {
        auto it = scripts_.find(key);
        if (it == scripts_.end() || it->second.empty()) continue;
        Script& front = it->second.front();
        // Copied because pop_front may destroy the script it comes from.
        ScriptedAnswer answer = front.answer;
        if (--front.remaining <= 0) it->second.pop_front();
        return answer;
    }
    return std::nullopt;
}

std::vector<uint8_t> render_answer(int axis, const std::string& data10, const Effects& effects) {
    const bool upper = !effects.lower_case;
    wire::Frame frame{};
    frame[0] = wire::kStx;
    frame[1] = 'U';
    // Wraps within one hex digit: axis 15 with offset 1 is sent as 0.
    unsigned digit = (static_cast<unsigned>(axis) + effects.axis_offset) & 0xF;
    frame[2] = static_cast<uint8_t>(wire::hex_digit(digit, upper));
    for (size_t i = 0; i < 10; ++i) {
        // Short data is filled up with "0", and anything past ten characters is ignored.
        char c = i < data10.size() ? data10[i] : '0';
        // Lowered before the checksum is taken, so the checksum matches the characters as sent.
        if (!upper) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        frame[3 + i] = static_cast<uint8_t>(c);
    }
    // The order matters: these bytes go in before the sum and are covered by it, while the later
    // ones may also overwrite the checksum digits and ETX.
    put_bytes(frame, effects.before_checksum);
    // The cast keeps the sum within a byte, so 0xFF with offset 1 becomes 0x00.
    uint8_t sum = static_cast<uint8_t>(wire::checksum(frame.data()) + effects.checksum_offset);
    frame[13] = static_cast<uint8_t>(wire::hex_digit(sum >> 4, upper));
    frame[14] = static_cast<uint8_t>(wire::hex_digit(sum, upper));
    frame[15] = wire::kEtx;
    put_bytes(frame, effects.after_checksum);

    std::vector<uint8_t> bytes;
    // Shared by both loops, so noise after the frame continues the pattern where the noise before
    // it ended.
    size_t noise = 0;
    for (int i = 0; i < effects.garbage_before; ++i)
        bytes.push_back(kNoise[noise++ % sizeof kNoise]);
    // Cuts only the frame, not the noise around it. The length must not exceed the 16 bytes of the
    // frame; the short_frame row keeps it between 1 and 15.
    size_t length =
        effects.short_length > 0 ? static_cast<size_t>(effects.short_length) : frame.size();
    bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<long>(length));
    for (int i = 0; i < effects.garbage_after; ++i)
        bytes.push_back(kNoise[noise++ % sizeof kNoise]);
    return bytes;
}

}  // namespace velk::sim
