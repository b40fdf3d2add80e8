// Work folder names, the job script (golden files, and its exit status when sh runs it), the
// clearing of work folders, and copies that must not follow a link out of the workspace.
#include "runner/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "support/testutil.h"

namespace wendrix::runner {
namespace {

using ::testing::HasSubstr;
using wendrix::testing::TempDir;

// The golden files are read from the source tree, so an update run changes the files there
// directly.
std::string caseFile(const std::string& name) {
  return wendrix::testing::SourceDir() + "/tests/runner/cases/" + name;
}

// Each character other than a letter, a digit, a dot, a dash or an underscore becomes one
// underscore, and runs are not merged: in test: [a, b] the colon, space and bracket give three. A
// slash is replaced too, so the result stays a single path segment. An empty name becomes job.
TEST(SafeSegment, Cases) {
  struct Case {
    std::string_view name, want;
  };
  const Case kCases[] = {
      {"build", "build"},
      {"build 1/3", "build_1_3"},
      {"test: [a, b]", "test___a__b_"},
      {"lint: [a/b, c]", "lint___a_b__c_"},
      {"caf\u00e9-\u6f22", "caf_-_"},  // A multi-byte character is one character.
      {"", "job"},
      {"a.b-c_d", "a.b-c_d"},
  };
  for (const Case& c : kCases) EXPECT_EQ(safeSegment(c.name), c.want) << c.name;
}

// Unlike safeSegment, this drops unwanted characters instead of replacing them, so ../../etc loses
// its slashes and becomes the plain name ....etc. What is left may be empty, . or .., which would
// name the parent folder or the cache folder itself, so these three become default.
TEST(CacheKeyFolder, Cases) {
  struct Case {
    std::string_view key, want;
  };
  const Case kCases[] = {{"node modules!", "nodemodules"},
                         {"..", "default"},
                         {".", "default"},
                         {"!", "default"},
                         {"", "default"},
                         {"v1.2_x-y", "v1.2_x-y"},
                         {"../../etc", "....etc"}};
  for (const Case& c : kCases) EXPECT_EQ(cacheKeyFolder(c.key), c.want) << c.key;
}

TEST(PlaceNote, DefaultsAndQuotes) {
  // Fields that are empty or hold only spaces both count as not given, and each line falls back to
  // its default. The two numbers are printed as they are.
  placeNote empty{"  ", "", " ", 7, 9};
  EXPECT_THAT(empty.lines(),
              ::testing::ElementsAre("Running on Tovel via localhost...",
                                     "Working directory: /workspace", "Pipeline #7, job #9"));
}

// The golden files hold the exact script; WENDRIX_UPDATE_GOLDEN=1 rewrites them.
TEST(ShellScript, GoldenFiles) {
  // The runner name contains a single quote, so the golden files also pin how the script quotes it
  // for the shell.
  placeNote note{"Ann's runner", "build-host", "/workspace", 12, 345};
  struct Case {
    std::string file, before, script, after;
  };
  const Case kCases[] = {
      {"script-full.sh", "echo prep\nexport A=1", "echo one\necho two\n", "echo bye"},
      {"script-bare.sh", "  \n", "", ""},
  };
  for (const Case& c : kCases) {
    std::string got = shellScript(note, c.before, c.script, c.after);
    // In an update run the file is written and then read back below, so the comparison passes for
    // the script just produced.
    if (getenv("WENDRIX_UPDATE_GOLDEN")) {
      ASSERT_TRUE(base::WriteFileAtomic(caseFile(c.file), got));
    }
    auto want = base::ReadFile(caseFile(c.file));
    ASSERT_TRUE(want) << c.file;
    EXPECT_EQ(got, *want) << c.file;
  }
}

// Runs the script with sh in a folder that stands in for /workspace.
base::Output runScript(const TempDir& dir, std::string_view before, std::string_view script,
                       std::string_view after) {
  // Only the cd command is redirected to the temporary folder. The printed line about the working
  // directory keeps /workspace, and the test below expects it so.
  std::string text = shellScript(placeNote{"r", "h", "/workspace", 1, 2}, before, script, after);
  dir.Write("job.sh", base::ReplaceAll(text, "cd /workspace", "cd " + dir.path()));
  base::Command cmd;
  cmd.argv = {"sh", dir.Sub("job.sh")};
  return wendrix::testing::RunCommand(cmd);
}

// The status comes from the before part or the script, never from the after part: exit 7 there
// still ends in 0. An exit in the script ends only that part, so the after part runs and the 4 is
// reported at the end. When the before part fails with 3, the script is skipped, and 3 becomes the
// status.
TEST(ShellScript, ExitStatusWhenRunBySh) {
  struct Case {
    std::string name, before, script, after;
    int status;
    std::vector<std::string> printed, absent;
  };
  const Case kCases[] = {
      {"all pass", "echo b", "echo s1\necho s2", "echo a", 0, {"b", "s1", "s2", "a"}, {}},
      {"script fails at its first failing command",
       "",
       "echo s1\nexit 4\necho never",
       "echo a",
       4,
       {"s1", "a"},
       {"never"}},
      {"set -e stops the script", "", "echo s1\nfalse\necho never", "", 1, {"s1"}, {"never"}},
      {"before fails: the script is skipped, after runs",
       "echo b\nsh -c 'exit 3'\necho never-b",
       "echo s1",
       "echo a",
       3,
       {"b", "a"},
       {"never-b", "s1"}},
      {"a failing after script does not count", "", "echo s1", "exit 7", 0, {"s1"}, {}},
      {"empty script", "", "", "", 0, {}, {}},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    base::Output out = runScript(dir, c.before, c.script, c.after);
    EXPECT_EQ(out.exit_code, c.status) << c.name << "\n" << out.out << out.err;
    // Splitting into lines makes the checks compare whole lines. A plain search for b would
    // already match the word job in the heading.
    auto lines = base::Split(out.out, "\n");
    for (const auto& p : c.printed)
      EXPECT_THAT(lines, ::testing::Contains(p)) << c.name << "\n" << out.out;
    for (const auto& p : c.absent)
      EXPECT_THAT(lines, ::testing::Not(::testing::Contains(p))) << c.name << "\n" << out.out;
    // Every section the script opens it also closes, in order.
    EXPECT_THAT(out.out, HasSubstr("section_start:before:Preparing environment\n"
                                   "Running on r via h...\nWorking directory: /workspace\n"
                                   "Pipeline #1, job #2\n"))
        << c.name;
    // This holds for a skipped script and an empty after part as well: both sections are still
    // printed, one directly after the other.
    EXPECT_THAT(out.out, HasSubstr("section_end:script:Running script\n"
                                   "section_start:after:After script\n"))
        << c.name;
    // The closing marker must be the last output even when the after part itself calls exit.
    EXPECT_TRUE(out.out.ends_with("section_end:after:After script\n")) << c.name;
  }
}

// Without write permission on a folder its owner cannot remove what is in it, and with mode 0000
// cannot even list it. The clearing has to deal with the modes at both levels to get to the file.
TEST(ClearWorkDir, RemovesFoldersWithoutWriteModeAndAbsentOnes) {
  TempDir dir;
  std::string w = dir.Sub("work/1/job");
  dir.Write("work/1/job/sub/deep/file", "x");
  ASSERT_EQ(::chmod(dir.Sub("work/1/job/sub").c_str(), 0500), 0);
  // Mode 0500 on sub keeps the search permission, so deep can still be reached here.
  ASSERT_EQ(::chmod(dir.Sub("work/1/job/sub/deep").c_str(), 0000), 0);
  ASSERT_TRUE(clearWorkDir(w));
  EXPECT_FALSE(base::Exists(w));
  ASSERT_TRUE(clearWorkDir(w)) << "an absent folder is already clear";
}

// The link is removed as a name, and the folder it points to must keep its content.
TEST(ClearWorkDir, LeavesTheTargetOfALink) {
  TempDir dir;
  dir.Write("outside/keep", "x");
  ASSERT_TRUE(base::MakeDirs(dir.Sub("w"), 0755));
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("w/link").c_str()), 0);
  ASSERT_TRUE(clearWorkDir(dir.Sub("w")));
  EXPECT_TRUE(base::Exists(dir.Sub("outside/keep")));
}

// A path is judged by where it ends up, not by whether it passes through a link. The link
// in/parent leads back to w, so in/parent/in/file is accepted, while in/parent/../secret resolves
// to the file beside w and is refused.
TEST(Confinement, ReadingTakesOnlyRegularFilesInside) {
  TempDir dir;
  std::string w = dir.Sub("w");
  dir.Write("secret", "server secret");
  dir.Write("w/in/file", "inside");
  ASSERT_EQ(::symlink("../secret", dir.Sub("w/up").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("secret").c_str(), dir.Sub("w/abs").c_str()), 0);
  ASSERT_EQ(::symlink("in/file", dir.Sub("w/near").c_str()), 0);
  ASSERT_EQ(::symlink("..", dir.Sub("w/in/parent").c_str()), 0);
  // Opening a fifo for reading normally waits for a writer, and there is none here, so the test
  // would hang if openInside waited.
  ASSERT_EQ(::mkfifo(dir.Sub("w/fifo").c_str(), 0644), 0);

  struct Case {
    std::string rel;
    bool ok;
    bool absent;
  };
  const Case kCases[] = {
      {"in/file", true, false},      {"near", true, false},  {"in/parent/in/file", true, false},
      {"up", false, false},          {"abs", false, false},  {"in/parent/../secret", false, false},
      {"in", false, false},          {"fifo", false, false}, {"missing", false, true},
      {"in/file/below", false, true}};
  for (const Case& c : kCases) {
    auto f = openInside(w, c.rel);
    EXPECT_EQ(bool(f), c.ok) << c.rel;
    if (f) continue;
    // Failures come in two kinds. A path that leads to nothing is ErrNotExist, including
    // in/file/below, where a file stands in the place of a folder. Everything else refused here is
    // ErrOutside, even the folder in and the fifo, which lie inside but are not regular files.
    EXPECT_EQ(f.error().Is(base::ErrNotExist), c.absent) << c.rel << f.error().Text();
    if (!c.absent) {
      EXPECT_TRUE(f.error().Is(ErrOutside)) << c.rel << f.error().Text();
    }
  }

  // A refused source must leave no destination file behind.
  auto copied = copyOutside(w, "up", dir.Sub("cache/up"));
  EXPECT_FALSE(copied);
  EXPECT_FALSE(base::Exists(dir.Sub("cache/up")));
}

// writeInside has three outcomes: an error, success holding true when the file was written, and
// success holding false when it was skipped. The checks therefore look at the result first and at
// its value second.
TEST(Confinement, WritingReplacesLinksAndSkipsFoldersOutside) {
  TempDir dir;
  std::string w = dir.Sub("w");
  dir.Write("victim", "original");
  ASSERT_TRUE(base::MakeDirs(dir.Sub("elsewhere"), 0755));
  ASSERT_TRUE(base::MakeDirs(w, 0755));
  ASSERT_EQ(::symlink(dir.Sub("victim").c_str(), dir.Sub("w/target").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), dir.Sub("w/out").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.Sub("w/dangling").c_str()), 0);

  auto a = writeInside(w, "target", "new", 0644);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(*a);
  EXPECT_EQ(*base::ReadFile(dir.Sub("victim")), "original") << "not written through the link";
  // Lstat looks at the name itself, so this shows that the link was replaced by a regular file and
  // not merely followed to one.
  auto info = base::Lstat(dir.Sub("w/target"));
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(*base::ReadFile(dir.Sub("w/target")), "new");

  auto b = writeInside(w, "out/file", "x", 0644);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_FALSE(*b) << "a folder that resolves outside is skipped";
  EXPECT_FALSE(base::Exists(dir.Sub("elsewhere/file")));

  // The target of this link does not exist. The write must neither create it nor replace the link
  // with a folder, so the file is skipped.
  auto c = writeInside(w, "dangling/file", "x", 0644);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE(*c);

  // Missing folders on the way are created, and the requested mode reaches the file.
  auto d = writeInside(w, "new/deep/file.sh", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(base::Stat(dir.Sub("w/new/deep/file.sh"))->mode & 0777, 0755u);

  ASSERT_TRUE(base::MakeDirs(dir.Sub("w/afolder"), 0755));
  EXPECT_FALSE(writeInside(w, "afolder", "x", 0644)) << "a folder at the name is an error";
  // Here the result is dereferenced, because a name that climbs out counts as skipped and not as
  // an error, unlike the folder in the line above.
  EXPECT_FALSE(*writeInside(w, "../escape", "x", 0644));
  EXPECT_FALSE(base::Exists(dir.Sub("escape")));
}

// On success only standard output is returned, so err is missing from the text. On failure the
// error text is standard error with the surrounding spaces trimmed, or the exit status when the
// command printed nothing there.
TEST(ExecOut, OutputOrTheErrorText) {
  auto ctx = base::Context::Background();
  auto ok = execOut(ctx, "sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "out\n");
  auto bad = execOut(ctx, "sh", {"-c", "echo '  broken  ' >&2; exit 3"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "broken");
  auto quiet = execOut(ctx, "sh", {"-c", "exit 3"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Text(), "exit status 3");
}

}  // namespace
}  // namespace wendrix::runner
