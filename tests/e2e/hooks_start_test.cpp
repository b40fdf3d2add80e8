// At start, serve rewrites the hooks of every repository already on the storage path (one
// written for another program, or none at all, as a repository made before the post-receive
// hook came has none), before it takes pushes: a missing hook is created executable (0755), an
// existing one gets the new content and keeps its mode.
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

}  // namespace
}  // namespace wendrix::e2e
