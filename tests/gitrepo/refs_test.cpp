// What a name from a page or the API stands for, against a real bare repository that holds refs
// named like other refs, as made before the push rule refused them.
#include <gtest/gtest.h>

#include "base/exec.h"
#include "base/strings.h"
#include "gitrepo/read.h"
#include "gitrepo/tags.h"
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
// "refs/tags/v1" beside the maintainer's tag v1; and refs that git's own lookup of a missing
// branch's name would take in its place ("refs/refs/heads/missing" for "refs/heads/missing",
// "refs/remotes/heads/missing" for "heads/missing", ...).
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
  for (const char* ref :
       {"refs/tags/refs/heads/main", "refs/tags/heads/main", "refs/tags/main",
        "refs/heads/refs/tags/v1", "refs/heads/tags/v1", "refs/refs/heads/missing",
        "refs/remotes/refs/heads/gone", "refs/remotes/heads/missing", "refs/refs/tags/v9",
        "refs/remotes/refs/heads/lost/HEAD", "refs/release/1.0"})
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
      {"refs/heads/missing", std::string(kNoRef)},
      {"refs/heads/gone", std::string(kNoRef)},
      {"refs/heads/lost", std::string(kNoRef)},
      {"refs/tags/v9", std::string(kNoRef)},
      {"heads/missing", std::string(kNoRef)},
      {"tags/v9", std::string(kNoRef)},
      {"missing", "missing"},
      {"release/1.0", "release/1.0"},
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
  // And for a name of a ref the repository lacks: nothing, where the name itself would read
  // the developer's commit.
  for (const char* name : {"refs/heads/missing", "refs/heads/gone", "refs/heads/lost",
                           "heads/missing", "refs/tags/v9"}) {
    ASSERT_EQ(base::Trim(testing::Git({"-C", dir, "rev-parse", name})), dev) << name;
    auto named = NameRef(ctx, "git", dir, name);
    ASSERT_TRUE(named);
    for (const std::string& rev : {*named, *named + "^{commit}", *named + ":a.txt"}) {
      base::Command cmd;
      cmd.argv = {"git", "-C", dir, "rev-parse", "--verify", "--quiet", "--end-of-options", rev};
      auto out = base::Run(ctx, cmd);
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_NE(out->exit_code, 0) << name << " as " << rev << ": " << out->out;
    }
  }
}

// A ref's id and existence by its exact full name: git's lookup of a missing "refs/heads/x"
// would go on to "refs/refs/heads/x" and "refs/remotes/refs/heads/x".
TEST(RefID, TakesOnlyTheRefOfThatName) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  const std::string main = b.Commit("main", 1700000000);
  b.Tag("v1", main);
  const std::string dev = b.Commit("dev", 1700000100);
  const std::string dir = b.Bare(tmp.Sub("repo.git"));
  testing::Git({"-C", dir, "update-ref", "refs/heads/main", main});
  // The last one lies below a name that is no ref: for-each-ref would list it for that name.
  for (const char* ref : {"refs/refs/heads/ghost", "refs/remotes/refs/heads/lost",
                          "refs/refs/tags/v9", "refs/heads/feat/below"})
    testing::Git({"-C", dir, "update-ref", ref, dev});
  const auto ctx = base::Context::Background();
  struct Case {
    std::string ref, id;
  };
  const Case kCases[] = {
      {"refs/heads/main", main},      {"refs/tags/v1", main},         {"refs/heads/ghost", ""},
      {"refs/heads/lost", ""},        {"refs/tags/v9", ""},           {"refs/heads/feat", ""},
      {"refs/heads/feat/below", dev}, {"refs/refs/heads/ghost", dev},
  };
  for (const Case& c : kCases) {
    auto id = RefID(ctx, "git", dir, c.ref);
    ASSERT_TRUE(id) << c.ref << ": " << id.error().Text();
    EXPECT_EQ(*id, c.id) << c.ref;
    EXPECT_EQ(HasRef(ctx, "git", dir, c.ref), !c.id.empty()) << c.ref;
  }
  EXPECT_FALSE(HasRef(ctx, "git", dir, "main"));
  EXPECT_FALSE(HasRef(ctx, "git", dir, "HEAD"));
  EXPECT_TRUE(HasBranch(ctx, "git", dir, "main"));
  EXPECT_FALSE(HasBranch(ctx, "git", dir, "ghost"));
  EXPECT_TRUE(HasTag(ctx, "git", dir, "v1"));
  EXPECT_FALSE(HasTag(ctx, "git", dir, "v9"));
}

}  // namespace
}  // namespace wendrix::gitrepo
