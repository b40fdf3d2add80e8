// What a name from a page, a form or the API reads, against real bare repositories that hold
// refs a developer could push to make a name read her commit.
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
      {"refs/tags/v1", {"refs/tags/v1"}},
      {"refs/heads/", {}},
      {"refs/anything", {}},
      {"refs/remotes/origin/main", {}},
      {"heads/main", {"refs/heads/main", "refs/heads/heads/main", "refs/tags/heads/main"}},
      {"tags/v1", {"refs/tags/v1", "refs/heads/tags/v1", "refs/tags/tags/v1"}},
      {"remotes/o/x", {"refs/heads/remotes/o/x", "refs/tags/remotes/o/x"}},
      {"feature/heads/x", {"refs/heads/feature/heads/x", "refs/tags/feature/heads/x"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(NameCandidates(c.name), c.want) << c.name;
}

TEST(SplitAncestry, NameAndParentSteps) {
  struct Case {
    std::string_view rev, name, steps;
  };
  const Case kCases[] = {
      {"main", "main", ""},
      {"main~1", "main", "~1"},
      {"HEAD~1^2", "HEAD", "~1^2"},
      {"feature/x^", "feature/x", "^"},
      {"v1^^~~3", "v1", "^^~~3"},
      {"main^{tree}", "main^{tree}", ""},
      {"main~1:a.txt", "main~1:a.txt", ""},
      {"main@{1}", "main@{1}", ""},
      {"~1", "~1", ""},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    Ancestry got = SplitAncestry(c.rev);
    EXPECT_EQ(got.name, c.name) << c.rev;
    EXPECT_EQ(got.steps, c.steps) << c.rev;
  }
}

// What a name reads in a small real repository that holds, beside the branch main and the tags
// v1 (light) and v2 (annotated), what a developer could push to make a name read her commit:
// refs outside branches and tags ("refs/stable/1.0", "refs/remotes/ghost",
// "refs/remotes/lost/HEAD", "refs/HEAD"), a tag named like the branch, a branch named like the
// abbreviated id of her commit and one named by hexadecimal digits that begin no commit's id.
TEST(ResolveName, ABranchThenATagThenNothingElse) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  b.Write("a.txt", "main\n");
  const std::string base = b.Commit("main", 1700000000);
  b.Tag("v1", base);
  b.Tag("v2", base, "release", 1700000050);
  b.Write("a.txt", "dev\n");
  const std::string dev = b.Commit("dev", 1700000100);
  const std::string dir = b.Bare(tmp.Sub("repo.git"));
  testing::Git({"-C", dir, "update-ref", "refs/heads/main", base});
  const std::string blob = base::Trim(testing::Git({"-C", dir, "rev-parse", base + ":a.txt"}));
  const std::string v2 = base::Trim(testing::Git({"-C", dir, "rev-parse", "refs/tags/v2"}));
  const std::string devShort = dev.substr(0, 8);
  // A text of hexadecimal digits that begins no object's id.
  std::string noObject = "0000000a";
  while (base::Trim(testing::Git({"-C", dir, "rev-parse", "--disambiguate=" + noObject})) != "")
    noObject[7]++;
  for (const std::string& ref :
       {std::string("refs/stable/1.0"), std::string("refs/remotes/ghost"),
        std::string("refs/remotes/lost/HEAD"), std::string("refs/HEAD"),
        std::string("refs/tags/main"), "refs/heads/" + devShort.substr(0, 7) + "x",
        "refs/heads/" + noObject})
    testing::Git({"-C", dir, "update-ref", ref, dev});
  testing::Git({"-C", dir, "update-ref", "refs/heads/" + devShort, base});
  testing::Git({"-C", dir, "update-ref", "refs/heads/" + blob.substr(0, 9), dev});
  // git's own lookup of these names reads the developer's commit.
  for (const std::string& name :
       {std::string("stable/1.0"), std::string("ghost"), std::string("lost"), devShort})
    ASSERT_EQ(base::Trim(testing::Git({"-C", dir, "rev-parse", name + "^{commit}"})),
              name == devShort ? base : dev)
        << name;

  struct Case {
    std::string name, ref, id;
  };
  const Case kCases[] = {
      {"main", "refs/heads/main", base},
      {"refs/heads/main", "refs/heads/main", base},
      {"heads/main", "refs/heads/main", base},
      {"v1", "refs/tags/v1", base},
      {"refs/tags/v1", "refs/tags/v1", base},
      {"tags/v1", "refs/tags/v1", base},
      {"v2", "refs/tags/v2", v2},
      {"HEAD", "refs/heads/main", base},
      {dev, "", dev},
      {base::ToUpper(dev), "", dev},
      {v2, "", v2},
      {devShort, "", dev},
      {devShort.substr(0, 7), "", dev},
      {devShort.substr(0, 7) + "x", "refs/heads/" + devShort.substr(0, 7) + "x", dev},
      {noObject, "refs/heads/" + noObject, dev},
      {blob.substr(0, 9), "refs/heads/" + blob.substr(0, 9), dev},
      {base.substr(0, 6), "", ""},
      {"stable/1.0", "", ""},
      {"refs/stable/1.0", "", ""},
      {"ghost", "", ""},
      {"remotes/ghost", "", ""},
      {"refs/remotes/ghost", "", ""},
      {"lost", "", ""},
      {"lost/HEAD", "", ""},
      {"refs/HEAD", "", ""},
      {"main~1", "", ""},
      {"main^{commit}", "", ""},
      {"@", "", ""},
      {"missing", "", ""},
      {"", "", ""},
  };
  const auto ctx = base::Context::Background();
  auto reads = [&](const std::string& name) {
    base::Command cmd;
    auto named = ResolveName(ctx, "git", dir, name);
    EXPECT_TRUE(named) << name;
    cmd.argv = {"git",
                "-C",
                dir,
                "rev-parse",
                "--verify",
                "--quiet",
                "--end-of-options",
                named ? named->Rev() + "^{commit}" : std::string(kNoRef)};
    auto out = base::Run(ctx, cmd);
    return out && out->exit_code == 0 ? base::Trim(out->out) : std::string();
  };
  for (const Case& c : kCases) {
    auto got = ResolveName(ctx, "git", dir, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->ref, c.ref) << c.name;
    EXPECT_EQ(got->id, c.id) << c.name;
    EXPECT_EQ(got->Found(), !c.id.empty()) << c.name;
    // What git then reads for it: the commit, or nothing at all.
    EXPECT_EQ(reads(c.name), c.id == v2 ? base : c.id) << c.name;
  }

  // A revision typed by a user: the name read so, then its parent steps.
  struct Steps {
    std::string rev, commit;
  };
  const Steps kSteps[] = {
      {dev + "~1", base},   {devShort + "^", base}, {"main~0", base}, {"v2^0", base},
      {"stable/1.0~1", ""}, {"ghost^", ""},         {"main~1", ""},   {"main^{tree}", ""},
      {"main@{0}", ""},     {"HEAD~0", base},
  };
  for (const Steps& c : kSteps) {
    auto got = ResolveRevision(ctx, "git", dir, c.rev);
    ASSERT_TRUE(got) << c.rev << ": " << got.error().Text();
    base::Command cmd;
    cmd.argv = {"git",
                "-C",
                dir,
                "rev-parse",
                "--verify",
                "--quiet",
                "--end-of-options",
                *got + "^{commit}"};
    auto out = base::Run(ctx, cmd);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code == 0 ? base::Trim(out->out) : std::string(), c.commit) << c.rev;
  }

  // HEAD on a branch that is missing reads nothing, where git would read "refs/HEAD".
  testing::Git({"-C", dir, "symbolic-ref", "HEAD", "refs/heads/gone"});
  auto head = ResolveName(ctx, "git", dir, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->Found());
  EXPECT_EQ(reads("HEAD"), "");
}

// Commit ids only: branches and tags are never asked, so a branch named like an abbreviated id
// never stands in for the commit, and names of branches read nothing.
TEST(CommitOfID, TakesCommitIdsOnly) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  b.Write("a.txt", "one\n");
  const std::string first = b.Commit("first", 1700000000);
  const std::string second = b.Commit("second", 1700000100);
  const std::string dir = b.Bare(tmp.Sub("repo.git"));
  const std::string blob = base::Trim(testing::Git({"-C", dir, "rev-parse", first + ":a.txt"}));
  testing::Git({"-C", dir, "update-ref", "refs/heads/" + first.substr(0, 8), second});
  const auto ctx = base::Context::Background();
  struct Case {
    std::string id, want;
  };
  const Case kCases[] = {
      {first, first},
      {base::ToUpper(second), second},
      {first.substr(0, 8), first},
      {first.substr(0, 7), first},
      {base::ToUpper(second.substr(0, 12)), second},
      {first.substr(0, 6), ""},
      {blob.substr(0, 10), ""},
      {"main", ""},
      {"HEAD", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    auto got = CommitOfID(ctx, "git", dir, c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.id;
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
