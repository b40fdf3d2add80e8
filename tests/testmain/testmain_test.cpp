// CTest takes a test for skipped when its output shows "[  SKIPPED ]", whatever its exit; so that
// text must appear for a test that skips itself and never for the tests of a suite whose set-up
// failed, which must fail.
#include <gtest/gtest.h>

#include <string>

#include "support/testutil.h"

namespace wendrix {
namespace {

base::Output probe(const std::string& filter) {
  return testing::RunCommand(base::Command{.argv = {TESTMAIN_PROBE, "--gtest_filter=" + filter}});
}

TEST(TestMain, OnlyASelfSkippedTestCountsAsSkipped) {
  struct Case {
    std::string filter;
    bool skipped;
    bool exits_zero;
  } cases[] = {
      {"BrokenSetUp.NeverRuns", false, false},
      {"Probe.SkipsItself", true, true},
      {"Probe.Passes", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    base::Output out = probe(c.filter);
    EXPECT_EQ(out.out.find("[  SKIPPED ]") != std::string::npos, c.skipped) << out.out;
    EXPECT_EQ(out.exit_code == 0, c.exits_zero) << out.out;
  }
  base::Output broken = probe("BrokenSetUp.NeverRuns");
  EXPECT_NE(broken.out.find("[  FAILED  ] BrokenSetUp.NeverRuns did not run"), std::string::npos)
      << broken.out;
  EXPECT_NE(broken.out.find("the fixture could not start"), std::string::npos) << broken.out;
}

}  // namespace
}  // namespace wendrix
