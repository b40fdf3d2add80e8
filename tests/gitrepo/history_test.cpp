// Graph history, ancestry, conflict checks (also through the fallback for a git without
// "merge-tree --write-tree") and committer times, against real bare repositories.
#include "gitrepo/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/strings.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// root → left (main) and root → right (side), merged on main; "clash" and "calm" both fork
// from root: clash edits the line main's left edits, calm adds a file of its own.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RepoBuilder b(tmp_.Sub("work"));
    b.Write("a.txt", "base\n");
    root_ = b.Commit("root", 1700000000, "Ann Example", "ann@example.test", "+0200");
    b.Branch("side");
    b.Branch("clash");
    b.Branch("calm");
    b.Write("a.txt", "left\n");
    left_ = b.Commit("left", 1700000100);
    b.Checkout("side");
    b.Write("s.txt", "side\n");
    right_ = b.Commit("right", 1700000200);
    b.Checkout("clash");
    b.Write("a.txt", "other\n");
    clash_ = b.Commit("clash", 1700000300);
    b.Checkout("calm");
    b.Write("c.txt", "calm\n");
    calm_ = b.Commit("calm", 1700000400);
    b.Checkout("main");
    merge_ = b.Merge("side", "merge side", 1700000500);
    b.Tag("light", left_);
    b.Tag("ann", right_, "Annotated", 1700000600);
    dir_ = b.Bare(tmp_.Sub("repo.git"));
  }

  // A git that refuses "--write-tree" as a git from before it existed does.
  std::string oldGit() {
    std::string path = tmp_.Write("old-git",
                                  "#!/bin/sh\n"
                                  "for a in \"$@\"; do\n"
                                  "  if [ \"$a\" = --write-tree ]; then\n"
                                  "    echo \"error: unknown option \\`write-tree'\" >&2\n"
                                  "    exit 129\n"
                                  "  fi\n"
                                  "done\n"
                                  "exec git \"$@\"\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir tmp_;
  std::string dir_, root_, left_, right_, clash_, calm_, merge_;
};

TEST_F(History, GraphHistory) {
  auto h = GraphHistory(ctx_, "git", dir_, 0);
  ASSERT_TRUE(h) << h.error().Text();
  ASSERT_EQ(h->commits.size(), 6u);
  // Children come before their parents: the root is last.
  EXPECT_EQ(h->commits.back().SHA, root_);
  EXPECT_THAT(h->commits.back().Parents, IsEmpty());
  const GraphCommit* merge = nullptr;
  for (const auto& c : h->commits)
    if (c.SHA == merge_) merge = &c;
  ASSERT_NE(merge, nullptr);
  EXPECT_THAT(merge->Parents, ElementsAre(left_, right_));
  EXPECT_EQ(merge->Subject, "merge side");
  EXPECT_EQ(merge->Short, merge_.substr(0, 10));
  EXPECT_EQ(merge->Author, "Ann Example");
  EXPECT_EQ(merge->Email, "ann@example.test");
  EXPECT_EQ(merge->Unix, 1700000500);

  std::vector<std::string> refs;
  for (const auto& r : h->refs)
    refs.push_back(std::string(KindText(r.Kind)) + " " + r.Name + " " + r.SHA.substr(0, 7));
  // Branches before tags; the annotated tag's label sits on its commit.
  EXPECT_THAT(
      refs, ElementsAre("branch calm " + calm_.substr(0, 7), "branch clash " + clash_.substr(0, 7),
                        "branch main " + merge_.substr(0, 7), "branch side " + right_.substr(0, 7),
                        "tag ann " + right_.substr(0, 7), "tag light " + left_.substr(0, 7)));

  auto two = GraphHistory(ctx_, "git", dir_, 2);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->commits.size(), 2u);
  EXPECT_EQ(two->refs.size(), 6u);  // Labels may point outside the listed history.
}

TEST_F(History, GraphHistoryOfAnEmptyRepository) {
  std::string empty = testing::EmptyBare(tmp_.Sub("empty.git"));
  auto h = GraphHistory(ctx_, "git", empty, 40);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_THAT(h->commits, IsEmpty());
  EXPECT_THAT(h->refs, IsEmpty());
}

TEST_F(History, IsAncestor) {
  const struct {
    std::string name, a, b;
    bool want;
  } kCases[] = {
      {"parent of merge", root_, merge_, true},
      {"second parent", right_, merge_, true},
      {"itself", left_, left_, true},
      {"descendant", merge_, root_, false},
      {"siblings", clash_, calm_, false},
      {"empty first", "", merge_, false},
      {"empty second", root_, "", false},
      {"unknown", "0123456789012345678901234567890123456789", merge_, false},
      {"option-like", "--help", merge_, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsAncestor(ctx_, "git", dir_, c.a, c.b), c.want) << c.name;
  // An empty id answers without git.
  EXPECT_FALSE(IsAncestor(ctx_, "/nonexistent/git", dir_, "", merge_));
}

TEST_F(History, Conflicts) {
  struct Case {
    std::string name, a, b;
    bool want;
  };
  const Case kCases[] = {
      {"same line changed on both sides", left_, clash_, true},
      {"different files", left_, calm_, false},
      {"a descendant", root_, merge_, false},
      {"itself", merge_, merge_, false},
  };
  std::string old = oldGit();
  for (const auto& c : kCases) {
    auto modern = Conflicts(ctx_, "git", dir_, c.a, c.b);
    ASSERT_TRUE(modern) << c.name << ": " << modern.error().Text();
    EXPECT_EQ(*modern, c.want) << c.name;
    // The same answers from the three-way form when git refuses "--write-tree".
    auto legacy = Conflicts(ctx_, old, dir_, c.a, c.b);
    ASSERT_TRUE(legacy) << c.name << ": " << legacy.error().Text();
    EXPECT_EQ(*legacy, c.want) << c.name << " (fallback)";
  }
}

TEST_F(History, ConflictFailures) {
  // A root commit of its own shares no history with the others.
  std::string orphan =
      base::Trim(testing::Git({"commit-tree", root_ + "^{tree}", "-m", "orphan"}, dir_));
  auto bad = Conflicts(ctx_, "git", dir_, orphan, merge_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("merge-tree: exit status 128 ("));
  EXPECT_THAT(bad.error().Text(), HasSubstr("unrelated histories"));
  // The fallback reports the missing merge base and refuses option-like ids.
  EXPECT_FALSE(Conflicts(ctx_, oldGit(), dir_, orphan, merge_));
  auto opt = conflictsLegacy(ctx_, "git", dir_, "--help", merge_);
  ASSERT_FALSE(opt);
  EXPECT_THAT(opt.error().Text(), HasSubstr("ongeldige revisie"));
}

TEST_F(History, CommitterTimestamp) {
  auto ts = CommitterTimestamp(ctx_, "git", dir_, root_);
  ASSERT_TRUE(ts) << ts.error().Text();
  // The committer's own offset, not converted to UTC.
  EXPECT_EQ(*ts, "2023-11-15T00:13:20+02:00");
  auto none = CommitterTimestamp(ctx_, "/nonexistent/git", dir_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "sha ontbreekt");
  EXPECT_FALSE(CommitterTimestamp(ctx_, "git", dir_, "nope"));
}

}  // namespace
}  // namespace wendrix::gitrepo
