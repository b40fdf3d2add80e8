// A repository whose configuration names another hook folder and a monitor program: the
// server's own git work in it (commits from the browser pushed from a scratch clone, branch
// creation, fetches between repositories) still runs only the repository's own hook, made by
// Init, and nothing of the other folder; the repository's path may hold a quote and a blank.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "gitrepo/bare.h"
#include "gitrepo/branches.h"
#include "gitrepo/commit.h"
#include "gitrepo/merge.h"
#include "gitrepo/read.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

TEST(PinnedHooks, AChangedConfigCannotTakeTheHookAway) {
  testing::TempDir tmp;
  const std::string dir = *Dir(tmp.Sub("it's data"), "team", "site");
  ASSERT_TRUE(Init("git", dir, "main", testing::WendrixBinary()));
  const std::string marker = tmp.Sub("marker");
  const std::string program = "#!/bin/sh\necho \"$0\" >> '" + marker + "'\nexec cat\n";
  const std::string evil = tmp.Sub("evil");
  ASSERT_TRUE(base::MakeDirs(evil, 0755));
  for (const char* name :
       {"pre-receive", "update", "post-update", "reference-transaction", "monitor"})
    ASSERT_TRUE(base::WriteFileAtomic(evil + "/" + name, program, 0755));
  testing::Git({"-C", dir, "config", "core.hooksPath", evil});
  testing::Git({"-C", dir, "config", "core.fsmonitor", evil + "/monitor"});
  // git itself runs them: a push by path goes through the other folder's hooks.
  testing::RepoBuilder work(tmp.Sub("work"));
  work.Write("a.txt", "zero\n");
  work.Commit("zero", 1'700'000'000);
  testing::Git({"-C", work.work(), "push", "-q", dir, "HEAD:refs/heads/main"});
  ASSERT_TRUE(base::Exists(marker)) << "the changed configuration is live";
  ASSERT_TRUE(base::RemoveAll(marker));

  const auto ctx = base::Context::Background();
  testing::TempDir scratch;
  CommitRequest req;
  req.name = "Dev";
  req.email = "dev@example.test";
  req.message = "one";
  req.files = {{"a.txt", "one\n"}};
  req.role = "maintainer";
  req.protected_branches = {"main"};
  req.branch = "main";
  auto made = CommitChanges(ctx, "git", dir, scratch.Sub("a"), req);
  ASSERT_TRUE(made) << made.error().Text();

  // The repository's own hook judges: a developer may not push to the protected branch.
  req.role = "developer";
  req.message = "two";
  req.files = {{"a.txt", "two\n"}};
  auto refused = CommitChanges(ctx, "git", dir, scratch.Sub("b"), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::KeyOf(refused.error()), "edit.protected");
  ASSERT_TRUE(CreateBranch(ctx, "git", dir, "feature", "refs/heads/main"));
  req.branch = "feature";
  auto feature = CommitChanges(ctx, "git", dir, scratch.Sub("c"), req);
  ASSERT_TRUE(feature) << feature.error().Text();

  ASSERT_TRUE(CreateBranch(ctx, "git", dir, "copy", "refs/heads/feature"));
  const std::string other = *Dir(tmp.Sub("it's data"), "team", "other");
  ASSERT_TRUE(Init("git", other, "main", testing::WendrixBinary()));
  testing::Git({"-C", other, "config", "core.hooksPath", evil});
  ASSERT_TRUE(FetchBranch(ctx, "git", dir, other, "feature", "feature"));
  auto refs = Refs(ctx, "git", other);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->count("refs/heads/feature"), 1u);
  EXPECT_FALSE(base::Exists(marker)) << base::ReadFile(marker).value_or("");
}

}  // namespace
}  // namespace wendrix::gitrepo
