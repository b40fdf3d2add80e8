/*
 * Checks how a Tree decides which files belong to a backup and how it hands them out. CleanLogical
 * judges a path by its text alone, Build lists the files and takes a database snapshot, and
 * Resolve and Open turn a listed path back into a file on disk. The database is served from the
 * snapshot of the Tree's ConnID, so Build has to run before state/wendrix.db can be opened.
 * Installation supplies the disk layout that the larger tests share.
 */
#include "backup/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "store/store.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using ::testing::ElementsAre;

// No files exist for these paths: the answer depends on the characters alone. A path has to be in
// its one normal form already, so "./state/secret.key" is refused rather than tidied up.
TEST(CleanLogical, Cases) {
  struct Case {
    std::string name, path;
    bool want;
  };
  // The NUL case passes its length of 13, since the string would otherwise end at the NUL and read
  // as the acceptable "state/ssh/a".
  const Case kCases[] = {
      {"the database", "state/wendrix.db", true},
      {"the key", "state/secret.key", true},
      {"two levels down in ssh", "state/ssh/keys/host_ed25519", true},
      {"a logo", "state/logos/repo-1", true},
      {"a file inside a repository", "data/repos/ann/garden.git/objects/ab/cdef", true},
      {"a release asset", "data/releases/7/app.tar.gz", true},
      {"an artifact", "data/artifacts/3/out.zip", true},
      {"a state folder alone", "state/ssh", false},
      {"a state file with a further segment", "state/secret.key/x", false},
      {"a data folder alone", "data/repos", false},
      {"the release uploads in progress", "data/releases/.incoming/x", false},
      {"a doubled slash", "state/ssh//key", false},
      {"a trailing slash", "state/ssh/key/", false},
      {"dot-dot even inside the whitelist", "state/ssh/../logos/x", false},
      {"dot-dot at the end", "data/repos/a/..", false},
      {"a dot segment", "state/ssh/./key", false},
      {"leading ./", "./state/secret.key", false},
      {"absolute", "/state/secret.key", false},
      {"backslash", "state/ssh\\key", false},
      {"NUL", std::string("state/ssh/a\0b", 13), false},
      {"empty", "", false},
      {"the connections file", "state/backup.json", false},
      {"the instance id", "state/instance_id", false},
      {"the configuration", "state/config.yml", false},
      {"another root", "etc/passwd", false},
      {"case matters", "State/wendrix.db", false},
      {"one segment", "state", false},
      {"a state folder name under data", "data/ssh/x", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanLogical(c.path), c.want) << c.name;
}

// An installation on disk: a real database, the key, state folders and a data disk with what
// a manifest must leave out beside what it must list.
struct Installation {
  // Declared first because state and data are built from it. Members are destroyed in reverse
  // order, so the store in db goes before the folder its file lives in.
  testing::TempDir dir;
  std::string state = dir.Sub("state");
  std::string data = dir.Sub("data");
  std::unique_ptr<store::Store> db;

  // Lock files, tmp_ names, .incoming, links and names off the whitelist are planted beside good
  // files, so a manifest that lists too much fails the comparison in the Build test.
  Installation() {
    dir.Write("state/secret.key", std::string(32, 'k'));
    dir.Write("state/backup.json", "{}");
    dir.Write("state/instance_id", "abc\n");
    dir.Write("state/ssh/host_ed25519", "host key");
    dir.Write("state/ssh/keys/nested", "n");
    dir.Write("state/ssh/index.lock", "lock");
    dir.Write("state/logos/repo-1", "png");
    dir.Write("state/logos/tmp_upload", "half");
    dir.Write("state/avatars/tmp_dir/inside", "x");
    dir.Write("data/repos/ann/garden.git/HEAD", "ref: refs/heads/main\n");
    dir.Write("data/repos/ann/garden.git/objects/pack/p.pack", "pack");
    dir.Write("data/repos/ann/garden.git/refs/heads/main.lock", "lock");
    dir.Write("data/releases/.incoming/upload", "partial");
    dir.Write("data/releases/4/app.zip", "zip");
    dir.Write("data/unlisted/file", "not in the whitelist");
    ::symlink("/etc/passwd", dir.Sub("state/logos/link").c_str());
    ::symlink(dir.Sub("state/ssh").c_str(), dir.Sub("state/avatars/linked-folder").c_str());
    ::chmod(dir.Sub("state/ssh/host_ed25519").c_str(), 0600);
    // A failure is recorded with ADD_FAILURE because the ASSERT macros return from the function,
    // which a constructor does not allow. db then stays null, and the Build test checks for that
    // first.
    auto opened = store::Store::Open(base::JoinPath(state, "wendrix.db"), std::string(32, 'k'));
    if (!opened)
      ADD_FAILURE() << opened.error().Text();
    else
      db = std::move(*opened);
  }

  Tree tree(std::string conn = "abc123def456") const {
    Tree t;
    t.StateDir = state;
    t.DataDir = data;
    t.ConnID = std::move(conn);
    // A borrowed pointer: the Tree must not take a snapshot after its Installation is gone.
    store::Store* s = db.get();
    t.Snapshot = [s](const std::string& path) {
      return s->Snapshot(base::Context::Background(), path);
    };
    return t;
  }
};

TEST(Build, ListsTheWhitelistAndHashesOnlyTheDatabase) {
  Installation in;
  ASSERT_TRUE(in.db);
  Tree t = in.tree();
  auto m = t.Build("inst-1");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Instance, "inst-1");
  std::vector<std::string> paths;
  for (const Entry& e : m->Files) paths.push_back(e.Path);
  // ElementsAre also checks the order. The list is sorted by path across both roots, and the fixed
  // indexes used below rely on that.
  EXPECT_THAT(paths, ElementsAre("data/releases/4/app.zip", "data/repos/ann/garden.git/HEAD",
                                 "data/repos/ann/garden.git/objects/pack/p.pack",
                                 "state/logos/repo-1", "state/secret.key", "state/ssh/host_ed25519",
                                 "state/ssh/keys/nested", "state/wendrix.db"));
  for (const Entry& e : m->Files) {
    // The other files carry no hash in the manifest; only the database entry has one.
    if (e.Path == "state/wendrix.db") continue;
    EXPECT_TRUE(e.SHA256.empty()) << e.Path;
  }
  const Entry& key = m->Files[4];
  EXPECT_EQ(key.Size, 32);
  EXPECT_EQ(key.Mode, 0644u);
  EXPECT_EQ(m->Files[5].Mode, 0600u);
  struct stat st;
  ASSERT_EQ(::stat(in.dir.Sub("state/secret.key").c_str(), &st), 0);
  // Times are in whole milliseconds, with the rest cut off: 10 s and 5,900,000 ns give 10005.
  EXPECT_EQ(key.MTime, st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);

  // The database entry describes this connection's snapshot, and its download is that file.
  const Entry& db = m->Files.back();
  auto opened = t.Open("state/wendrix.db");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::string content;
  char buf[4096];
  // Read returns the number of bytes it delivered, and 0 marks the end of the file.
  for (;;) {
    auto n = opened->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    content.append(buf, *n);
  }
  EXPECT_EQ(static_cast<std::int64_t>(content.size()), db.Size);
  EXPECT_EQ(opened->Size(), db.Size);
  EXPECT_EQ(opened->MTimeMillis(), db.MTime);
  EXPECT_EQ(base::Sha256Hex(content), db.SHA256);
  // The logical database path leads to the connection's snapshot, not to the live file of the same
  // name.
  EXPECT_EQ(*t.Resolve("state/wendrix.db"), in.dir.Sub("state/.backup/snapshot-abc123def456.db"));
  // No half-made copy may remain under the .new name once Build has succeeded.
  EXPECT_FALSE(base::Exists(in.dir.Sub("state/.backup/snapshot-abc123def456.db.new")));

  auto doc = ManifestJSON(*m);
  // The raw text shows the key order, instance_id before the next key, which a lookup by name
  // would not reveal.
  EXPECT_EQ(doc.dump().substr(0, 30), R"({"instance_id":"inst-1","creat)");
  // The mtime differs per run and is taken from the document itself. Mode 420 is 0644 in decimal,
  // and an entry without a hash has no sha256 key at all.
  EXPECT_EQ(doc["files"][0].dump(), R"({"path":"data/releases/4/app.zip","size":3,"mtime":)" +
                                        std::to_string(doc["files"][0]["mtime"].get<long long>()) +
                                        R"(,"mode":420})");
  EXPECT_EQ(doc["files"].back()["sha256"], db.SHA256);
}

// With no Snapshot function set, Build still succeeds and simply lists no database.
TEST(Build, WithoutDataDiskOrFiles) {
  testing::TempDir dir;
  Tree t;
  t.StateDir = dir.path();
  t.DataDir = "";
  dir.Write("secret.key", "k");
  auto m = t.Build("i");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Path, "state/secret.key");
  ASSERT_EQ(::unlink(dir.Sub("secret.key").c_str()), 0);
  auto empty = t.Build("i");
  ASSERT_TRUE(empty.has_value());
  // An empty list must be written as [] and not as null.
  EXPECT_EQ(ManifestJSON(*empty)["files"].dump(), "[]");

  // A failing snapshot fails the whole Build, so no manifest comes out that silently lacks the
  // database.
  t.Snapshot = [](const std::string&) -> Status { return Fail(Error("disk I/O error")); };
  auto failed = t.Build("i");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "databasekopie: disk I/O error");
}

TEST(Resolve, RefusesWhatIsNotAPlainWhitelistedFile) {
  Installation in;
  // Build is not called for this connection, so it has no snapshot. The live database does exist,
  // and asking for it must fail rather than fall back to that file.
  Tree t = in.tree("never-asked");
  struct Case {
    std::string name, path, error;
  };
  // "ongeldig pad" means the text of the path was refused; the other messages come from looking at
  // the disk. The linked-folder case names a real file, so only the link on the way to it can be
  // the reason.
  const Case kCases[] = {
      {"the connections file", "state/backup.json", "ongeldig pad"},
      {"dot-dot", "state/ssh/../backup.json", "ongeldig pad"},
      {"no path", "", "ongeldig pad"},
      {"a link to a file", "state/logos/link", "geen gewoon bestand"},
      {"a file through a linked folder", "state/avatars/linked-folder/host_ed25519", "open"},
      {"a folder", "data/repos/ann/garden.git/objects/pack", "geen gewoon bestand"},
      {"missing", "state/logos/none", "no such file"},
      {"a database never snapshotted for this connection", "state/wendrix.db", "no such file"},
  };
  for (const auto& c : kCases) {
    auto r = t.Resolve(c.path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Text(), ::testing::HasSubstr(c.error)) << c.name;
    // Open has to refuse whatever Resolve refuses, or a download could get round the check.
    EXPECT_FALSE(t.Open(c.path).has_value()) << c.name;
  }
  EXPECT_EQ(*t.Resolve("state/ssh/keys/nested"), in.dir.Sub("state/ssh/keys/nested"));
  EXPECT_EQ(*t.Resolve("data/releases/4/app.zip"), in.dir.Sub("data/releases/4/app.zip"));

  // A data disk that is itself reached through a link below the root is not followed either.
  ASSERT_EQ(::rename(in.dir.Sub("data/repos").c_str(), in.dir.Sub("elsewhere").c_str()), 0);
  // The file is still there under the new location, so a Resolve that followed the link would
  // succeed.
  ASSERT_EQ(::symlink(in.dir.Sub("elsewhere").c_str(), in.dir.Sub("data/repos").c_str()), 0);
  EXPECT_FALSE(t.Resolve("data/repos/ann/garden.git/HEAD").has_value());

  // The release file stays on disk; clearing DataDir alone must make it unreachable.
  t.DataDir = "";
  auto nodisk = t.Resolve("data/releases/4/app.zip");
  ASSERT_FALSE(nodisk.has_value());
  EXPECT_EQ(nodisk.error().Text(), "geen datadisk");
}

// Snapshots are separate files named after ConnID, so two connections can each build and clean up
// without disturbing the other.
TEST(Snapshots, OnePerConnectionAndRemovable) {
  Installation in;
  // Characters that do not suit a file name are dropped: "conn/a!" becomes "conna", and the slash
  // cannot lead into another folder.
  Tree a = in.tree("conn/a!");
  Tree b = in.tree("b");
  ASSERT_TRUE(a.Build("i").has_value());
  ASSERT_TRUE(b.Build("i").has_value());
  EXPECT_TRUE(base::Exists(in.dir.Sub("state/.backup/snapshot-conna.db")));
  EXPECT_TRUE(base::Exists(in.dir.Sub("state/.backup/snapshot-b.db")));
  struct stat st;
  ASSERT_EQ(::stat(in.dir.Sub("state/.backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second manifest replaces the connection's snapshot, whatever the first left behind.
  in.dir.Write("state/.backup/snapshot-b.db.new", "left by a failed copy");
  ASSERT_TRUE(b.Build("i").has_value());
  a.RemoveSnapshot();
  EXPECT_FALSE(base::Exists(in.dir.Sub("state/.backup/snapshot-conna.db")));
  EXPECT_TRUE(b.Open("state/wendrix.db").has_value());
  // With an empty ConnID the name loses its suffix altogether and becomes snapshot.db.
  Tree restore = in.tree("");
  EXPECT_EQ(restore.snapshotPath(), in.dir.Sub("state/.backup/snapshot.db"));
}

}  // namespace
}  // namespace wendrix::backup
