// Ref names that reached the store without passing the rules that admit them (a restored
// archive is such a source): every reader that hands a stored or requested name to git passes it
// as a revision, so no name acts as one of git's options and no page or API call writes a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "push_site.h"
#include "server/ci/ci_ops.h"
#include "server/mr/mr_page.h"
#include "store/repos.h"

namespace wendrix::server::testing {
namespace {

TEST(StoredRefNames, NeverActAsGitOptions) {
  PushSite push;
  push.Commit({{"app.txt", "one\n"}, {"wend-ci-cd.yml", "build:\n  script: [true]\n"}});
  push.Send("main");
  push.Feature("feature", {{"f.txt", "f\n"}});
  ASSERT_TRUE(store::UpdateRepo(push.site_.Store(), Ctx(), push.repo_.ID, "", "public"));
  // A folder that holds the victim and an empty folder beside it, for names that reach up.
  const std::string trap = push.dir_.Sub("trap");
  ASSERT_TRUE(base::MakeDirs(trap + "/sub", 0755));
  const std::string victim = trap + "/victim.txt";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "whole\n"));

  // Each name as a stored default branch, and as a merge request's target with a source that
  // completes it: "<target>..<source>" is what the merge request page's count asks for.
  struct Name {
    const char* what;
    std::string target, source;
  };
  const Name kNames[] = {
      {"output file", "--output=" + trap + "/out", "feature"},
      {"output folder joined with the source", "--output=" + trap + "/sub/", "/victim.txt"},
      {"short option", "-o" + trap + "/short", "-x"},
      {"a command for the remote side", "--upload-pack=touch " + trap + "/ran", "--exec=x"},
  };
  const std::vector<std::string> pages = {
      "/ann/site",
      "/ann/site/-/tree",
      "/ann/site/-/blob/app.txt",
      "/ann/site/-/raw/app.txt",
      "/ann/site/-/commits",
      "/ann/site/-/compare?to=feature",
      "/ann/site/-/ci/editor",
      "/ann/site/-/branches",
      "/api/v1/projects/ann/site/repository/tree",
      "/api/v1/projects/ann/site/repository/files/app.txt",
      "/api/v1/projects/ann/site/repository/commits",
      "/api/v1/projects/ann/site/ci/file",
  };
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.what);
    ASSERT_TRUE(store::SetDefaultBranch(push.site_.Store(), Ctx(), push.repo_.ID, n.target));
    auto repo = store::RepoByID(push.site_.Store(), Ctx(), push.repo_.ID);
    ASSERT_TRUE(repo);
    store::MergeRequest mr = push.Open(n.source, n.target);
    std::vector<std::string> targets = pages;
    targets.push_back("/ann/site/-/merge-requests/" + std::to_string(mr.Number));
    targets.push_back("/ann/site/-/merge-requests/" + std::to_string(mr.Number) + "?tab=changes");
    for (const std::string& target : targets) {
      auto w = push.site_.Do("GET", target, {});
      EXPECT_LT(w->Code(), 500) << target;
    }
    (void)opCIFile(push.site_.srv, Ctx(), "", *repo);
    (void)opCIFile(push.site_.srv, Ctx(), n.target, *repo);
    (void)commitCount(push.site_.srv, Ctx(), n.target, n.source, *repo);

    EXPECT_THAT(base::ListDir(trap).value_or(std::vector<std::string>{}),
                ::testing::UnorderedElementsAre("sub", "victim.txt"));
    EXPECT_THAT(base::ListDir(trap + "/sub").value_or(std::vector<std::string>{"?"}),
                ::testing::IsEmpty());
    EXPECT_EQ(base::ReadFile(victim).value_or(""), "whole\n");
  }
}

}  // namespace
}  // namespace wendrix::server::testing
