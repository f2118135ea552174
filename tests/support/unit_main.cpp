// Tests of internal code: the core library is linked without its load handler, so nothing is
// claimed until a test asks for it, and it does so in a namespace of its own.
#include <gtest/gtest.h>

#include "support/test_env.h"

int main(int argc, char** argv) {
    velk::test::use_private_namespace();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
