#include "backup/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "backup/tree.h"
#include "base/files.h"
#include "http/reader.h"
#include "support/backup_double.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using testing::ArchiveEntry;

TEST(ApplyPending, WithoutReadyMarkerNothingHappens) {
  testing::TempDir dir;
  auto none = ApplyPending(dir.path());
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(*none);

  dir.Write(".restore/state/wendrix.db", "staged");  // Staged, but not marked ready.
  auto staged = ApplyPending(dir.path());
  ASSERT_TRUE(staged.has_value());
  EXPECT_FALSE(*staged);
  EXPECT_TRUE(base::Exists(dir.Sub(".restore/state/wendrix.db")));
}

TEST(RemoveUnfinishedStaging, WhatAnUploadLeftGoesButAReadyRestoreStays) {
  testing::TempDir dir;
  const std::string state = dir.Sub("state"), data = dir.Sub("data");
  // An upload cut off midway: both staging folders, no marker.
  dir.Write("state/.restore/state/wendrix.db", "half");
  dir.Write("data/.restore/data/repos/o/r.git/HEAD", "half");
  dir.Write("data/repos/o/r.git/HEAD", "live");
  auto removed = RemoveUnfinishedStaging(state, data);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(base::Exists(dir.Sub("state/.restore")));
  EXPECT_FALSE(base::Exists(dir.Sub("data/.restore")));
  EXPECT_EQ(*base::ReadFile(dir.Sub("data/repos/o/r.git/HEAD")), "live");
  EXPECT_FALSE(*RemoveUnfinishedStaging(state, data)) << "nothing left the second time";

  // A staging marked ready is the next apply's.
  dir.Write("state/.restore/READY", "{}");
  dir.Write("data/.restore/data/repos/o/r.git/HEAD", "staged");
  EXPECT_FALSE(*RemoveUnfinishedStaging(state, data));
  EXPECT_TRUE(base::Exists(dir.Sub("state/.restore/READY")));
  EXPECT_TRUE(base::Exists(dir.Sub("data/.restore/data/repos/o/r.git/HEAD")));

  // Without a data disk only the state directory is looked at.
  ASSERT_TRUE(base::RemoveAll(dir.Sub("state/.restore")));
  dir.Write("state/.restore/state/secret.key", "half");
  EXPECT_TRUE(*RemoveUnfinishedStaging(state, ""));
  EXPECT_FALSE(base::Exists(dir.Sub("state/.restore")));
  EXPECT_TRUE(base::Exists(dir.Sub("data/.restore")));
}

TEST(ApplyPending, UnreadableMarkerStopsTheStartAndTouchesNothing) {
  testing::TempDir dir;
  dir.Write("wendrix.db", "live");
  dir.Write(".restore/state/wendrix.db", "staged");
  dir.Write(".restore/READY", "");
  auto ready = ApplyPending(dir.path());
  ASSERT_FALSE(ready.has_value());
  EXPECT_THAT(ready.error().Text(), ::testing::HasSubstr(".restore/READY"));
  EXPECT_EQ(*base::ReadFile(dir.Sub("wendrix.db")), "live");
}

// Every file and folder below root with the content of each file, the way a test compares
// two trees.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "<dir>" : *base::ReadFile(it->path().string());
  }
  return out;
}

// A live installation with a staged restore of an archive: state and data, a database with its
// log and shared memory, an earlier snapshot, and items the archive does not hold.
struct Staged {
  testing::TempDir dir;
  std::string state = dir.Sub("state");
  std::string data = dir.Sub("data");

  Staged() {
    dir.Write("state/wendrix.db", "old db");
    dir.Write("state/wendrix.db-wal", "old log");
    dir.Write("state/wendrix.db-shm", "old shm");
    dir.Write("state/secret.key", "old key");
    dir.Write("state/ssh/host", "old host");
    dir.Write("state/logos/repo-1", "old logo");
    dir.Write("state/backup.json", "{\"servers\":[]}");
    dir.Write("state/instance_id", "inst\n");
    dir.Write("state/.backup/snapshot-a.db", "old snapshot");
    dir.Write("state/logos.restore-old/left", "from an earlier restore");
    dir.Write("data/repos/old.git/HEAD", "old");
    dir.Write("data/releases/1/a", "old asset");
    dir.Write("data/other/kept", "not ours");
    Tree t;
    t.StateDir = state;
    t.DataDir = data;
    http::StringReader archive(testing::MakeTarGz({
        {"state/wendrix.db", "new db"},
        {"state/secret.key", "new key"},
        {"state/ssh/host", "new host"},
        {"state/avatars/u1", "new avatar"},
        {"data/repos/ann/new.git/HEAD", "new"},
        {"data/artifacts/9/out", "new artifact"},
    }));
    auto n = t.Stage(archive);
    if (!n) ADD_FAILURE() << n.error().Text();
  }

  // Exactly the archive, beside what the whitelist never covers.
  static std::map<std::string, std::string> wantState() {
    return {{"wendrix.db", "new db"},
            {"secret.key", "new key"},
            {"ssh", "<dir>"},
            {"ssh/host", "new host"},
            {"avatars", "<dir>"},
            {"avatars/u1", "new avatar"},
            {"backup.json", "{\"servers\":[]}"},
            {"instance_id", "inst\n"}};
  }
  static std::map<std::string, std::string> wantData() {
    return {{"repos", "<dir>"},
            {"repos/ann", "<dir>"},
            {"repos/ann/new.git", "<dir>"},
            {"repos/ann/new.git/HEAD", "new"},
            {"artifacts", "<dir>"},
            {"artifacts/9", "<dir>"},
            {"artifacts/9/out", "new artifact"},
            {"other", "<dir>"},
            {"other/kept", "not ours"}};
  }
};

TEST(ApplyPending, ReplacesTheWholeWhitelistedSet) {
  Staged s;
  auto applied = ApplyPending(s.state);
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(treeOf(s.state), Staged::wantState());
  EXPECT_EQ(treeOf(s.data), Staged::wantData());
  auto again = ApplyPending(s.state);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

// The step at which the child ends itself, and how many steps it has seen.
int killAt = 0;
int stepsSeen = 0;
void countStep(std::string_view) {
  if (++stepsSeen == killAt) ::_exit(42);
}

// Runs ApplyPending in a child that ends without any clean-up at its step-th step; whether
// the child was cut off there (false: it finished first).
bool applyKilledAt(const std::string& state, int step) {
  pid_t pid = ::fork();
  if (pid == 0) {
    killAt = step;
    stepsSeen = 0;
    testhooks::AfterApplyStep = countStep;
    auto r = ApplyPending(state);
    ::_exit(r.has_value() && *r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 42) return true;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the apply failed in the child";
  return false;
}

TEST(ApplyPending, KilledAfterEachStepAndRunAgainEndsWithTheArchive) {
  int steps = 0;
  for (int step = 1;; ++step) {
    Staged s;
    if (!applyKilledAt(s.state, step)) {
      steps = step - 1;
      EXPECT_EQ(treeOf(s.state), Staged::wantState());
      EXPECT_EQ(treeOf(s.data), Staged::wantData());
      break;
    }
    // The next start is cut off too, at its first step, before a third one finishes.
    applyKilledAt(s.state, 1);
    auto applied = ApplyPending(s.state);
    ASSERT_TRUE(applied.has_value()) << "step " << step << ": " << applied.error().Text();
    EXPECT_EQ(treeOf(s.state), Staged::wantState()) << "killed after step " << step;
    EXPECT_EQ(treeOf(s.data), Staged::wantData()) << "killed after step " << step;
    ASSERT_LT(step, 200) << "the apply never finished";
  }
  // Every item began and ended in the journal, the live items were moved aside and the staged
  // ones in, and the marker went: far more than a handful of places to be cut off.
  EXPECT_GT(steps, 20);
}

TEST(ApplyPending, StateOnlyArchiveRemovesTheDataFolders) {
  testing::TempDir dir;
  dir.Write("state/wendrix.db", "old");
  dir.Write("data/repos/a.git/HEAD", "old");
  dir.Write("data/releases/1/x", "old");
  Tree t;
  t.StateDir = dir.Sub("state");
  t.DataDir = dir.Sub("data");
  http::StringReader archive(
      testing::MakeTarGz({{"state/wendrix.db", "new"}, {"state/secret.key", "k"}}));
  ASSERT_TRUE(t.Stage(archive).has_value());
  ASSERT_TRUE(*ApplyPending(t.StateDir));
  EXPECT_TRUE(treeOf(t.DataDir).empty());
  EXPECT_EQ(treeOf(t.StateDir),
            (std::map<std::string, std::string>{{"wendrix.db", "new"}, {"secret.key", "k"}}));
}

}  // namespace
}  // namespace wendrix::backup
