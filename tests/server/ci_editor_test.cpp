// The pipeline editor's pure helpers: which include paths reach git, and the starter text.
#include "server/cifile/ci_editor.h"

#include <gtest/gtest.h>

#include "ci/ci.h"

namespace wendrix::server {
namespace {

TEST(CIEditorHelpers, ValidInclude) {
  struct Case {
    std::string_view path;
    bool ok;
  };
  const Case cases[] = {
      {"ci/jobs.yml", true}, {"jobs.yml", true},      {"a/b/c.yml", true},
      {"", false},           {"/ci/jobs.yml", false}, {"../x.yml", false},
      {"ci/../x", false},    {"ci\\x.yml", false},    {"a..b.yml", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validInclude(c.path), c.ok) << c.path;
}

TEST(CIEditorHelpers, StarterText) {
  EXPECT_EQ(kCIStarter,
            "# wend-ci-cd.yml\n"
            "# Uncomment the job to run it.\n"
            "#\n"
            "# stages:\n"
            "#   - test\n"
            "#\n"
            "# unit:\n"
            "#   stage: test\n"
            "#   image: alpine:3.20\n"
            "#   script:\n"
            "#     - echo hello\n");
  // Every line is a comment, so uncommenting is all a person needs to do.
  std::size_t start = 0;
  while (start < kCIStarter.size()) {
    EXPECT_EQ(kCIStarter[start], '#');
    start = kCIStarter.find('\n', start) + 1;
  }
  // Uncommented, it is a pipeline without findings.
  std::string job;
  for (std::size_t i = 0; i < kCIStarter.size();) {
    std::size_t end = kCIStarter.find('\n', i);
    std::string_view line = kCIStarter.substr(i, end - i);
    if (line.starts_with("# ") && line.find(':') != std::string_view::npos) {
      job += std::string(line.substr(2)) + "\n";
    } else if (line.starts_with("#   ")) {
      job += std::string(line.substr(2)) + "\n";
    }
    i = end + 1;
  }
  EXPECT_TRUE(ci::Lint(job, nullptr).empty()) << job;
}

}  // namespace
}  // namespace wendrix::server
