/*
 * Renders a raw frame for people and for JSON. frame_json sorts frames in a fixed order: all zero
 * becomes null, a run of ENQ bytes gets a marker, and the rest is cut at fixed offsets as a
 * command or an answer. Both functions read 16 bytes from the pointer, so the caller's buffer must
 * hold that many.
 */
#include "frame_words.h"

#include <algorithm>
#include <cstdio>

namespace velkctl {

std::string frame_text(const uint8_t* frame) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
        uint8_t b = frame[i];
        if (b == 0x02)
            text += "<STX>";
        else if (b == 0x03)
            text += "<ETX>";
        else if (b == 0x05)
            text += "<ENQ>";
        else if (b >= 0x20 && b < 0x7F)
            text += static_cast<char>(b);
        else
            text += '.';
    }
    return text;
}

// A frame as hex, as text and, where it is one, its axis digit, data and checksum.
void frame_json(Json& j, const char* name, const uint8_t* frame, bool answer) {
    if (std::all_of(frame, frame + 16, [](uint8_t b) { return b == 0; })) {
        j.null_field(name);
        return;
    }
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", frame[i]);
        hex += byte;
    }
    j.begin_object(name).field("hex", hex).field("text", frame_text(frame));
    std::string inner(reinterpret_cast<const char*>(frame), 16);
    // The first and last bytes are left out of the test, so they may hold anything.
    if (std::all_of(frame + 1, frame + 15, [](uint8_t b) { return b == 0x05; })) {
        j.field("enq", true);
    } else if (answer) {
        // In an answer the axis is byte 2 and the data bytes 3 to 12. A command starts one byte
        // earlier and so has eleven bytes before the checksum, which is at bytes 13 and 14 in
        // both.
        j.field("axis", std::string(1, static_cast<char>(frame[2])))
            .field("data", inner.substr(3, 10))
            .field("checksum", inner.substr(13, 2));
    } else {
        j.field("axis", std::string(1, static_cast<char>(frame[1])))
            .field("command", inner.substr(2, 11))
            .field("checksum", inner.substr(13, 2));
    }
    j.end_object();
}

}  // namespace velkctl
