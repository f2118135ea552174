#include "faults.h"

#include <algorithm>
#include <cctype>

#include "wire.h"

namespace velk::sim {

namespace {

// Line noise: anything but STX, with the bytes a careless parser would trip over.
constexpr uint8_t kNoise[] = {0xFF, 0x00, 'U', '0', 0x7F, wire::kEtx, 'A', wire::kEnq};

bool drawn(std::mt19937& random, double rate) {
    double sample = static_cast<double>(random() >> 8) * (1.0 / 16777216.0);
    return sample < rate;
}

}  // namespace

void FaultPlan::add_count(int axis, Fault fault, int count, int param) {
    if (count <= 0) return;
    rules_.push_back(Rule{axis, fault, count, 0.0, param, std::mt19937(1)});
}

void FaultPlan::add_rate(int axis, Fault fault, double rate, int param, uint32_t seed) {
    rules_.push_back(Rule{axis, fault, -1, std::clamp(rate, 0.0, 1.0), param, std::mt19937(seed)});
}

void FaultPlan::add_script(int axis, ScriptedAnswer answer, int count) {
    if (count <= 0) return;
    scripts_[axis].push_back(Script{std::move(answer), count});
}

void FaultPlan::clear() {
    rules_.clear();
    scripts_.clear();
}

void FaultPlan::apply(const Rule& rule, Effects& effects) {
    switch (rule.fault) {
        case Fault::silent:
            effects.silent = true;
            break;
        case Fault::late:
            effects.delay_ms += std::max(0, rule.param);
            break;
        case Fault::bad_checksum:
            effects.bad_checksum = true;
            break;
        case Fault::wrong_axis:
            effects.wrong_axis = true;
            break;
        case Fault::lower_case:
            effects.lower_case = true;
            break;
        case Fault::short_frame:
            effects.short_length = rule.param > 0 && rule.param < 16 ? rule.param : 10;
            break;
        case Fault::garbage:
            if (rule.param < 0) {
                effects.garbage_after += -rule.param;
            } else {
                effects.garbage_before += rule.param > 0 ? rule.param : 4;
            }
            break;
        case Fault::error_flag:
            effects.error_code = rule.param & 0xFF;
            break;
        case Fault::no_stx:
            effects.no_stx = true;
            break;
        case Fault::bad_u:
            effects.bad_u = true;
            break;
        case Fault::no_etx:
            effects.no_etx = true;
            break;
        case Fault::non_hex_axis:
            effects.non_hex_axis = true;
            break;
        case Fault::non_hex_checksum:
            effects.non_hex_checksum = true;
            break;
    }
}

Effects FaultPlan::draw(int axis) {
    Effects effects;
    for (Rule& rule : rules_) {
        if (rule.axis != -1 && rule.axis != axis) continue;
        if (rule.remaining > 0) {
            --rule.remaining;
            apply(rule, effects);
        } else if (rule.remaining < 0 && drawn(rule.random, rule.rate)) {
            apply(rule, effects);
        }
    }
    rules_.erase(std::remove_if(rules_.begin(), rules_.end(),
                                [](const Rule& rule) { return rule.remaining == 0; }),
                 rules_.end());
    return effects;
}

std::optional<ScriptedAnswer> FaultPlan::take_script(int axis) {
    for (int key : {axis, -1}) {
        auto it = scripts_.find(key);
        if (it == scripts_.end() || it->second.empty()) continue;
        Script& front = it->second.front();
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
    frame[1] = effects.bad_u ? 'V' : 'U';
    unsigned digit = static_cast<unsigned>(effects.wrong_axis ? axis + 1 : axis) & 0xF;
    frame[2] = effects.non_hex_axis ? 'G' : static_cast<uint8_t>(wire::hex_digit(digit, upper));
    for (size_t i = 0; i < 10; ++i) {
        char c = i < data10.size() ? data10[i] : '0';
        if (!upper) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        frame[3 + i] = static_cast<uint8_t>(c);
    }
    uint8_t sum = wire::checksum(frame.data());
    if (effects.bad_checksum) ++sum;
    frame[13] = static_cast<uint8_t>(wire::hex_digit(sum >> 4, upper));
    frame[14] = static_cast<uint8_t>(wire::hex_digit(sum, upper));
    if (effects.non_hex_checksum) frame[13] = frame[14] = 'Z';
    frame[15] = effects.no_etx ? 'X' : wire::kEtx;
    if (effects.no_stx) frame[0] = '?';

    std::vector<uint8_t> bytes;
    size_t noise = 0;
    for (int i = 0; i < effects.garbage_before; ++i)
        bytes.push_back(kNoise[noise++ % sizeof kNoise]);
    size_t length =
        effects.short_length > 0 ? static_cast<size_t>(effects.short_length) : frame.size();
    bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<long>(length));
    for (int i = 0; i < effects.garbage_after; ++i)
        bytes.push_back(kNoise[noise++ % sizeof kNoise]);
    return bytes;
}

}  // namespace velk::sim
