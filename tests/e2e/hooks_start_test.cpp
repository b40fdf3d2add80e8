// At start, serve rewrites the pre-receive hook of every repository already on the storage
// path (one written for another program, or none at all), before it takes pushes: a missing
// hook is created executable (0755), an existing one gets the new content and keeps its mode.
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
  // One runs another program; the other has no hook at all.
  ASSERT_TRUE(
      base::WriteFileAtomic(staleHook, "#!/bin/sh\nexec /old/wendrix hook pre-receive\n", 0755));
  ASSERT_EQ(::unlink(bareHook.c_str()), 0);
  site.Start();

  for (const std::string& hook : {staleHook, bareHook}) {
    struct stat st {};
    ASSERT_EQ(::stat(hook.c_str(), &st), 0) << hook;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << hook;
    EXPECT_EQ(base::ReadFile(hook).value_or(""), gitrepo::HookScript(testing::WendrixBinary()))
        << hook;
  }
}

}  // namespace
}  // namespace wendrix::e2e
