// The main of the test suites: a copy of the executable started as another
// process runs its child body (test_util.h) instead of the tests.
#include <gtest/gtest.h>

#include "test_util.h"

int main(int argc, char** argv) {
  if (std::optional<int> code = zt::test::RunChildIfAsked(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
