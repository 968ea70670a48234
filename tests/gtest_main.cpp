// Test programs start like the real ones: libraries bound at start, so the memory scans see
// what the shipped program leaves behind.
#include <gtest/gtest.h>

#include "platform/memory.hpp"

int main(int argc, char** argv) {
    kelvara::platform::bind_libraries_now(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
