/*
 * Decodes a monitor block into one view per listed axis and prints such views, either as log lines
 * or as a display redrawn in place. The views that unpack_monitor builds have the type
 * LiveView::update draws, and flag_letters shortens the status bits for the log form. Between
 * updates, drawn_ carries the height of the last drawing, which the next one needs to find its
 * place.
 */
#include "demo_monitor.h"

namespace demo {

std::vector<AxisView> unpack_monitor(const uint8_t* block, const std::vector<int>& axes) {
    std::vector<AxisView> views;
    for (int axis : axes) {
        const auto i = static_cast<size_t>(axis);
        AxisView view;
        view.axis = axis;
        uint32_t word = 0;
        // Positions are stored lowest byte first, four bytes per axis: for axis 2, bytes 8 to 11
        // holding E8 03 00 00 give 1000.
        for (size_t b = 0; b < 4; ++b) word |= static_cast<uint32_t>(block[4 * i + b]) << (8 * b);
        view.position = static_cast<int32_t>(word);
        // The status bytes lie in four groups of 16, highest byte first, so axis 2 uses bytes 66,
        // 82, 98 and 114. An axis must be 0 to 15 to stay within its group.
        view.status = static_cast<uint32_t>(block[64 + i]) << 24 |
                      static_cast<uint32_t>(block[80 + i]) << 16 |
                      static_cast<uint32_t>(block[96 + i]) << 8 | block[112 + i];
        views.push_back(view);
    }
    return views;
}

std::string flag_letters(const AxisView& view) {
    std::string flags = "-----";
    if (view.run()) flags[0] = 'R';
    if (view.in_position()) flags[1] = 'P';
    if (view.servo()) flags[2] = 'S';
    if (view.alarm()) flags[3] = 'A';
    if (view.origin()) flags[4] = 'O';
    return flags;
}

void LiveView::update(double seconds, const std::vector<AxisView>& views) {
    if (!terminal_) {
        if (!legend_shown_)
            std::fprintf(out_,
                         "    (flags: R run, P in position, S servo on, A alarm, O origin)\n");
        legend_shown_ = true;
        std::fprintf(out_, "    %6.2f s ", seconds);
        for (const AxisView& v : views)
            std::fprintf(out_, " | %d: %8d %s", v.axis, static_cast<int>(v.position),
                         flag_letters(v).c_str());
        std::fprintf(out_, "\n");
        std::fflush(out_);
        return;
    }
    // Back to the first line of the last drawing, then overwrite it line by line.
    if (drawn_ > 0) std::fprintf(out_, "\x1b[%dF", drawn_);
    // Each line is erased before it is written, or the end of a longer old line would remain.
    std::fprintf(out_, "\x1b[2K    %6.2f s\n", seconds);
    for (const AxisView& v : views) {
        std::fprintf(
            out_, "\x1b[2K    axis %2d  position %9d   %-3s  %-6s  %-5s  %-5s  %-6s   0x%08X\n",
            v.axis, static_cast<int>(v.position), v.run() ? "run" : "",
            v.in_position() ? "in-pos" : "", v.servo() ? "servo" : "", v.alarm() ? "ALARM" : "",
            v.origin() ? "origin" : "", static_cast<unsigned>(v.status));
    }
    std::fflush(out_);
    // One line for the time plus one per axis: four axes make 5.
    drawn_ = static_cast<int>(views.size()) + 1;
}

void LiveView::finish() {
    // With no lines counted, the next update does not move the cursor up over the old drawing.
    drawn_ = 0;
}

}  // namespace demo
