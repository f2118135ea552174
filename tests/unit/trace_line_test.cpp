// Trace lines: what each kind of value looks like, and that a line never outgrows its buffer.
#include "serial/trace_line.h"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

std::string text(const TraceLine& line) {
    return std::string(line.data(), line.size());
}

TEST(TraceLine, ValuesAreWrittenSoThatTheLineSplitsOnBlanks) {
    const uint8_t frame[] = {0x02, 'U', '0', '<', '"', 0x7F, 0x05, 0x03};
    TraceLine line(1234, "rx");
    line.num("axis", 10)
        .hex("mask", 0x1A)
        .word("port", "/dev/my port")
        .quoted("reason", "No \"such\" file")
        .bytes("bytes", frame, sizeof frame);
    EXPECT_EQ(text(line),
              "velkcom t=1234 rx axis=10 mask=0x1A port=/dev/my<20>port "
              "reason=\"No <22>such<22> file\" bytes=<STX>U0<3C><22><7F><ENQ><ETX>\n");
}

TEST(TraceLine, ALineTooLongIsCutAndMarkedAndStaysInItsBuffer) {
    std::string wide(2 * TraceLine::kCapacity, 'x');
    TraceLine line(1, "config");
    line.quoted("text", wide.c_str()).num("after", 5);
    const std::string out = text(line);
    EXPECT_EQ(out.size(), TraceLine::kCapacity);
    EXPECT_EQ(out.substr(out.size() - 5), " ...\n");
    EXPECT_EQ(out.find("after"), std::string::npos);
    // Every byte up to the mark was written: nothing the buffer held before shows through.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        EXPECT_TRUE(out[i] >= 0x20 && out[i] < 0x7F) << "byte " << i;
    }
}

TEST(TraceLine, NullTextsAreWrittenEmpty) {
    TraceLine line(1, "port");
    line.word("port", nullptr).quoted("reason", nullptr);
    EXPECT_EQ(text(line), "velkcom t=1 port port= reason=\"\"\n");
}

}  // namespace
}  // namespace velk
