// Forks, branch transfers and merges against real bare repositories whose pre-receive hook runs
// the built wendrix binary.
#include "gitrepo/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_map>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/bare.h"
#include "gitrepo/commit.h"
#include "gitrepo/read.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using wendrix::testing::KeyOf;

using ::testing::HasSubstr;

// main (protected) at base_, and three branches: feature (one commit ahead of main), same
// (main's tip), clash (changes main's line differently, from main's parent); tag v1 on main.
class Merges : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RepoBuilder b(tmp_.Sub("work"));
    b.Write("a.txt", "one\n");
    b.Commit("first", 1700000000);
    b.Branch("clash");
    b.Write("a.txt", "two\n");
    base_ = b.Commit("second", 1700000050);
    b.Branch("same");
    b.Branch("feature");
    b.Checkout("feature");
    b.Write("f.txt", "feature\n");
    feature_ = b.Commit("feature work", 1700000100);
    b.Checkout("clash");
    b.Write("a.txt", "clash\n");
    b.Commit("clash", 1700000200);
    b.Checkout("main");
    b.Tag("v1", "main", "Version one", 1700000300);
    dir_ = b.Bare(tmp_.Sub("repo.git"));
    ASSERT_TRUE(InstallHook(dir_, testing::WendrixBinary()));
  }

  MergeRequest request(std::string source, std::string role = "maintainer") {
    MergeRequest r;
    r.source = std::move(source);
    r.target = "main";
    r.name = "rix";
    r.email = "rix@commits.example.test";
    r.message = "Merge into main";
    r.role = std::move(role);
    r.protected_branches = {"main"};
    return r;
  }

  Result<RefChanges> merge(const MergeRequest& r) {
    auto scratch = ScratchDir(tmp_.Sub("state"), "", "merge");
    EXPECT_TRUE(scratch) << scratch.error().Text();
    if (!scratch) return Fail(scratch.error());
    return Merge(ctx_, "git", dir_, scratch->path(), r);
  }

  std::string rev(const std::string& r, const std::string& dir = "") {
    return base::Trim(testing::Git({"rev-parse", "--verify", r}, dir.empty() ? dir_ : dir));
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::string dir_, base_, feature_;
};

TEST_F(Merges, MergeCommitEvenWhenFastForwardIsPossible) {
  auto st = merge(request("feature"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(base::Trim(testing::Git({"log", "-1", "--format=%P|%an <%ae>|%cn|%s", "main"}, dir_)),
            base_ + " " + feature_ + "|rix <rix@commits.example.test>|rix|Merge into main");
  // The merge reports the target's move from where the clone found it.
  using Ids = std::unordered_map<std::string, std::string>;
  EXPECT_EQ(st->before, (Ids{{"refs/heads/main", base_}}));
  EXPECT_EQ(st->after, (Ids{{"refs/heads/main", rev("main")}}));
}

TEST_F(Merges, Squash) {
  MergeRequest r = request("feature");
  r.squash = true;
  r.message = "Squashed feature";
  auto st = merge(r);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(base::Trim(testing::Git({"log", "-1", "--format=%P|%s", "main"}, dir_)),
            base_ + "|Squashed feature");
  EXPECT_EQ(base::Trim(testing::Git({"show", "main:f.txt"}, dir_)), "feature");

  // Squashing a branch that brings nothing new changes nothing.
  std::string tip = rev("main");
  MergeRequest same = request("same");
  same.squash = true;
  auto nothing = merge(same);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(KeyOf(nothing.error()), "edit.same");
  EXPECT_EQ(rev("main"), tip);
}

// Tags named like the target and the source (made before the rule that keeps branch and tag
// names apart) never stand in for the branches: the merge is of the branches themselves.
// The target is not the clone's own branch, and the source's remote name is a tag's too.
TEST_F(Merges, TagsNamedLikeTheBranchesAreNotMerged) {
  testing::Git({"tag", "same", "clash"}, dir_);
  testing::Git({"tag", "feature", base_ + "~1"}, dir_);
  testing::Git({"tag", "origin/feature", base_ + "~1"}, dir_);
  MergeRequest r = request("feature");
  r.target = "same";
  auto st = merge(r);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(base::Trim(testing::Git({"log", "-1", "--format=%P", "refs/heads/same"}, dir_)),
            base_ + " " + feature_);
  EXPECT_EQ(rev("refs/tags/same"), rev("refs/heads/clash"));
}

TEST_F(Merges, RefusalsLeaveTheTargetAlone) {
  MergeRequest bad_target = request("feature");
  bad_target.target = "nope";
  struct Case {
    std::string name;
    MergeRequest req;
    std::string key;
  };
  MergeRequest option_target = request("feature");
  option_target.target = "--force";
  const Case kCases[] = {
      {"missing source", request("nope"), "err.mergeConflict"},
      {"conflict", request("clash"), "err.mergeConflict"},
      {"developer into a protected branch", request("feature", "developer"), "edit.protected"},
      {"missing target", bad_target, "err.targetMissing"},
      {"option-like target", option_target, "edit.badBranch"},
  };
  for (const auto& c : kCases) {
    auto st = merge(c.req);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(KeyOf(st.error()), c.key) << c.name << ": " << st.error().Text();
    EXPECT_EQ(rev("main"), base_) << c.name;
  }
  // A target that is not there is said so, with its name.
  auto st = merge(bad_target);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().AsLocalised(), nullptr);
  ASSERT_EQ(st.error().AsLocalised()->args.size(), 1u);
  EXPECT_EQ(st.error().AsLocalised()->args[0].String(), "nope");
  auto prot = merge(request("feature", "developer"));
  ASSERT_FALSE(prot);
  EXPECT_THAT(prot.error().Text(), HasSubstr("branch main is protected"));
}

TEST_F(Merges, ForkCopiesBranchesAndTagsWithoutOrigin) {
  std::string fork = tmp_.Sub("storage/repos/bob/repo.git");
  ASSERT_TRUE(Fork("git", dir_, fork, testing::WendrixBinary()));
  auto refs = Refs(ctx_, "git", fork);
  ASSERT_TRUE(refs) << refs.error().Text();
  auto src = Refs(ctx_, "git", dir_);
  ASSERT_TRUE(src);
  EXPECT_EQ(*refs, *src);
  EXPECT_EQ(base::Trim(testing::Git({"remote"}, fork)), "");
  EXPECT_EQ(base::Trim(testing::Git({"config", "receive.denyCurrentBranch"}, fork)), "ignore");
  EXPECT_EQ(base::Trim(testing::Git({"config", "http.receivepack"}, fork)), "true");
  auto hook = base::ReadFile(fork + "/hooks/pre-receive");
  ASSERT_TRUE(hook);
  EXPECT_EQ(*hook, HookScript(testing::WendrixBinary()));

  auto no_hook = Fork("git", dir_, tmp_.Sub("storage/repos/bob/other.git"), "");
  ASSERT_FALSE(no_hook);
  EXPECT_EQ(no_hook.error().Text(), "hook-binary ontbreekt");
}

// A new commit on the branch of a bare repository (same tree, new message); returns its id.
std::string advance(const std::string& dir, const std::string& branch, const std::string& msg) {
  std::string parent = base::Trim(testing::Git({"rev-parse", "refs/heads/" + branch}, dir));
  std::string id =
      base::Trim(testing::Git({"commit-tree", parent + "^{tree}", "-p", parent, "-m", msg}, dir));
  testing::Git({"update-ref", "refs/heads/" + branch, id}, dir);
  return id;
}

TEST_F(Merges, PushBranchToAFork) {
  std::string fork = tmp_.Sub("fork.git");
  ASSERT_TRUE(Fork("git", dir_, fork, testing::WendrixBinary()));
  base::Env maintainer = PushEnv("maintainer", {"main"}, {});

  const std::string was = rev("refs/heads/feature", fork);
  std::string ahead = advance(dir_, "feature", "upstream moves on");
  auto st = PushBranch(ctx_, "git", dir_, fork, "feature", maintainer);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(rev("refs/heads/feature", fork), ahead);
  using Ids = std::unordered_map<std::string, std::string>;
  EXPECT_EQ(st->before, (Ids{{"refs/heads/feature", was}}));
  EXPECT_EQ(st->after, (Ids{{"refs/heads/feature", ahead}}));
  // Nothing to push: nothing moved.
  auto again = PushBranch(ctx_, "git", dir_, fork, "feature", maintainer);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->empty());

  // Both sides move: the fork's branch has a commit the pushed one lacks.
  std::string fork_tip = advance(fork, "feature", "fork moves on");
  advance(dir_, "feature", "upstream again");
  auto nff = PushBranch(ctx_, "git", dir_, fork, "feature", maintainer);
  ASSERT_FALSE(nff);
  EXPECT_TRUE(nff.error().Is(ErrNotFastForward)) << nff.error().Text();
  EXPECT_EQ(rev("refs/heads/feature", fork), fork_tip);

  // The fork's hook judges the push with the role it is given.
  advance(dir_, "main", "upstream main");
  auto prot = PushBranch(ctx_, "git", dir_, fork, "main", PushEnv("developer", {"main"}, {}));
  ASSERT_FALSE(prot);
  EXPECT_FALSE(prot.error().Is(ErrNotFastForward));
  EXPECT_EQ(KeyOf(prot.error()), "edit.protected") << prot.error().Text();
  EXPECT_EQ(rev("refs/heads/main", fork), base_);
}

TEST_F(Merges, FetchBranchIsForcedAndBringsNoTags) {
  std::string fork = tmp_.Sub("fork.git");
  ASSERT_TRUE(Fork("git", dir_, fork, testing::WendrixBinary()));
  testing::Git({"tag", "fork-only", "refs/heads/feature"}, fork);
  std::string fork_tip = advance(fork, "feature", "fork work");

  auto st = FetchBranch(ctx_, "git", fork, dir_, "feature", "forks/7/feature");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(rev("refs/heads/forks/7/feature"), fork_tip);
  EXPECT_TRUE(st->before.empty());
  EXPECT_EQ(st->after.at("refs/heads/forks/7/feature"), fork_tip);

  // The destination has diverged from the fork's branch: it is overwritten all the same.
  advance(dir_, "forks/7/feature", "upstream edit");
  std::string rewritten = base::Trim(testing::Git(
      {"commit-tree", "refs/heads/main^{tree}", "-p", "refs/heads/main", "-m", "rewritten"}, fork));
  testing::Git({"update-ref", "refs/heads/feature", rewritten}, fork);
  const std::string diverged = rev("refs/heads/forks/7/feature");
  st = FetchBranch(ctx_, "git", fork, dir_, "feature", "forks/7/feature");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(rev("refs/heads/forks/7/feature"), rewritten);
  EXPECT_EQ(st->before.at("refs/heads/forks/7/feature"), diverged);
  EXPECT_EQ(st->after.at("refs/heads/forks/7/feature"), rewritten);

  auto refs = Refs(ctx_, "git", dir_);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->count("refs/tags/fork-only"), 0u);
  EXPECT_FALSE(FetchBranch(ctx_, "git", fork, dir_, "nope", "forks/7/nope"));
}

}  // namespace
}  // namespace wendrix::gitrepo
