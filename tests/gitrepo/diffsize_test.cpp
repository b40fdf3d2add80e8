// How git is asked for renames: within git's own rename limit as git does by default; past it
// (more deleted times added files than the limit's square) only files moved with their content
// unchanged are renames, since git's matching of edited files by their base names passes the
// limit by and holds kilobytes for every file it compares.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "gitrepo/diff.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

std::string movedText(int i, const std::string& last) {
  return "file " + std::to_string(i) + "\nsecond line\nthird line\nfourth line\n" + last + "\n";
}

struct MovedCounts {
  int renamed = 0, added = 0, deleted = 0;
};

MovedCounts moveStatuses(const std::vector<PatchFile>& files) {
  MovedCounts m;
  for (const PatchFile& f : files) {
    if (f.Status == FileStatus::kRenamed) ++m.renamed;
    if (f.Status == FileStatus::kAdded) ++m.added;
    if (f.Status == FileStatus::kDeleted) ++m.deleted;
  }
  return m;
}

// A commit that moves three files from old/ to new/ under the same base names, and one that moves
// 1,001 others (their deletions times their additions pass the limit's square); in each the
// first file moves unchanged and the others are edited in their last line.
TEST(RenameLimit, EditedFilesArePairedOnlyWithinGitsLimit) {
  testing::TempDir tmp;
  testing::RepoBuilder b(tmp.Sub("work"));
  // git's default rename limit is 1,000 (its square counted in deletions times additions).
  const int n = 1001;
  auto name = [](const std::string& side, const std::string& set, int i) {
    return side + "/" + set + std::to_string(i) + ".txt";
  };
  auto move = [&](const std::string& set, int count) {
    for (int i = 0; i < count; ++i) {
      std::filesystem::remove(b.work() + "/" + name("old", set, i));
      b.Write(name("new", set, i), movedText(i, i == 0 ? "last" : "edited"));
    }
  };
  for (int i = 0; i < 3; ++i) b.Write(name("old", "a", i), movedText(i, "last"));
  for (int i = 0; i < n; ++i) b.Write(name("old", "b", i), movedText(i, "last"));
  b.Commit("files", 1700000000);
  move("a", 3);
  const std::string small = b.Commit("a few moves", 1700000100);
  move("b", n);
  const std::string large = b.Commit("many moves", 1700000200);
  const std::string dir = b.Bare(tmp.Sub("repo.git"));
  const base::Context ctx = base::Context::Background();

  auto read = [&](const std::string& commit) {
    auto patch = CommitPatch(ctx, "git", dir, commit);
    EXPECT_TRUE(patch) << patch.error().Text();
    return patch ? moveStatuses(patch->files) : MovedCounts{};
  };
  // Within the limit every move is a rename, edited or not.
  const MovedCounts few = read(small);
  EXPECT_EQ(few.renamed, 3);
  EXPECT_EQ(few.added + few.deleted, 0);
  // Past it the one file moved unchanged is a rename; the edited ones are deletions and
  // additions, as they would be to git's limit without its base-name matching.
  const MovedCounts many = read(large);
  EXPECT_EQ(many.renamed, 1);
  EXPECT_EQ(many.added, n - 1);
  EXPECT_EQ(many.deleted, n - 1);
  // The change lists and the counts agree with the diff.
  auto changes = CommitFileChanges(ctx, "git", dir, large);
  ASSERT_TRUE(changes) << changes.error().Text();
  int renamed = 0;
  for (const Change& c : *changes) renamed += c.Status == ChangeStatus::kRenamed;
  EXPECT_EQ(renamed, 1);
  EXPECT_EQ(static_cast<int>(changes->size()), 1 + 2 * (n - 1));
}

}  // namespace
}  // namespace wendrix::gitrepo
