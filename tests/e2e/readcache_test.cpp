// The read cache in the real wendrix serve: opened at start from the configuration, its
// ref-dependent answers dropped by a push through the real git client and refreshed after it,
// and never served from a time no cache watched (switched off through the API, or the server
// stopped); a cache folder that must not be used is refused at start while the site runs on.
#include "readcache/readcache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "backup_site.h"
#include "gitsite.h"
#include "support/backup_double.h"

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
  // The push's processing, after its answer, drops the refs bucket once more and schedules
  // another refresh: the entries read below are the ones that refresh stores.
  ASSERT_TRUE(site.PushesProcessed());
  ASSERT_TRUE(testing::WaitFor([&] {
    return base::Contains(entry(Bucket::kSha, "tpage:0:500:" + first + ":"), "README.md") &&
           base::Contains(entry(Bucket::kRefs, "stats:main"), R"("Commits":1)");
  })) << site.server->Out();
  EXPECT_THAT(entry(Bucket::kRefs, "name:main"), HasSubstr(first));

  // An answer that depends on the refs and that the refresh does not compute: gone after the
  // push, whoever wrote it.
  std::string planted = dir + "/" + readcache::Cache::Rel(repo.ID, Bucket::kRefs, "tree:HEAD:");
  ASSERT_TRUE(base::WriteFileAtomic(planted, "tree:HEAD:\nnull", 0600));

  std::string second = CommitFile(site, work, "main.go", "package main\n", "add main.go");
  ASSERT_EQ(site.Git({"push", "-q", url, "main"}, work).exit_code, 0);
  EXPECT_TRUE(testing::WaitFor([&] { return !base::Exists(planted); }))
      << "the refs bucket is dropped";
  ASSERT_TRUE(site.PushesProcessed());
  // The language of the repository is the refresh's last step; the refresh that follows the
  // processing's drop has stored main's count again.
  ASSERT_TRUE(testing::WaitFor([&] {
    return base::Contains(entry(Bucket::kSha, "lang:" + second), "Go") &&
           base::Contains(entry(Bucket::kRefs, "stats:main"), R"("Commits":2)") &&
           base::Contains(entry(Bucket::kRefs, "name:main"), second);
  })) << site.server->Out();
  EXPECT_THAT(entry(Bucket::kSha, "doc:200000:" + second + ":README.md"), HasSubstr("# Site"));
  EXPECT_THAT(entry(Bucket::kRefs, "stats:main"), HasSubstr(R"("Commits":2)"));
  EXPECT_THAT(entry(Bucket::kSha, "tpage:0:500:" + first + ":"), HasSubstr("README.md"))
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
  std::string rootToken, annToken, url, work, first;

  StaleSite() {
    site.AddConfig("cache_path: " + cachePath + "\n");
    root = site.User("root");  // The first user is the installation administrator.
    ann = site.User("ann");
    repo = site.Repo(ann, "stale", "public");
    rootToken = site.Token(root);
    annToken = site.Token(ann);
    url = site.URL(repo, "ann", annToken);
    site.Start();
    work = site.dir.Sub("work");
    EXPECT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    EXPECT_TRUE(base::MakeDirs(work + "/docs", 0755));
    first = CommitFile(site, work, "README.md", "# Stale\n", "add README.md");
    EXPECT_EQ(site.Git({"push", "-q", url, "main"}, work).exit_code, 0);
    // Its processing drops the refs answers once more: the one waited for below is stored by
    // the refresh after that, and stays.
    EXPECT_TRUE(site.PushesProcessed());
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
  // Its processing is over before the cache is switched on, so that no drop of the processing's
  // hides an answer the cache must not serve.
  ASSERT_TRUE(s.site.PushesProcessed());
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

// A file commit to a new branch that changes nothing is refused, and the branch it made for
// it stays: every page knows that branch at once, as it knows one a push made.
TEST(ReadCacheServe, ABranchMadeForAFileCommitThatChangesNothingIsKnownToEveryPage) {
  StaleSite s;
  // The branches page and the overview read with the cache before the change.
  ASSERT_EQ(Curl(s.site.URL("/ann/stale/-/branches")).code, 200);
  ASSERT_EQ(Curl(s.site.URL("/ann/stale")).code, 200);
  CurlAnswer same = Curl(
      s.site.URL("/api/v1/projects/ann/stale/repository/commits"),
      {"-X", "POST", "-H", "PRIVATE-TOKEN: " + s.annToken, "-H", "Content-Type: application/json",
       "--data-binary",
       R"({"branch":"newb","start_branch":"main","commit_message":"the same","actions":)"
       R"([{"action":"update","file_path":"README.md","content":"# Stale\n"}]})"});
  EXPECT_EQ(same.code, 400) << same.body;
  EXPECT_THAT(same.body, HasSubstr("Nothing changed."));
  ASSERT_EQ(s.site.Git({"ls-remote", "--exit-code", s.url, "refs/heads/newb"}).exit_code, 0)
      << "the branch stays";

  CurlAnswer branches = Curl(s.site.URL("/ann/stale/-/branches"));
  EXPECT_EQ(branches.code, 200);
  EXPECT_THAT(branches.body, HasSubstr("newb")) << "the branches page";
  CurlAnswer overview = Curl(s.site.URL("/ann/stale"));
  EXPECT_EQ(overview.code, 200);
  EXPECT_THAT(overview.body, HasSubstr("<option value=\"newb\"")) << "the branch picker";
  CurlAnswer raw = Curl(s.site.URL("/ann/stale/-/raw/README.md?rev=newb"));
  EXPECT_EQ(raw.code, 200);
  EXPECT_EQ(raw.body, "# Stale\n");
  CurlAnswer tree = Curl(s.site.URL("/ann/stale/-/tree?rev=newb"));
  EXPECT_EQ(tree.code, 200);
  EXPECT_THAT(tree.body, HasSubstr("README.md"));
}

TEST(ReadCacheServe, RefsMovedWhileTheServerWasStoppedAreNotServedFromTheCache) {
  StaleSite s;
  const std::string second = CommitFile(s.site, s.work, "docs/guide.md", "# Guide\n", "add guide");
  ASSERT_EQ(s.site.Git({"push", "-q", s.url, "main"}, s.work).exit_code, 0);
  // Processed before the stop: processing taken up again at the next start would drop the
  // refs answers itself.
  ASSERT_TRUE(s.site.PushesProcessed());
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
  EXPECT_THAT(s.refsEntry("name:main"), ::testing::Not(HasSubstr(second)));
}

// A call of the API with the user's token.
CurlAnswer API(GitSite& site, const std::string& token, const std::string& method,
               const std::string& path, const std::string& body = "") {
  std::vector<std::string> args = {"-X", method, "-H", "PRIVATE-TOKEN: " + token};
  if (!body.empty())
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  return Curl(site.URL(path), args);
}

// A private repository's pages at its commit are in the cache when it is deleted while the
// cache is off or in another folder, so nothing removes them from the folder; the cache comes
// back to that folder and another user makes a public repository, which takes the freed id
// on a store that hands ids out again. Its pages at the deleted repository's commit are
// git's answer (nothing), never the cached ones.
TEST(ReadCacheServe, ANewRepositoryIsNeverAnsweredWithADeletedOnesCachedPages) {
  struct Case {
    std::string name;
    std::string away;  // Where the cache is while the repository is deleted ("" for off).
  };
  const Case kCases[] = {{"cache off", ""}, {"cache in another folder", "elsewhere"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GitSite site;
    const std::string cachePath = site.dir.Sub("readcache");
    site.AddConfig("cache_path: " + cachePath + "\n");
    store::User root = site.User("root");  // The first user is the installation administrator.
    store::User vic = site.User("vic");
    store::User eve = site.User("eve");
    const std::string rootToken = site.Token(root), vicToken = site.Token(vic),
                      eveToken = site.Token(eve);
    store::Repo vault = site.Repo(vic, "vault", "private");
    site.Start();

    const std::string work = site.dir.Sub("work");
    ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
    const std::string secret =
        CommitFile(site, work, "secret.txt", "TOPSECRET the vault's code\n", "the secret");
    ASSERT_EQ(site.Git({"push", "-q", site.URL(vault, "vic", vicToken), "main"}, work).exit_code,
              0);
    const std::string vicCookie = SessionOf(site, vic).cookie;
    const std::string blob = "/-/blob/secret.txt?rev=" + secret;
    CurlAnswer own = Curl(site.URL("/vic/vault" + blob), {"-b", vicCookie});
    ASSERT_EQ(own.code, 200) << own.body;
    ASSERT_THAT(own.body, HasSubstr("TOPSECRET"));
    ASSERT_EQ(Curl(site.URL("/vic/vault/-/commit/" + secret), {"-b", vicCookie}).code, 200);
    ASSERT_TRUE(base::Exists(cachePath + "/cache/" + std::to_string(vault.ID) + "/sha"));

    const std::string away = c.away.empty() ? "" : site.dir.Sub(c.away);
    CurlAnswer moved =
        API(site, rootToken, "PUT", "/api/v1/admin/cache", "{\"path\":\"" + away + "\"}");
    ASSERT_EQ(moved.code, 200) << moved.body;
    CurlAnswer gone =
        API(site, vicToken, "DELETE", "/api/v1/projects/vic/vault", R"({"confirm":"vault"})");
    ASSERT_LT(gone.code, 300) << gone.body;
    CurlAnswer back =
        API(site, rootToken, "PUT", "/api/v1/admin/cache", "{\"path\":\"" + cachePath + "\"}");
    ASSERT_EQ(back.code, 200) << back.body;
    EXPECT_THAT(back.body, HasSubstr(R"("enabled":true)"));

    CurlAnswer made =
        API(site, eveToken, "POST", "/api/v1/projects", R"({"name":"open","visibility":"public"})");
    ASSERT_EQ(made.code, 201) << made.body;
    EXPECT_THAT(made.body, ::testing::Not(HasSubstr("\"id\":" + std::to_string(vault.ID) + ",")))
        << "the deleted repository's id is handed out again";
    for (const std::string& page : {"/eve/open" + blob, "/eve/open/-/commit/" + secret,
                                    "/eve/open/-/raw/secret.txt?rev=" + secret}) {
      SCOPED_TRACE(page);
      CurlAnswer anon = Curl(site.URL(page));
      EXPECT_EQ(anon.code, 404);
      EXPECT_FALSE(base::Contains(anon.body, "TOPSECRET")) << "the deleted repository's file";
    }
  }
}

// Pages of a commit pushed after the copy are in the cache when the copy is restored: the
// restored repository has no such commit, and its pages say so; the pages of the commit it has
// are its own.
TEST(ReadCacheServe, ARestoreLeavesNoCachedPageOfTheDataItReplaced) {
  GitSite site;
  const std::string cachePath = site.dir.Sub("readcache");
  site.AddConfig("cache_path: " + cachePath + "\n");
  store::User rix = site.User("rix");
  const std::string token = site.Token(rix);
  store::Repo garden = site.Repo(rix, "garden", "public");
  const std::string key = AddConnection(site, "nightly");
  site.Start();
  testing::BackupServerDouble peer(site.URL(""), key);

  const std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  const std::string kept = CommitFile(site, work, "notes.txt", "kept in the copy\n", "kept");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(garden, "rix", token), "main"}, work).exit_code, 0);
  const std::string copy = site.dir.Sub("copy");
  auto manifest = peer.CopyAll(copy);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  auto archive = testing::TarGzOfFolder(copy);
  ASSERT_TRUE(archive) << archive.error().Text();

  const std::string later =
      CommitFile(site, work, "notes.txt", "LATER pushed after the copy\n", "later");
  ASSERT_EQ(site.Git({"push", "-q", site.URL(garden, "rix", token), "main"}, work).exit_code, 0);
  const std::vector<std::string> pages = {"/rix/garden/-/commit/" + later,
                                          "/rix/garden/-/blob/notes.txt?rev=" + later};
  for (const std::string& page : pages) ASSERT_EQ(Curl(site.URL(page)).code, 200) << page;
  ASSERT_EQ(Curl(site.URL("/rix/garden/-/blob/notes.txt?rev=" + kept)).code, 200);

  auto restored = peer.Restore(*archive);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 202) << restored->body;
  ASSERT_TRUE(site.server->WaitLog("action=restore_applied")) << site.server->Out();
  ASSERT_TRUE(site.server->WaitLog("msg=\"Wendrix luistert\"", 2)) << site.server->Out();

  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    CurlAnswer after = Curl(site.URL(page));
    EXPECT_EQ(after.code, 404);
    EXPECT_FALSE(base::Contains(after.body, "LATER")) << "the replaced data's file";
  }
  CurlAnswer own = Curl(site.URL("/rix/garden/-/blob/notes.txt?rev=" + kept));
  EXPECT_EQ(own.code, 200);
  EXPECT_THAT(own.body, HasSubstr("kept in the copy"));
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
