// The read cache in the real wendrix serve: opened at start from the configuration, its
// ref-dependent answers dropped by a push through the real git client and refreshed after it,
// and never served from a time no cache watched (switched off through the API, or the server
// stopped); a cache folder that must not be used is refused at start while the site runs on.
#include "readcache/readcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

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

// The overview's commit count of the default branch as the page shows it.
std::string CountShown(GitSite& site, const std::string& repo) {
  CurlAnswer page = Curl(site.URL("/" + repo));
  EXPECT_EQ(page.code, 200) << page.body;
  const std::string link = "/-/commits?rev=main\">";
  std::size_t at = page.body.find(link);
  if (at == std::string::npos) return "<no count>";
  std::size_t open = page.body.find("<b>", at), close = page.body.find("</b>", at);
  if (open == std::string::npos || close == std::string::npos || close < open) return "<no count>";
  return page.body.substr(open + 3, close - open - 3);
}

// A repository "ann/stale" served with a read cache, its refs answers in the cache after one
// push and a visit.
struct StaleSite {
  GitSite site;
  std::string cachePath = site.dir.Sub("readcache");
  store::User root, ann;
  store::Repo repo;
  std::string rootToken, url, work, first;

  StaleSite() {
    site.AddConfig("cache_path: " + cachePath + "\n");
    root = site.User("root");  // The first user is the installation administrator.
    ann = site.User("ann");
    repo = site.Repo(ann, "stale", "public");
    rootToken = site.Token(root);
    url = site.URL(repo, "ann", site.Token(ann));
    site.Start();
    work = site.dir.Sub("work");
    EXPECT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    EXPECT_TRUE(base::MakeDirs(work + "/docs", 0755));
    first = CommitFile(site, work, "README.md", "# Stale\n", "add README.md");
    EXPECT_EQ(site.Git({"push", "-q", url, "main"}, work).exit_code, 0);
    EXPECT_EQ(CountShown(site, "ann/stale"), "1");
    EXPECT_TRUE(testing::WaitFor([&] {
      return base::Contains(refsEntry("stats:main"), R"("Commits":1)");
    })) << site.server->Out();
  }

  std::string refsEntry(const std::string& key) {
    return base::ReadFile(cachePath + "/cache/" +
                          readcache::Cache::Rel(repo.ID, Bucket::kRefs, key))
        .value_or("");
  }

  CurlAnswer setCache(const std::string& path) {
    return Curl(site.URL("/api/v1/admin/cache"),
                {"-X", "PUT", "-H", "PRIVATE-TOKEN: " + rootToken, "-H",
                 "Content-Type: application/json", "--data-binary", "{\"path\":\"" + path + "\"}"});
  }
};

TEST(ReadCacheServe, ACacheSwitchedBackOnServesNoRefsAnswerFromBeforeAPushItMissed) {
  StaleSite s;
  CurlAnswer off = s.setCache("");
  ASSERT_EQ(off.code, 200) << off.body;
  EXPECT_THAT(off.body, HasSubstr(R"("enabled":false)"));
  // While no cache watches, a push moves main.
  CommitFile(s.site, s.work, "docs/guide.md", "# Guide\n", "add the guide");
  ASSERT_EQ(s.site.Git({"push", "-q", s.url, "main"}, s.work).exit_code, 0);
  ASSERT_THAT(s.refsEntry("stats:main"), HasSubstr(R"("Commits":1)"))
      << "the folder still holds the answer from before the push";

  CurlAnswer on = s.setCache(s.cachePath);
  ASSERT_EQ(on.code, 200) << on.body;
  EXPECT_THAT(on.body, HasSubstr(R"("enabled":true)"));
  EXPECT_EQ(CountShown(s.site, "ann/stale"), "2");
  CurlAnswer commits = Curl(s.site.URL("/ann/stale/-/commits?rev=main"));
  EXPECT_EQ(commits.code, 200);
  EXPECT_TRUE(base::Contains(commits.body, "add the guide"));
  EXPECT_EQ(Curl(s.site.URL("/ann/stale/-/tree/docs?rev=main")).code, 200);
}

TEST(ReadCacheServe, RefsMovedWhileTheServerWasStoppedAreNotServedFromTheCache) {
  StaleSite s;
  const std::string second = CommitFile(s.site, s.work, "docs/guide.md", "# Guide\n", "add guide");
  ASSERT_EQ(s.site.Git({"push", "-q", s.url, "main"}, s.work).exit_code, 0);
  EXPECT_EQ(CountShown(s.site, "ann/stale"), "2");
  EXPECT_EQ(Curl(s.site.URL("/ann/stale/-/tree/docs?rev=main")).code, 200);
  ASSERT_TRUE(testing::WaitFor([&] {
    return base::Contains(s.refsEntry("stats:main"), R"("Commits":2)");
  })) << s.site.server->Out();

  // Stopped; the branch is put back by hand, as a repair or a restore would.
  s.site.server->Signal(SIGTERM);
  ASSERT_TRUE(s.site.server->WaitExit(std::chrono::seconds(20)));
  ASSERT_EQ(
      s.site.Git({"-C", s.site.Bare(s.repo), "update-ref", "refs/heads/main", s.first}).exit_code,
      0);
  s.site.Start();

  EXPECT_EQ(CountShown(s.site, "ann/stale"), "1");
  EXPECT_EQ(Curl(s.site.URL("/ann/stale/-/tree/docs?rev=main")).code, 404)
      << "a folder that the branch no longer holds";
  CurlAnswer commits = Curl(s.site.URL("/ann/stale/-/commits?rev=main"));
  EXPECT_EQ(commits.code, 200);
  EXPECT_FALSE(base::Contains(commits.body, "add guide"));
  EXPECT_THAT(s.refsEntry("refs"), ::testing::Not(HasSubstr(second)));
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
