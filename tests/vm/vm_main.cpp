// The test program that runs inside the virtual machine: velk_vm_test DRIVER PORT, DRIVER "usb"
// (ftdi_sio) or "uart" (8250). Ends with one line the host adds up:
// "velk-vm-result: DRIVER passed=N failed=N".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "guest.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 3 || (std::strcmp(argv[1], "usb") != 0 && std::strcmp(argv[1], "uart") != 0)) {
        std::fprintf(stderr, "usage: velk_vm_test usb|uart PORT [gtest options]\n");
        return 2;
    }
    velk::vm::set_guest(velk::vm::Guest{argv[1], argv[2]});
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    std::printf("velk-vm-result: %s passed=%d failed=%d\n", argv[1], run.successful_test_count(),
                run.failed_test_count());
    return status;
}
