// A test program for the test main's own test: one suite whose set-up fails, one test that
// skips itself and one that passes, chosen with --gtest_filter.
#include <gtest/gtest.h>

class BrokenSetUp : public testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the fixture could not start"; }
};

TEST_F(BrokenSetUp, NeverRuns) { SUCCEED(); }

TEST(Probe, SkipsItself) { GTEST_SKIP() << "nothing to test here"; }

TEST(Probe, Passes) { EXPECT_EQ(1 + 1, 2); }
