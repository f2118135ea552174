/*
 * Asks one drive for its status word and position, then writes the outcome as a JSON object. query
 * fills the struct, and status_json works from that alone, with no further traffic to the drive.
 */
#include "axis_status.h"

#include "drive_errors.h"
#include "velkcom.h"

namespace velkctl {

AxisStatus query(int axis) {
    AxisStatus s;
    s.axis = axis;
    reset_stwrf(axis);
    bool clean = check_status(axis) == 1;
    uint8_t bytes[4] = {};
    if (check_stwrf(axis) == 1 && get_status(axis, bytes) == 1) {
        // bytes[0] is the lowest byte. The casts keep a byte of 0x80 or more from being shifted
        // into int's sign bit.
        s.word = static_cast<uint32_t>(bytes[3]) << 24 | static_cast<uint32_t>(bytes[2]) << 16 |
                 static_cast<uint32_t>(bytes[1]) << 8 | bytes[0];
        s.answer = clean ? AxisStatus::Answer::clean : AxisStatus::Answer::refused;
        // The error sits in bits 16 to 23 and counts only with bit 31 set: 0x82120000 gives code
        // 18.
        s.code = bytes[3] & 0x80 ? bytes[2] : 0;
    }
    if (s.answer == AxisStatus::Answer::clean)
        s.have_position = read_svmem(axis, kMonitorAddress, &s.position) == 1;
    return s;
}

void status_json(Json& j, const AxisStatus& s) {
    j.begin_object();
    j.field("axis", s.axis);
    const char* answer = s.answer == AxisStatus::Answer::clean     ? "clean"
                         : s.answer == AxisStatus::Answer::refused ? "refused"
                                                                   : "none";
    j.field("answer", answer);
    if (s.answer != AxisStatus::Answer::none) {
        // Widened, so a word with bit 31 set prints as a positive number.
        j.field("status_word", static_cast<int64_t>(s.word));
        j.field("run", (s.word & kRun) != 0);
        j.field("in_position", (s.word & kInPosition) != 0);
        j.field("servo", (s.word & kServo) != 0);
        j.field("alarm", (s.word & kAlarm) != 0);
        j.field("origin", (s.word & kOrigin) != 0);
        j.field("error_code", s.code);
        j.field("error_meaning", velk_drive_error_meaning(s.code));
    }
    if (s.have_position)
        j.field("position", static_cast<int64_t>(s.position));
    else
        j.null_field("position");
    j.end_object();
}

}  // namespace velkctl
