// Tests through the exported functions. The shared object claimed a channel when it was loaded,
// before main; it is given back and claimed again in a namespace of this process's own, so that
// tests running side by side never meet.
#include <gtest/gtest.h>

#include "support/test_env.h"
#include "velkcom.h"

int main(int argc, char** argv) {
    close_velk();
    velk::test::use_private_namespace();
    reopen_velk();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
