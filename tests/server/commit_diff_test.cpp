// A change of more paths than one view lets git hold: the pages that show a diff (the commit page,
// the compare page and a merge request's Changes tab) say it is too large to show and read none
// of it, and the JSON diff of the commit answers no files and says it is not whole.
#include "server/code/commit_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authored_repo.h"
#include "push_site.h"
#include "store/sessions.h"
#include "store/tokens.h"
#include "support/testutil.h"

namespace wendrix::server::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CommitDiffPages, AChangeOfMorePathsThanAViewReadsIsNotShown) {
  PushSite push;
  push.Commit({{"README.md", "# site\n"}});
  push.Send("main");
  // One commit on the branch "wide" that adds one file more than a view reads, all of one text.
  std::string stream =
      "blob\nmark :1\ndata 4\nrow\n\ncommit refs/heads/wide\n"
      "committer Ann <ann@example.test> 1700000500 +0000\ndata 5\nwide\n"
      "from refs/heads/main^0\n";
  for (std::size_t i = 0; i <= kPageDiffPaths; ++i)
    stream += "M 100644 :1 d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt\n";
  base::Command import;
  import.argv = {"git", "-C", push.work_.work(), "fast-import", "--quiet"};
  import.input = stream;
  const base::Output imported = wendrix::testing::RunCommand(import);
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  push.Send("wide");
  const std::string head = push.work_.RevParse("wide");
  const store::MergeRequest mr = push.Open("wide");
  const store::Session ann = push.site_.SignIn("ann", base::Now() + std::chrono::hours(1));

  const std::string notice = "This change is too large to show here: it touches more than " +
                             std::to_string(kPageDiffPaths) +
                             " paths (a moved file counts as two).";
  const std::pair<std::string, std::string> pages[] = {
      {"commit page", "/ann/site/-/commit/" + head},
      {"compare page", "/ann/site/-/compare?from=main&to=wide"},
      {"Changes tab", "/ann/site/-/merge-requests/" + std::to_string(mr.Number) + "?tab=changes"},
  };
  for (const auto& [name, target] : pages) {
    auto w = push.site_.Do("GET", target, {{"Cookie", "wendrix_session=" + ann.ID}});
    ASSERT_EQ(w->Code(), 200) << name;
    EXPECT_THAT(w->Body(), HasSubstr(notice)) << name;
    EXPECT_THAT(w->Body(), Not(HasSubstr("<section class=\"difffile"))) << name;
    EXPECT_THAT(w->Body(), Not(HasSubstr("class=\"diffbar\""))) << name;
  }

  auto token = store::CreateToken(push.site_.Store(), Ctx(), push.owner_.ID, "t");
  ASSERT_TRUE(token) << token.error().Text();
  auto w = push.site_.Do("GET", "/api/v1/projects/ann/site/repository/commits/" + head + "/diff",
                         {{"Authorization", "Bearer " + *token}});
  ASSERT_EQ(w->Code(), 200) << w->Body();
  const nlohmann::json d = nlohmann::json::parse(w->Body());
  EXPECT_EQ(d["files"], nlohmann::json::array());
  EXPECT_EQ(d["truncated"], true);
}

}  // namespace
}  // namespace wendrix::server::testing
