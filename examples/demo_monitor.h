// What the demo shows of the axes while they move: the position word and the status bits of
// each axis, unpacked from a MultiAx_Monitor block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace demo {

struct AxisView {
    int axis = 0;
    int32_t position = 0;
    uint32_t status = 0;  // the drive's status word

    bool error() const { return status & 1u << 31; }
    bool run() const { return status & 1u << 26; }
    bool servo() const { return status & 1u << 25; }
    bool alarm() const { return status & 1u << 7; }
    bool origin() const { return status & 1u << 5; }
    bool in_position() const { return status & 1u << 4; }
};

// The listed axes' views out of a 128-byte monitor block.
std::vector<AxisView> unpack_monitor(const uint8_t* block, const std::vector<int>& axes);

// "R-S--": run, in position, servo on, alarm, origin; a dash for a clear bit.
std::string flag_letters(const AxisView& view);

// Draws the views: on a terminal one line per axis, redrawn in place; elsewhere one line per
// update, so that a log stays readable.
class LiveView {
public:
    LiveView(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
    void update(double seconds, const std::vector<AxisView>& views);
    // Leaves the last drawing on the screen and starts afresh.
    void finish();

private:
    std::FILE* out_;
    bool terminal_;
    int drawn_ = 0;
    bool legend_shown_ = false;
};

}  // namespace demo
