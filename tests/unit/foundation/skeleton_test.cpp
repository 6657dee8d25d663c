#include <gtest/gtest.h>

// Placeholder until the foundation lands: proves the test harness runs.
TEST(Skeleton, HarnessRuns) { EXPECT_EQ(1 + 1, 2); }
