// Branch listing, counts, branch writes and the parsed three-dot comparison, against real bare
// repositories.
#include "gitrepo/branches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/diff.h"
#include "gitrepo/read.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// main: first, second, third; topic forks at first with two commits of its own; a tag named
// like the branch topic.
class BranchOps : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RepoBuilder b(tmp_.Sub("work"));
    b.Write("a.txt", "one\n");
    first_ = b.Commit("first", 1700000000);
    b.Branch("topic");
    b.Write("a.txt", "two\n");
    b.Commit("second", 1700000100);
    b.Write("a.txt", "three\n");
    third_ = b.Commit("third", 1700000200);
    b.Checkout("topic");
    b.Write("b.txt", "bee\n");
    b.Commit("topic one", 1700000300);
    b.Write("b.txt", "bee\nbuzz\n");
    topic_ = b.Commit("topic two", 1700000400);
    b.Tag("topic", first_);
    b.Checkout("main");
    dir_ = b.Bare(tmp_.Sub("repo.git"));
  }

  std::vector<std::string> names() {
    auto tips = BranchTips(ctx_, "git", dir_);
    EXPECT_TRUE(tips) << tips.error().Text();
    std::vector<std::string> out;
    for (const auto& t : tips.value_or(std::vector<BranchTip>{})) out.push_back(t.Name);
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::string dir_, first_, third_, topic_;
};

TEST_F(BranchOps, TipsByName) {
  auto tips = BranchTips(ctx_, "git", dir_);
  ASSERT_TRUE(tips) << tips.error().Text();
  ASSERT_EQ(tips->size(), 2u);
  EXPECT_EQ((*tips)[0].Name, "main");
  EXPECT_EQ((*tips)[0].SHA, third_);
  EXPECT_EQ((*tips)[0].Subject, "third");
  EXPECT_EQ((*tips)[0].Date, "1700000200");
  // Exactly "topic", though a tag of that name makes git's short form "heads/topic".
  EXPECT_EQ((*tips)[1].Name, "topic");
  EXPECT_EQ((*tips)[1].SHA, topic_);

  auto empty = BranchTips(ctx_, "git", testing::EmptyBare(tmp_.Sub("empty.git")));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_THAT(*empty, IsEmpty());
}

TEST_F(BranchOps, AheadBehind) {
  const struct {
    std::string base, branch;
    std::int64_t ahead, behind;
  } kCases[] = {
      {"main", "refs/heads/topic", 2, 2},
      {"main", "main", 0, 0},
      {"refs/heads/topic", "main", 2, 2},
      {first_, "main", 2, 0},
      {"main", first_, 0, 2},
  };
  for (const auto& c : kCases) {
    auto ab = AheadBehind(ctx_, "git", dir_, c.base, c.branch);
    ASSERT_TRUE(ab) << ab.error().Text();
    EXPECT_EQ(ab->ahead, c.ahead) << c.base << "..." << c.branch;
    EXPECT_EQ(ab->behind, c.behind) << c.base << "..." << c.branch;
  }
  EXPECT_FALSE(AheadBehind(ctx_, "git", dir_, "main", "nope"));
}

TEST_F(BranchOps, CreateRenameDeleteAndHead) {
  ASSERT_TRUE(CreateBranch(ctx_, "git", dir_, "feature", "main~1"));
  EXPECT_EQ(base::Trim(testing::Git({"rev-parse", "refs/heads/feature"}, dir_)),
            base::Trim(testing::Git({"rev-parse", "main~1"}, dir_)));
  // The start must name a commit: the refusal says so in its own words, git's text stays for
  // the log.
  auto bad = CreateBranch(ctx_, "git", dir_, "other", "nope");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("Needed a single revision"));
  ASSERT_NE(bad.error().AsLocalised(), nullptr);
  EXPECT_EQ(bad.error().AsLocalised()->key, "err.branchStart");
  auto exists = CreateBranch(ctx_, "git", dir_, "feature", "main");
  ASSERT_FALSE(exists);
  EXPECT_THAT(exists.error().Text(), HasSubstr("already exists"));

  ASSERT_TRUE(RenameBranch(ctx_, "git", dir_, "feature", "feature2"));
  ASSERT_TRUE(SetHEAD(ctx_, "git", dir_, "feature2"));
  EXPECT_EQ(base::Trim(testing::Git({"symbolic-ref", "HEAD"}, dir_)), "refs/heads/feature2");
  // Renaming the branch HEAD names moves HEAD along.
  ASSERT_TRUE(RenameBranch(ctx_, "git", dir_, "feature2", "feature3"));
  EXPECT_EQ(base::Trim(testing::Git({"symbolic-ref", "HEAD"}, dir_)), "refs/heads/feature3");
  ASSERT_TRUE(SetHEAD(ctx_, "git", dir_, "main"));

  // Deleting works for a branch that is not merged anywhere.
  ASSERT_TRUE(DeleteBranch(ctx_, "git", dir_, "topic"));
  EXPECT_THAT(names(), ElementsAre("feature3", "main"));
  EXPECT_FALSE(DeleteBranch(ctx_, "git", dir_, "topic"));

  auto empty = SetHEAD(ctx_, "/nonexistent/git", dir_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "leeg branch");
}

// Each branch write reports the refs it moved, as it moved them.
TEST_F(BranchOps, WritesReportTheirOwnMoves) {
  using Ids = std::unordered_map<std::string, std::string>;
  const std::string second = base::Trim(testing::Git({"rev-parse", "main~1"}, dir_));
  auto made = CreateBranch(ctx_, "git", dir_, "feature", "main~1");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_THAT(made->before, IsEmpty());
  EXPECT_EQ(made->after, (Ids{{"refs/heads/feature", second}}));
  auto moved = RenameBranch(ctx_, "git", dir_, "feature", "feature2");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->before, (Ids{{"refs/heads/feature", second}}));
  EXPECT_EQ(moved->after, (Ids{{"refs/heads/feature2", second}}));
  auto gone = DeleteBranch(ctx_, "git", dir_, "feature2");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->before, (Ids{{"refs/heads/feature2", second}}));
  EXPECT_THAT(gone->after, IsEmpty());
}

// A branch another push moves while a write runs (after the write read it, before it changed
// it) stays as that push left it: the write fails, so it never reports a move it did not make.
TEST_F(BranchOps, ABranchMovedMeanwhileStaysAsMoved) {
  // A git that lets another push move topic to first_ just before its first ref update.
  const std::string racing = tmp_.Sub("racing-git");
  const std::string flag = tmp_.Sub("raced");
  ASSERT_TRUE(base::WriteFileAtomic(racing,
                                    "#!/bin/sh\nfor a do\n  if [ \"$a\" = update-ref ] && [ ! -e " +
                                        flag + " ]; then\n    : > " + flag + "\n    git -C " +
                                        dir_ + " update-ref refs/heads/topic " + first_ +
                                        "\n    break\n  fi\ndone\nexec git \"$@\"\n",
                                    0755));
  struct Case {
    std::string name;
    std::function<bool()> write;
  };
  const Case kCases[] = {
      {"delete", [&] { return DeleteBranch(ctx_, racing, dir_, "topic").has_value(); }},
      {"rename", [&] { return RenameBranch(ctx_, racing, dir_, "topic", "moved").has_value(); }},
  };
  for (const Case& c : kCases) {
    testing::Git({"update-ref", "refs/heads/topic", topic_}, dir_);
    (void)base::RemoveAll(flag);
    EXPECT_FALSE(c.write()) << c.name;
    EXPECT_TRUE(base::Exists(flag)) << c.name << ": no race ran";
    EXPECT_EQ(base::Trim(testing::Git({"rev-parse", "refs/heads/topic"}, dir_)), first_) << c.name;
    EXPECT_THAT(names(), ElementsAre("main", "topic")) << c.name;
  }
}

// Names and revisions that look like options stay names and revisions.
TEST_F(BranchOps, OptionLikeArguments) {
  std::string out = tmp_.Sub("written");
  EXPECT_FALSE(CreateBranch(ctx_, "git", dir_, "x", "--output=" + out));
  EXPECT_FALSE(AheadBehind(ctx_, "git", dir_, "--output=" + out, "main"));
  // git refuses branch names that begin with "-"; they never turn into options either.
  EXPECT_FALSE(CreateBranch(ctx_, "git", dir_, "--force", "main"));
  EXPECT_FALSE(RenameBranch(ctx_, "git", dir_, "topic", "-M"));
  EXPECT_FALSE(DeleteBranch(ctx_, "git", dir_, "--all"));
  EXPECT_THAT(names(), ElementsAre("main", "topic"));
  EXPECT_FALSE(base::Exists(out));
}

TEST_F(BranchOps, ComparePatchFromTheMergeBase) {
  // topic since it left main: b.txt only, although main changed a.txt meanwhile.
  auto cmp = ComparePatch(ctx_, "git", dir_, "main", "refs/heads/topic");
  ASSERT_TRUE(cmp) << cmp.error().Text();
  EXPECT_FALSE(cmp->cut);
  ASSERT_EQ(cmp->files.size(), 1u);
  EXPECT_EQ(cmp->files[0].Path, "b.txt");
  EXPECT_EQ(cmp->files[0].Status, FileStatus::kAdded);
  EXPECT_EQ(cmp->files[0].Added, 2);

  auto same = ComparePatch(ctx_, "git", dir_, "main", "main");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_THAT(same->files, IsEmpty());

  // A diff cut at its limit keeps only the files read whole, and says so.
  auto cut = ComparePatch(ctx_, "git", dir_, first_, "main", 20);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_TRUE(cut->cut);
}

}  // namespace
}  // namespace wendrix::gitrepo
