// Tag holds against a real bare repository: while a hold lasts git itself cannot move or
// delete the tag; afterwards it can, and no git process is left behind.
#include "gitrepo/taghold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "gitrepo/tags.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using wendrix::testing::KeyOf;

using ::testing::HasSubstr;

// The children of this process: how many run "update-ref", and how many are unreaped.
struct Children {
  int update_ref = 0;
  int zombies = 0;
};
Children children() {
  Children c;
  auto entries = base::ListDir("/proc");
  if (!entries) return c;
  const std::string self = std::to_string(::getpid());
  for (const auto& pid : *entries) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = base::Fields(std::string_view(line).substr(close + 1));
    if (fields.size() < 2 || fields[1] != self) continue;
    if (fields[0] == "Z") ++c.zombies;
    std::ifstream cmd("/proc/" + pid + "/cmdline");
    std::stringstream all;
    all << cmd.rdbuf();
    if (base::Contains(all.str(), "update-ref")) ++c.update_ref;
  }
  return c;
}

// main: first, second; "light" on first, annotated "v1" on second, "sym" a symbolic ref to v1
// and "tree" a tag of a tree.
class TagHold : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RepoBuilder b(tmp_.Sub("work"));
    b.Write("a.txt", "a\n");
    first_ = b.Commit("first", 1700000000);
    b.Write("a.txt", "b\n");
    second_ = b.Commit("second", 1700000100);
    b.Tag("light", first_);
    b.Tag("v1", second_, "Version one", 1700000200);
    dir_ = b.Bare(tmp_.Sub("repo.git"));
    testing::Git({"symbolic-ref", "refs/tags/sym", "refs/tags/v1"}, dir_);
    testing::Git({"tag", "tree", "main^{tree}"}, dir_);
    v1_object_ = base::Trim(testing::Git({"rev-parse", "refs/tags/v1"}, dir_));
  }

  void TearDown() override {
    Children c = children();
    EXPECT_EQ(c.update_ref, 0) << "a git update-ref is still running";
    EXPECT_EQ(c.zombies, 0) << "a child was not reaped";
  }

  // git in the bare repository, for the status only.
  base::Output git(const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.argv = {"git", "-C", dir_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = testing::GitTestEnv();
    return testing::RunCommand(cmd);
  }

  std::string tagID(const std::string& tag) {
    return base::Trim(testing::Git({"rev-parse", "refs/tags/" + tag}, dir_));
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::string dir_, first_, second_, v1_object_;
};

TEST_F(TagHold, ResolveTag) {
  auto v1 = ResolveTag(ctx_, "git", dir_, "v1");
  ASSERT_TRUE(v1) << v1.error().Text();
  EXPECT_EQ(v1->name, "v1");
  EXPECT_EQ(v1->ref, "refs/tags/v1");
  EXPECT_EQ(v1->object, v1_object_);
  EXPECT_EQ(v1->commit, second_);
  EXPECT_NE(v1->object, v1->commit);

  auto light = ResolveTag(ctx_, "git", dir_, "light");
  ASSERT_TRUE(light) << light.error().Text();
  EXPECT_EQ(light->object, first_);
  EXPECT_EQ(light->commit, first_);

  const struct {
    std::string tag;
    const Error* want;
  } kCases[] = {{"missing", &ErrTagMissing}, {"sym", &ErrSymbolicTag}, {"tree", &ErrTagNotCommit}};
  for (const auto& c : kCases) {
    auto r = ResolveTag(ctx_, "git", dir_, c.tag);
    ASSERT_FALSE(r) << c.tag;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.tag << ": " << r.error().Text();
  }
  // The tag-name rule refuses before git runs.
  auto bad = ResolveTag(ctx_, "/nonexistent/git", dir_, "v1\nverify");
  ASSERT_FALSE(bad);
  EXPECT_EQ(KeyOf(bad.error()), "err.tagChar");

  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  auto canceled = ResolveTag(done, "git", dir_, "v1");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled));
}

TEST_F(TagHold, HoldBlocksGitUntilReleased) {
  // An upper-case id is accepted.
  auto hold = HoldTagRef(ctx_, "git", dir_, "v1", base::ToUpper(v1_object_));
  ASSERT_TRUE(hold) << hold.error().Text() << ": " << TagRefDetail(hold.error());
  EXPECT_EQ(children().update_ref, 1);

  auto moved = git({"tag", "-f", "v1", first_});
  EXPECT_FALSE(moved.ok());
  EXPECT_THAT(moved.err, HasSubstr(".lock"));
  // Neither the server's own deletion nor a push that deletes the tag gets through.
  auto deleted = DeleteTag(ctx_, "git", dir_, "v1");
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().Text(), HasSubstr("cannot lock ref"));
  std::string clone = tmp_.Sub("clone");
  testing::Git({"clone", "-q", dir_, clone});
  base::Command push;
  push.argv = {"git", "-C", clone, "push", "origin", ":refs/tags/v1"};
  push.env = testing::GitTestEnv();
  EXPECT_FALSE(testing::RunCommand(push).ok());
  EXPECT_EQ(tagID("v1"), v1_object_);

  ASSERT_TRUE(hold->Release());
  EXPECT_EQ(children().update_ref, 0);
  EXPECT_EQ(tagID("v1"), v1_object_);  // The hold itself changed nothing.
  // A second release does nothing.
  EXPECT_TRUE(hold->Release());

  auto after = git({"tag", "-f", "v1", first_});
  EXPECT_TRUE(after.ok()) << after.err;
  EXPECT_EQ(tagID("v1"), first_);
}

TEST_F(TagHold, SecondHoldFailsAfterTheRetryBudget) {
  auto first = HoldTagRef(ctx_, "git", dir_, "v1", v1_object_);
  ASSERT_TRUE(first) << first.error().Text();
  auto start = std::chrono::steady_clock::now();
  auto second = HoldTagRef(ctx_, "git", dir_, "v1", v1_object_);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrTagRefLockFailed));
  EXPECT_EQ(second.error().Text(), "tag ref lock failed");
  EXPECT_THAT(TagRefDetail(second.error()), HasSubstr("File exists"));
  // It kept trying for its whole budget of 5 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(children().update_ref, 1);  // Only the first hold's git runs.
  ASSERT_TRUE(first->Release());

  // Released in time, the waiting hold gets the lock.
  auto third = HoldTagRef(ctx_, "git", dir_, "v1", v1_object_);
  ASSERT_TRUE(third) << third.error().Text();
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(200));
  auto canceled = HoldTagRef(ctx, "git", dir_, "v1", v1_object_);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrDeadlineExceeded)) << canceled.error().Text();
}

TEST_F(TagHold, WrongExpectationsFail) {
  auto changed = HoldTagRef(ctx_, "git", dir_, "v1", second_);  // The commit, not the tag.
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrTagRefChanged));
  EXPECT_EQ(changed.error().Text(), "tag ref changed");
  EXPECT_THAT(TagRefDetail(changed.error()), HasSubstr("but expected"));
  EXPECT_EQ(children().update_ref, 0);

  auto gone = HoldTagRef(ctx_, "git", dir_, "nope", v1_object_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrTagRefChanged)) << gone.error().Text();

  for (std::string bad : {std::string("abc"), std::string(40, 'g'), v1_object_ + "0"}) {
    auto r = HoldTagRef(ctx_, "/nonexistent/git", dir_, "v1", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrTagRefLockFailed)) << bad;
    EXPECT_EQ(TagRefDetail(r.error()), "");
  }
  auto name = HoldTagRef(ctx_, "/nonexistent/git", dir_, "v1\nabort", v1_object_);
  ASSERT_FALSE(name);
  EXPECT_EQ(KeyOf(name.error()), "err.tagChar");
}

TEST_F(TagHold, AHoldLetGoOfIsReleased) {
  {
    auto hold = HoldTagRef(ctx_, "git", dir_, "v1", v1_object_);
    ASSERT_TRUE(hold) << hold.error().Text();
    EXPECT_EQ(children().update_ref, 1);
  }
  EXPECT_EQ(children().update_ref, 0);
  EXPECT_TRUE(git({"tag", "-f", "v1", first_}).ok());
}

}  // namespace
}  // namespace wendrix::gitrepo
