// Test entry: the same process set-up as the program, then GoogleTest.

#include <gtest/gtest.h>

#include "platform/platform.h"

int main(int argc, char** argv) {
    mc::platform::initProcess();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
