/*
 * Feeds gzipped tar archives to Tree::Stage and checks what lands in the .restore folders under
 * the state and data roots. Roots builds a fresh pair of live folders, its tree() points a Tree at
 * them, and stage() passes the archive through an in-memory reader. A refused archive must leave
 * no staging folder, while an accepted one leaves checked files plus a READY marker. In both
 * outcomes the live files keep their old contents, which is why Roots plants recognisable text in
 * them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "backup/tree.h"
#include "base/files.h"
#include "http/reader.h"
#include "support/backup_double.h"
#include "support/testutil.h"

namespace wendrix::backup {
namespace {

using testing::ArchiveEntry;
using ::testing::HasSubstr;
using testing::MakeTarGz;
using Kind = ArchiveEntry::Kind;

struct Roots {
  testing::TempDir dir;
  std::string state = dir.Sub("state");
  std::string data = dir.Sub("data");
  Roots() {
    dir.Write("state/wendrix.db", "live db");
    dir.Write("data/repos/live.git/HEAD", "live");
  }
  // An empty DataDir stands for an installation without a data disk. The data folder still exists
  // on disk then, but the Tree has no path to it.
  Tree tree(bool with_data = true) const {
    Tree t;
    t.StateDir = state;
    t.DataDir = with_data ? data : "";
    return t;
  }
};

// The result is the number of files staged, or the error that refused the archive.
Result<std::int64_t> stage(const Tree& t, std::string archive) {
  http::StringReader in(std::move(archive));
  return t.Stage(in);
}

// The text as one gzip member.
std::string gzipOf(const std::string& text) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own zlib
  // wrapper, which the stage would refuse as no gzip at all.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream. A buffer of at least that size lets the single
  // Z_FINISH call below take the whole input, so no loop is needed.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  // The cast drops const only because zlib declares next_in as a plain pointer; deflate reads the
  // input and does not write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cut the buffer to the bytes deflate produced, or the zero filler behind them would become
  // trailing data after the gzip member.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// An archive must hold both of these entries, so the other cases include them to get past that
// check and reach the one they are about.
const ArchiveEntry kArchivedDB{"state/wendrix.db", "restored db"};
const ArchiveEntry kArchivedKey{"state/secret.key", std::string(32, 'r')};

// Each case is an archive that must be refused for one reason. Several put the bad entry behind
// good ones, so the refusal also has to clear away what came before it.
TEST(Stage, RefusedArchivesLeaveNoStagingBehind) {
  struct Case {
    std::string name;
    std::string archive;
    // A part of the expected message, not the whole of it.
    std::string error;
    bool with_data = true;
    // Copied to Tree::MinFree for each case. Only the full-disk case raises it, to 2^62, more than
    // a disk will have free.
    std::int64_t min_free = -1;
  };
  // This is already gzipped. Its first half keeps a valid gzip header, so the cut case fails on an
  // unexpected end and not on an invalid header.
  std::string tar_only = MakeTarGz({kArchivedDB, kArchivedKey});
  const Case kCases[] = {
      {"not gzip", "state/wendrix.db is plain text", "geen gzip: gzip: invalid header"},
      {"empty body", "", "geen gzip: EOF"},
      {"gzip cut short", tar_only.substr(0, tar_only.size() / 2), "gzip: unexpected EOF"},
      {"gzip of something else than tar", gzipOf(std::string(2000, 'x')), "tar: "},
      {"symbolic link",
       MakeTarGz({kArchivedDB, kArchivedKey, {"state/ssh/link", "/etc/passwd", Kind::kSymlink}}),
       "state/ssh/link: alleen gewone bestanden"},
      {"hard link",
       MakeTarGz(
           {kArchivedDB, kArchivedKey, {"state/ssh/hard", "state/secret.key", Kind::kHardlink}}),
       "state/ssh/hard: alleen gewone bestanden"},
      {"dot-dot", MakeTarGz({kArchivedDB, {"../x", "escape"}, kArchivedKey}),
       "ongeldig pad in archief: \"../x\""},
      {"a state file outside the whitelist",
       MakeTarGz({kArchivedDB, kArchivedKey, {"state/backup.json", "{}"}}),
       "ongeldig pad in archief: \"state/backup.json\""},
      {"absolute", MakeTarGz({{"/state/secret.key", "k"}}),
       "ongeldig pad in archief: \"/state/secret.key\""},
      {"duplicate path",
       MakeTarGz({kArchivedDB, kArchivedKey, {"state/ssh/a", "1"}, {"state/ssh/a", "2"}}),
       "file exists"},
      {"no key file", MakeTarGz({kArchivedDB, {"state/ssh/a", "1"}}),
       "het archief mist state/wendrix.db of state/secret.key"},
      {"no database", MakeTarGz({kArchivedKey}),
       "het archief mist state/wendrix.db of state/secret.key"},
      {"data without a data disk",
       MakeTarGz({kArchivedDB, kArchivedKey, {"data/repos/a.git/HEAD", "x"}}),
       "het archief bevat repositories, maar deze Wendrix heeft nog geen datadisk", false},
      {"the disk would fill up", MakeTarGz({kArchivedDB, kArchivedKey}), "te weinig schijfruimte",
       true, std::int64_t{1} << 62},
  };
  for (const auto& c : kCases) {
    // New folders for each case, so that nothing staged or left by one can influence the next.
    Roots r;
    // What an earlier attempt left is discarded whatever happens.
    r.dir.Write("state/.restore/READY", "{}");
    r.dir.Write("data/.restore/data/repos/old.git/HEAD", "old");
    Tree t = r.tree(c.with_data);
    t.MinFree = c.min_free;
    auto staged = stage(t, c.archive);
    // Stops the test here, because the next line reads error(), which exists only on a failed
    // result.
    ASSERT_FALSE(staged.has_value()) << c.name;
    EXPECT_THAT(staged.error().Text(), HasSubstr(c.error)) << c.name;
    EXPECT_FALSE(base::Exists(r.dir.Sub("state/.restore"))) << c.name;
    // Without a data disk the Tree does not know this folder, so the old staging in it is out of
    // its reach.
    if (c.with_data) {
      EXPECT_FALSE(base::Exists(r.dir.Sub("data/.restore"))) << c.name;
    }
    EXPECT_EQ(*base::ReadFile(r.dir.Sub("state/wendrix.db")), "live db") << c.name;
    EXPECT_EQ(*base::ReadFile(r.dir.Sub("data/repos/live.git/HEAD")), "live") << c.name;
  }
}

// Permission bits including setuid, setgid and sticky. lstat looks at a link itself rather than
// its target, and a missing path gives 0, which none of the expected modes equals.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Stage, WritesTheFilesItCheckedAndMarksThemReady) {
  Roots r;
  // Written afresh from git's reading of it: the comment and the layout go.
  const std::string config =
      "# by hand\r\n[core]\r\n\trepositoryformatversion = 0\r\n  bare = true ; yes\r\n";
  // Eleven entries go in and eight are counted: the folder entry, the hook and info/attributes
  // drop out.
  auto staged = stage(
      r.tree(), MakeTarGz({
                    {"state/", "", Kind::kDir},
                    kArchivedDB,
                    {"./state/secret.key", "key", Kind::kFile, 0},
                    {"state/ssh/host", "h", Kind::kFile, 0777, 1'600'000'000},
                    {"state/logos/l", "l", Kind::kFile, 0444},
                    {"data/repos/a/b.git/HEAD", "ref", Kind::kFile, 0600},
                    {"data/repos/a/b.git/config", config},
                    {"data/repos/a/b.git/hooks/pre-receive", "#!/bin/sh\nevil", Kind::kFile, 0755},
                    {"data/repos/a/b.git/info/attributes", "* filter=x\n"},
                    {"data/repos/a/b.git/objects/info/alternates", "../forks/objects\n"},
                    {"data/releases/1/asset", "bin"},
                }));
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  EXPECT_EQ(*staged, 8) << "hooks and attributes are neither written nor counted";
  const std::string st = r.dir.Sub("state/.restore/state/");
  const std::string dt = r.dir.Sub("data/.restore/data/");
  EXPECT_EQ(*base::ReadFile(st + "wendrix.db"), "restored db");
  EXPECT_EQ(*base::ReadFile(st + "secret.key"), "key");
  // Modes are adjusted rather than copied: an archived 0 becomes 0640, 0777 loses write for group
  // and others to give 0755, 0444 gains owner write to give 0644, and 0600 stays as it is.
  EXPECT_EQ(modeOf(st + "secret.key"), 0640u);
  EXPECT_EQ(modeOf(st + "ssh/host"), 0755u);
  EXPECT_EQ(modeOf(st + "logos/l"), 0644u);
  EXPECT_EQ(modeOf(dt + "repos/a/b.git/HEAD"), 0600u);
  EXPECT_EQ(modeOf(st + "ssh"), 0750u) << "folders made while staging";
  struct stat host;
  ASSERT_EQ(::stat((st + "ssh/host").c_str(), &host), 0);
  // The modification time comes from the archive, not from the moment of staging.
  EXPECT_EQ(host.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(*base::ReadFile(dt + "repos/a/b.git/config"),
            "[core]\n\trepositoryformatversion = 0\n\tbare = true\n");
  EXPECT_FALSE(base::Exists(dt + "repos/a/b.git/hooks"));
  EXPECT_FALSE(base::Exists(dt + "repos/a/b.git/info/attributes"));
  EXPECT_EQ(*base::ReadFile(dt + "repos/a/b.git/objects/info/alternates"), "../forks/objects\n");
  EXPECT_TRUE(base::IsDir(dt + "repos/a/b.git/objects")) << "git needs them, empty or not";
  EXPECT_TRUE(base::IsDir(dt + "repos/a/b.git/refs"));
  EXPECT_EQ(*base::ReadFile(dt + "releases/1/asset"), "bin");

  const std::string ready_text = *base::ReadFile(r.dir.Sub("state/.restore/READY"));
  // Compared as raw text because parsing would hide the key order: data_dir has to come first.
  EXPECT_TRUE(ready_text.starts_with(R"({"data_dir":")")) << ready_text;
  EXPECT_NE(ready_text.back(), '\n');
  auto ready = nlohmann::json::parse(ready_text);
  EXPECT_EQ(ready["data_dir"], r.data);
  EXPECT_EQ(ready["files"], 8);
  EXPECT_TRUE(ready["at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(modeOf(r.dir.Sub("state/.restore/READY")), 0600u);
  EXPECT_EQ(*base::ReadFile(r.dir.Sub("state/wendrix.db")), "live db") << "live data untouched";

  // Without a data disk the marker says so, and a state-only archive stages.
  Roots plain;
  // Only state files here; the refusal table shows that the same Tree rejects an archive with
  // data/ entries.
  ASSERT_TRUE(stage(plain.tree(false), MakeTarGz({kArchivedDB, kArchivedKey})).has_value());
  auto marker = nlohmann::json::parse(*base::ReadFile(plain.dir.Sub("state/.restore/READY")));
  EXPECT_EQ(marker["data_dir"], "");
  EXPECT_FALSE(base::Exists(plain.dir.Sub("data/.restore")));
}

TEST(Stage, SeveralGzipMembersAreOneStream) {
  Roots r;
  std::string tar_gz = MakeTarGz({kArchivedDB, kArchivedKey});
  // An empty gzip member before the archive, as a concatenating writer may leave.
  const std::string empty_member(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00",
      20);
  // A reader that stopped at the end of the first member would see an empty stream and miss both
  // files.
  auto staged = stage(r.tree(), empty_member + tar_gz);
  ASSERT_TRUE(staged.has_value()) << staged.error().Text();
  EXPECT_EQ(*staged, 2);
}

}  // namespace
}  // namespace wendrix::backup
