// What a name from a page or the API stands for, against a real bare repository that holds refs
// named like other refs, as made before the push rule refused them.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "gitrepo/read.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

TEST(NameCandidates, Order) {
  struct Case {
    std::string_view name;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", {}},
      {"main", {"refs/heads/main", "refs/tags/main"}},
      {"refs/heads/main", {"refs/heads/main"}},
      {"refs/anything", {"refs/anything"}},
      {"heads/main", {"refs/heads/main", "refs/heads/heads/main", "refs/tags/heads/main"}},
      {"tags/v1", {"refs/tags/v1", "refs/heads/tags/v1", "refs/tags/tags/v1"}},
      {"remotes/o/x", {"refs/remotes/o/x", "refs/heads/remotes/o/x", "refs/tags/remotes/o/x"}},
      {"feature/heads/x", {"refs/heads/feature/heads/x", "refs/tags/feature/heads/x"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(NameCandidates(c.name), c.want) << c.name;
}

// The branch main (protected in the site) and, beside it, a developer's refs named to stand in
// for it: a tag "refs/heads/main", a tag "heads/main", a tag "main", and a branch
// "refs/tags/v1" beside the maintainer's tag v1.
TEST(NameRef, AFullNameIsTheRefItSpellsAndABareNameItsBranchFirst) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  b.Write("a.txt", "main\n");
  const std::string branch = b.Commit("main", 1700000000);
  b.Tag("v1", branch, "release", 1700000050);
  b.Write("a.txt", "dev\n");
  const std::string dev = b.Commit("dev", 1700000100);
  const std::string dir = b.Bare(tmp.Sub("repo.git"));
  // main goes back to its first commit; the developer's commit is what the others name.
  testing::Git({"-C", dir, "update-ref", "refs/heads/main", branch});
  for (const char* ref : {"refs/tags/refs/heads/main", "refs/tags/heads/main", "refs/tags/main",
                          "refs/heads/refs/tags/v1", "refs/heads/tags/v1"})
    testing::Git({"-C", dir, "update-ref", ref, dev});

  struct Case {
    std::string name, want;
  };
  const Case kCases[] = {
      {"main", "refs/heads/main"},
      {"refs/heads/main", "refs/heads/main"},
      {"heads/main", "refs/heads/main"},
      {"v1", "refs/tags/v1"},
      {"refs/tags/v1", "refs/tags/v1"},
      {"tags/v1", "refs/tags/v1"},
      {"refs/heads/refs/tags/v1", "refs/heads/refs/tags/v1"},
      {"refs/heads/missing", "refs/heads/missing"},
      {"heads/missing", "heads/missing"},
      {"missing", "missing"},
      {dev, dev},
      {"HEAD", "HEAD"},
      {"", ""},
  };
  const auto ctx = base::Context::Background();
  for (const Case& c : kCases) {
    auto got = NameRef(ctx, "git", dir, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // What git then reads for each name that leads to the branch: the branch's commit.
  for (const char* name : {"main", "refs/heads/main", "heads/main"}) {
    auto named = NameRef(ctx, "git", dir, name);
    ASSERT_TRUE(named);
    EXPECT_EQ(base::Trim(testing::Git({"-C", dir, "rev-parse", *named + "^{commit}"})), branch)
        << name;
  }
}

}  // namespace
}  // namespace wendrix::gitrepo
