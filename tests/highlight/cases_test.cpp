// Walks tests/highlight/cases: each source file NAME.EXT is painted line by line (its language
// chosen from its name) and the fragments, one a line, must equal NAME.EXT.html.
#include <gtest/gtest.h>

#include "base/files.h"
#include "highlight/highlight.h"
#include "support/casefiles.h"
#include "support/testutil.h"

namespace wendrix::highlight {
namespace {

TEST(HighlightCases, OutputMatchesExpectedFiles) {
  std::string dir = testing::SourceDir() + "/tests/highlight/cases/";
  auto names = testing::CaseNames(dir, ".html");
  ASSERT_GE(names.size(), 5u);
  for (const auto& name : names) {
    auto source = base::ReadFile(dir + name);
    auto want = base::ReadFile(dir + name + ".html");
    ASSERT_TRUE(source && want) << name;
    std::string got;
    for (const auto& line : Lines(name, *source)) got += line + "\n";
    EXPECT_EQ(testing::LineDiff(*want, got), "") << name << " paints differently";
  }
}

}  // namespace
}  // namespace wendrix::highlight
