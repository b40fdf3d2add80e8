// The repository card's facts that come from git: the dominant language and the documents.
#include "server/repo/cards.h"

#include <gtest/gtest.h>

#include "gitrepo/bare.h"
#include "readcache/readcache.h"
#include "server/core/server.h"
#include "server/repo/docs.h"
#include "server/repo/gitcache.h"
#include "store/repos.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::server {
namespace {

// Shell and Ruby have three files each, and the tie needs lib/z.RB to count as Ruby despite its
// upper-case extension; without it Shell would win 3 to 2. The four .go files would make Go the
// winner, 4 to 3, if the skipped folders were counted.
TEST(RepoLanguage, CountsFilesPerLanguage) {
  wendrix::testing::TempDir tmp;
  wendrix::testing::RepoBuilder b(tmp.Sub("work"));
  for (const char* f : {"a.sh", "b.sh", "tools/c.sh", "x.rb", "lib/y.rb", "lib/z.RB"})
    b.Write(f, "x\n");
  // Not counted: below vendor/ or node_modules/ anywhere.
  for (const char* f : {"vendor/v1.go", "vendor/v2.go", "web/node_modules/m.go", "a/vendor/n.go"})
    b.Write(f, "x\n");
  std::string tie = b.Commit("equal counts", 1700000000);
  // Breaks the tie: Shell now has four files against three for Ruby.
  b.Write("tools/d.sh", "x\n");
  std::string more = b.Commit("one more script", 1700000100);

  std::string storage = tmp.Sub("storage");
  b.Bare(*gitrepo::Dir(storage, "ann", "site"));
  std::string empty = wendrix::testing::EmptyBare(*gitrepo::Dir(storage, "ann", "empty"));
  store::Repo repo;
  repo.ID = 1;
  repo.OwnerPath = "ann";
  repo.Name = "site";
  store::Repo none = repo;
  none.ID = 2;
  none.Name = "empty";

  Server srv;
  srv.Git = "git";
  auto ctx = base::Context::Background();
  srv.AdoptStorage("");
  EXPECT_EQ(repoLanguage(srv, ctx, tie, repo), "") << "no storage path";
  srv.AdoptStorage(storage);
  // The pass without a cache comes first, because nothing in the loop takes the cache off the
  // server again. Both passes must give the same answers.
  for (bool cached : {false, true}) {
    if (cached) SetReadCache(srv, *readcache::Cache::Open(tmp.Sub("cache"), 0));
    EXPECT_EQ(repoLanguage(srv, ctx, tie, repo), "Ruby") << "a tie goes to the first name";
    EXPECT_EQ(repoLanguage(srv, ctx, more, repo), "Shell");
    EXPECT_EQ(repoLanguage(srv, ctx, "main", none), "") << "an empty repository";
    EXPECT_EQ(repoLanguage(srv, ctx, "nope", repo), "") << "a failed listing";
  }
}

TEST(FindDocs, Cases) {
  auto blob = [](const char* name) { return gitrepo::Entry{"100644", "blob", "0", name}; };
  auto tree = [](const char* name) { return gitrepo::Entry{"040000", "tree", "0", name}; };
  struct Case {
    const char* name;
    std::vector<gitrepo::Entry> entries;
    const char* readme;
    const char* license;
  };
  // A readme is chosen by the rank of its name, so readme.MD wins from third place, and list order
  // decides only between equal ranks. A licence is the first candidate, except that a bare LICENSE
  // in any case replaces an earlier one: after LICENSE.txt, License is taken, while LICENSE.md
  // does not displace COPYING.
  const Case kCases[] = {
      {"none", {blob("main.go"), tree("docs")}, "", ""},
      {"rank beats order",
       {blob("README"), blob("Readme.Markdown"), blob("readme.MD")},
       "readme.MD",
       ""},
      {"first of equal rank", {blob("README.md"), blob("readme.md")}, "README.md", ""},
      {"only blobs count", {tree("README.md"), blob("readme")}, "readme", ""},
      {"first licence", {blob("COPYING"), blob("LICENSE.md")}, "", "COPYING"},
      {"a later LICENSE wins", {blob("LICENSE.txt"), blob("License")}, "", "License"},
      {"an earlier LICENSE stays", {blob("LICENSE"), blob("COPYING")}, "", "LICENSE"},
  };
  for (const auto& c : kCases) {
    Docs d = findDocs(c.entries);
    EXPECT_EQ(d.readme, c.readme) << c.name;
    EXPECT_EQ(d.license, c.license) << c.name;
  }
}

}  // namespace
}  // namespace wendrix::server
