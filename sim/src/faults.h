// Misbehaviour on demand: fault rules that act on a number of answers or at a rate, scripted
// answers, and the rendering of an answer frame with the chosen defects.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "velksim/bus.h"

namespace velk::sim {

// What the rules drawn for one answer do to it: the few kinds of defect that the faults are
// made of, so that rendering knows no fault by name.
struct Effects {
    bool silent = false;
    int delay_ms = 0;
    std::optional<int> error_code;  // the answer becomes an error answer with this code
    bool lower_case = false;        // hex digits in lower case
    unsigned axis_offset = 0;       // added to the axis digit
    unsigned checksum_offset = 0;   // added to the checksum
    // Bytes put in place of the frame's own: before the checksum is taken (so that it is
    // right for them) or after it.
    std::array<std::optional<uint8_t>, 16> before_checksum{};
    std::array<std::optional<uint8_t>, 16> after_checksum{};
    int short_length = 0;  // 0: whole frame
    int garbage_before = 0;
    int garbage_after = 0;
};

struct ScriptedAnswer {
    bool raw = false;
    std::string data10;
    std::vector<uint8_t> bytes;
};

class FaultPlan {
public:
    void add_count(int axis, Fault fault, int count, int param);
    void add_rate(int axis, Fault fault, double rate, int param, uint32_t seed);
    void add_script(int axis, ScriptedAnswer answer, int count);
    void clear();

    // Both consume: a counted rule or script is used up by the answer it acts on.
    Effects draw(int axis);
    std::optional<ScriptedAnswer> take_script(int axis);

private:
    struct Rule {
        int axis;
        Fault fault;
        int remaining;  // -1: drawn at the rate
        double rate;
        int param;
        std::mt19937 random;
    };
    struct Script {
        ScriptedAnswer answer;
        int remaining;
    };

    std::vector<Rule> rules_;
    std::map<int, std::deque<Script>> scripts_;
};

// The bytes that go on the line for an answer with these data characters and defects.
std::vector<uint8_t> render_answer(int axis, const std::string& data10, const Effects& effects);

}  // namespace velk::sim
