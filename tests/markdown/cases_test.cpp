// Walks tests/markdown/cases: each NAME.md is rendered and must give NAME.html exactly. An
// optional NAME.opts sets what the caller passes, one "key=value" a line: base, rev, repo,
// action, csrf, kind, id, editable (true or false), countfmt and toggle.
#include <gtest/gtest.h>

#include "base/files.h"
#include "markdown/markdown.h"
#include "support/casefiles.h"
#include "support/testutil.h"

namespace wendrix::markdown {
namespace {

// A case without a .opts file renders with these defaults: empty base, rev and repo, and a default
// TaskOptions.
struct Call {
  std::string base, rev, repo;
  TaskOptions options;
};

Call readOpts(const std::string& text) {
  Call call;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    // The last line may lack its line feed. It is then taken to the end of the text, and i moves
    // past the size, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(i, nl - i);
    i = nl + 1;
    std::size_t eq = line.find('=');
    // Lines without "=" are skipped silently, but an unknown key fails the test. Nothing is
    // trimmed: "base = /x" has the key "base " and is reported.
    if (line.empty() || eq == std::string::npos) continue;
    // The split is at the first "=", so "countfmt=a=b" gives the value "a=b".
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "base")
      call.base = value;
    else if (key == "rev")
      call.rev = value;
    else if (key == "repo")
      call.repo = value;
    else if (key == "action")
      call.options.Action = value;
    else if (key == "csrf")
      call.options.CSRF = value;
    else if (key == "kind")
      call.options.Kind = value;
    else if (key == "id")
      call.options.ID = value;
    else if (key == "editable")
      call.options.Editable = value == "true";
    else if (key == "countfmt")
      call.options.CountFmt = value;
    else if (key == "toggle")
      call.options.ToggleLabel = value;
    else
      ADD_FAILURE() << "unknown option " << key;
  }
  return call;
}

TEST(MarkdownCases, OutputMatchesExpectedFiles) {
  std::string dir = testing::SourceDir() + "/tests/markdown/cases/";
  auto names = testing::CaseNames(dir, ".md");
  // Without this floor, a wrong directory would give no names and the loop would pass having
  // compared nothing.
  ASSERT_GE(names.size(), 10u);
  for (const auto& name : names) {
    auto source = base::ReadFile(dir + name + ".md");
    auto want = base::ReadFile(dir + name + ".html");
    ASSERT_TRUE(source && want) << name << ": missing .md or .html";
    // Built anew for each case, so options from one case do not reach the next.
    Call call;
    if (auto opts = base::ReadFile(dir + name + ".opts")) call = readOpts(*opts);
    std::string got = RenderTasks(*source, call.base, call.rev, call.repo, call.options);
    EXPECT_EQ(testing::LineDiff(*want, got), "") << name << ".md renders differently";
  }
}

}  // namespace
}  // namespace wendrix::markdown
