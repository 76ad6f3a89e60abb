// Test driver. The emulator runs blocks on worker threads, so death tests
// must re-execute the binary instead of forking a threaded process.

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::GTEST_FLAG(death_test_style) = "threadsafe";
  return RUN_ALL_TESTS();
}
