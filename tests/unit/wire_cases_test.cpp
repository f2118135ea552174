// The frames and answers of the wire cases against the pure code that builds, checks and decodes
// them: each request frame is what the frame builder makes of the row's axis and command, each
// response frame passes the checks for its axis, and its data decodes into what the row says.
#include "support/wire_cases.h"

#include <gtest/gtest.h>

#include <string>

#include "client/answer_decode.h"
#include "serial/frame.h"

namespace velk {
namespace {

const WireCase* const kFirst = kWireCases;

const uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

DecodeKind decode_kind(WireKind kind) {
    switch (kind) {
        case kWireValueForm:
        case kWireValueOperation:
            return DecodeKind::value;
        case kWireCaptureForm:
            return DecodeKind::status_capture;
        case kWireStatusForm:
        case kWireStatusOperation:
            break;
    }
    return DecodeKind::status;
}

class WireCases : public testing::TestWithParam<const WireCase*> {};

TEST_P(WireCases, TheRequestIsTheFrameOfItsAxisAndCommand) {
    const WireCase& c = *GetParam();
    const std::string expected = wire_request_frame(c);
    ASSERT_EQ(expected.size(), frame::kFrameSize);
    uint8_t built[frame::kFrameSize] = {};
    ASSERT_TRUE(frame::build_request(built, static_cast<unsigned>(wire_case_axis(&c)),
                                     wire_command(c).c_str()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(built), sizeof built), expected);
}

TEST_P(WireCases, TheResponsePassesTheChecksOfItsAxis) {
    const WireCase& c = *GetParam();
    const std::string response = wire_response_frame(c);
    ASSERT_EQ(response.size(), frame::kFrameSize);
    EXPECT_EQ(frame::check_response(bytes(response), wire_case_axis(&c)), frame::Check::ok);
    const int other = (wire_case_axis(&c) + 1) % 16;
    EXPECT_EQ(frame::check_response(bytes(response), other), frame::Check::wrong_axis);
}

TEST_P(WireCases, TheAnswerDecodesIntoWhatTheRowSays) {
    const WireCase& c = *GetParam();
    const std::string data = wire_answer_data(c);
    DecodedAnswer d{};
    ASSERT_TRUE(decode_answer(data.c_str(), decode_kind(c.kind), &d));
    EXPECT_EQ(d.error_code, c.error);
    EXPECT_EQ(d.has_value, c.has_value != 0);
    if (c.has_value) {
        EXPECT_EQ(d.value, c.value);
    }
    if (c.has_slot) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d.status[i], c.slot[i]) << "status byte " << i;
    }
    // An operation succeeds only on an answer without the error flag.
    if (!wire_case_is_form(&c)) {
        EXPECT_EQ(c.result, d.error_flag ? 0 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WireCases, testing::Range(kFirst, kFirst + kWireCaseCount),
                         [](const testing::TestParamInfo<const WireCase*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
}  // namespace velk
