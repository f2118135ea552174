/*
 * Gives each test a link to the simulated drives that is already up, and a request log that starts
 * empty because the traffic of the bring-up is cleared last.
 */
#include "integration/ops_fixture.h"

namespace velk::test {

void OpsLink::SetUp() {
    ASSERT_TRUE(bus.start(kPresentDrives));
    std::vector<int32_t> list = axis_list_of_mask(kPresentDrives);
    ASSERT_EQ(bring_up(bus.path(), list, LinkSettings(), 5000), 1)
        << "link state " << get_velk_state() << ", port error " << get_sio_error();
    for (int axis = 0; axis < 16; ++axis)
        if (kPresentDrives & 1u << axis) bus.set_servo(axis, true);
    bus.clear_frames();
}

std::vector<std::string> OpsLink::sent() const {
    return requests(bus);
}

std::vector<std::string> OpsLink::sent_once() const {
    std::vector<std::string> out;
    for (const std::string& request : sent()) {
        // Only neighbours are merged: A, A, B, A becomes A, B, A.
        if (out.empty() || out.back() != request) out.push_back(request);
    }
    return out;
}

void OpsLink::settle() const {
    test::settle(bus);
}

}  // namespace velk::test
