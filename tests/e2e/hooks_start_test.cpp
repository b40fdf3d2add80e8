// At start, serve rewrites the hooks of every repository already on the storage path (one
// written for another program, or none at all, as a repository made before the post-receive
// hook came has none), before it takes pushes: every hook is written executable (0755), so one
// that lost its execute bit judges pushes again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

TEST(HooksAtStart, ExistingRepositoriesGetTheirHook) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo stale = site.Repo(ann, "stale", "private");
  store::Repo bare = site.Repo(ann, "bare", "private");
  const std::string staleHook = site.Bare(stale) + "/hooks/pre-receive";
  const std::string bareHook = site.Bare(bare) + "/hooks/pre-receive";
  // One runs another program; the other has no hook at all. Neither has a post-receive hook.
  ASSERT_TRUE(
      base::WriteFileAtomic(staleHook, "#!/bin/sh\nexec /old/wendrix hook pre-receive\n", 0755));
  ASSERT_EQ(::unlink(bareHook.c_str()), 0);
  for (const store::Repo& r : {stale, bare}) {
    const std::string post = site.Bare(r) + "/hooks/post-receive";
    ASSERT_TRUE(!base::Exists(post) || ::unlink(post.c_str()) == 0);
  }
  site.Start();

  for (const store::Repo& r : {stale, bare}) {
    for (const char* name : {"pre-receive", "post-receive"}) {
      const std::string hook = site.Bare(r) + "/hooks/" + name;
      struct stat st {};
      ASSERT_EQ(::stat(hook.c_str(), &st), 0) << hook;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << hook;
      EXPECT_EQ(base::ReadFile(hook).value_or(""),
                gitrepo::HookScript(testing::WendrixBinary(), name))
          << hook;
    }
  }
}

// Git skips a hook without its execute bit without a word: a repository copied by a tool that
// dropped the modes would take every push unjudged. After a start the protected branch holds.
TEST(HooksAtStart, AHookThatLostItsExecuteBitJudgesPushesAgain) {
  GitSite site;
  store::User ann = site.User("ann");
  store::User dev = site.User("dev");
  store::Repo repo = site.Repo(ann, "site", "private");  // "main" is protected from the start.
  site.Member(repo, "dev", "developer");
  const std::string bare = site.Bare(repo);
  for (const char* name : {"pre-receive", "post-receive"})
    ASSERT_EQ(::chmod((bare + "/hooks/" + name).c_str(), 0644), 0);
  // The first commit, pushed on the disk past the hooks that no longer run.
  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  const std::string first = CommitFile(site, work, "README", "hello\n", "first");
  auto local = site.Git({"push", "-q", bare, "main"}, work);
  ASSERT_EQ(local.exit_code, 0) << local.err;
  site.Start();

  struct stat st {};
  ASSERT_EQ(::stat((bare + "/hooks/pre-receive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A developer may not push the protected branch, neither ahead nor by force.
  const std::string devURL = site.URL(repo, "dev", site.Token(dev));
  CommitFile(site, work, "README", "changed by a developer\n", "ahead");
  auto ahead = site.Git({"push", devURL, "main"}, work);
  EXPECT_NE(ahead.exit_code, 0) << ahead.err;
  EXPECT_THAT(ahead.err, ::testing::HasSubstr("pre-receive hook declined"));
  ASSERT_EQ(site.Git({"commit", "-q", "--amend", "-m", "rewritten"}, work).exit_code, 0);
  auto forced = site.Git({"push", "--force", devURL, "main"}, work);
  EXPECT_NE(forced.exit_code, 0) << forced.err;
  EXPECT_THAT(forced.err, ::testing::HasSubstr("pre-receive hook declined"));
  EXPECT_EQ(site.Rev(repo, "refs/heads/main"), first) << "the branch is unchanged";
}

}  // namespace
}  // namespace wendrix::e2e
