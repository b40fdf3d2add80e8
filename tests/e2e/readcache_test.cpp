// The read cache in the real wendrix serve: opened at start from the configuration, its
// ref-dependent answers dropped by a push through the real git client and refreshed after it;
// a cache folder that must not be used is refused at start while the site runs on.
#include "readcache/readcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

using readcache::Bucket;
using ::testing::HasSubstr;

void addConfig(GitSite& site, const std::string& lines) {
  std::string text = base::ReadFile(site.config).value_or("");
  ASSERT_TRUE(base::WriteFileAtomic(site.config, text + lines, 0644));
}

TEST(ReadCacheServe, APushDropsTheRefsAnswersAndTheRefreshStoresNewOnes) {
  GitSite site;
  std::string cachePath = site.dir.Sub("readcache");
  addConfig(site, "cache_path: " + cachePath + "\n");
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "site", "private");
  const std::string url = site.URL(repo, "ann", site.Token(ann));
  site.Start();
  std::string dir = cachePath + "/cache";
  ASSERT_TRUE(base::Exists(dir + "/" + std::string(readcache::kMarker)));
  auto entry = [&](Bucket b, const std::string& key) {
    return base::ReadFile(dir + "/" + readcache::Cache::Rel(repo.ID, b, key)).value_or("");
  };

  std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  std::string first = CommitFile(site, work, "README.md", "# Site\n", "add README.md");
  ASSERT_EQ(site.Git({"push", "-q", url, "main"}, work).exit_code, 0);
  ASSERT_TRUE(testing::WaitFor([&] {
    return base::Contains(entry(Bucket::kSha, "tree:" + first + ":"), "README.md");
  })) << site.server->Out();
  EXPECT_THAT(entry(Bucket::kRefs, "refs"), HasSubstr(first));
  EXPECT_THAT(entry(Bucket::kRefs, "stats:main"), HasSubstr(R"("Commits":1)"));

  // An answer that depends on the refs and that the refresh does not compute: gone after the
  // push, whoever wrote it.
  std::string planted = dir + "/" + readcache::Cache::Rel(repo.ID, Bucket::kRefs, "tree:HEAD:");
  ASSERT_TRUE(base::WriteFileAtomic(planted, "tree:HEAD:\nnull", 0600));

  std::string second = CommitFile(site, work, "main.go", "package main\n", "add main.go");
  ASSERT_EQ(site.Git({"push", "-q", url, "main"}, work).exit_code, 0);
  EXPECT_TRUE(testing::WaitFor([&] { return !base::Exists(planted); }))
      << "the refs bucket is dropped";
  // The language of the repository is the refresh's last step.
  ASSERT_TRUE(testing::WaitFor([&] {
    return base::Contains(entry(Bucket::kSha, "treeall:" + second), "main.go");
  })) << site.server->Out();
  EXPECT_THAT(entry(Bucket::kSha, "doc:200000:" + second + ":README.md"), HasSubstr("# Site"));
  EXPECT_THAT(entry(Bucket::kRefs, "refs"), HasSubstr(second));
  EXPECT_THAT(entry(Bucket::kRefs, "stats:main"), HasSubstr(R"("Commits":2)"));
  EXPECT_THAT(entry(Bucket::kSha, "tree:" + first + ":"), HasSubstr("README.md"))
      << "answers for the old head stay";
}

TEST(ReadCacheServe, ACacheFolderInsideTheStoragePathIsRefusedAtStart) {
  GitSite site;
  addConfig(site, "cache_path: " + site.storage() + "/cache-here\n");
  site.Start();
  EXPECT_THAT(site.server->Out(), HasSubstr("msg=\"leescache uit\""));
  EXPECT_THAT(site.server->Out(), HasSubstr("inside the storage or state folder"));
  EXPECT_FALSE(base::Exists(site.storage() + "/cache-here"));
  EXPECT_EQ(Curl(site.URL("/healthz")).code, 200);
}

}  // namespace
}  // namespace wendrix::e2e
