// The self-update handshake files: refs, the token comparison, the state files and their
// modes, the log tail, the freshness of "running", and the start of the unit through a
// systemctl of the test's own first on PATH.
#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "support/testutil.h"

namespace wendrix::update {
namespace {

using namespace std::chrono_literals;

// The tests call the update functions directly and check what these leave behind: a returned
// value, an error text, or the bytes and permission bits of a file in a temporary directory. The
// state files are read back both raw and through ReadStatus, so the form on disk and the parsed
// form are checked apart. The token and systemctl tests change the process environment and undo
// that at their end, as it is shared. modeOf gives 0 when stat fails, so a missing file can't
// match an expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(Update, ValidRef) {
  const struct {
    std::string ref;
    bool ok;
  } kCases[] = {
      {"", true},
      {"main", true},
      {"v1.2.3", true},
      {"feature/x_y-z", true},
      {"0123abcdef", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"a..b", false},
      {"a@{1}", false},
      // Refs git itself refuses.
      {"a.lock", false},
      {"a/.b", false},
      {"a//b", false},
      {"a/b.lock/c", false},
      {"a/", false},
      {"a.", false},
      {"-x", false},
      {".x", false},
      {"_x", false},
      {"/x", false},
      {"a b", false},
      {"a\nb", false},
  };
  // The table pins the length limit from both sides, 200 characters pass and 201 do not, and
  // accepts the empty ref.
  for (const auto& c : kCases) EXPECT_EQ(ValidRef(c.ref), c.ok) << c.ref;
}

TEST(Update, EqualAndToken) {
  EXPECT_TRUE(Equal("s3cret", "s3cret"));
  // Two empty strings count as unequal, so an unset token, which Token() gives as "", can't be
  // matched by sending nothing.
  EXPECT_FALSE(Equal("", ""));
  EXPECT_FALSE(Equal("", "x"));
  EXPECT_FALSE(Equal("s3cret", "s3creT"));
  ::setenv("WENDRIX_UPDATE_TOKEN", "   ", 1);
  EXPECT_EQ(Token(), "");
  ::setenv("WENDRIX_UPDATE_TOKEN", " tok \n", 1);
  EXPECT_EQ(Token(), "tok");
  ::unsetenv("WENDRIX_UPDATE_TOKEN");
  EXPECT_EQ(Token(), "");
}

TEST(Update, StateFilesAreWrittenWholeWithTheirModes) {
  testing::TempDir dir;
  const std::string state = dir.Sub("state");
  EXPECT_EQ(WriteRequest("", "main").error().Text(), "state-map ontbreekt");
  EXPECT_EQ(WriteStatus("", {}).error().Text(), "state-map ontbreekt");
  // The dereference relies on a missing file being a success with an empty status, not an error.
  EXPECT_EQ(ReadStatus(state)->Result, "") << "no file: no status";
  ASSERT_TRUE(WriteRequest(state, ""));
  // An empty ref still leaves a file with one empty line, so the request itself exists.
  EXPECT_EQ(*base::ReadFile(state + "/update-request"), "\n");
  ASSERT_TRUE(WriteRequest(state, "v2"));
  EXPECT_EQ(*base::ReadFile(state + "/update-request"), "v2\n");
  EXPECT_EQ(modeOf(state + "/update-request"), 0640u);
  ASSERT_TRUE(WriteStatus(state, {"", "v2", "waiting", ""}));
  EXPECT_EQ(modeOf(state + "/update-status.json"), 0644u);
  std::string text = *base::ReadFile(state + "/update-status.json");
  // The time was passed empty, so the writer fills it in; the empty error leaves no key behind
  // "result".
  EXPECT_THAT(text, ::testing::StartsWith("{\"time\":\"20"));
  EXPECT_THAT(text, ::testing::EndsWith("Z\",\"sha\":\"v2\",\"result\":\"waiting\"}\n"));
  auto back = ReadStatus(state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SHA, "v2");
  EXPECT_EQ(back->Result, "waiting");
  ASSERT_TRUE(WriteStatus(state, {"2026-01-01T00:00:00Z", "v2", "failed", "start"}));
  EXPECT_EQ(ReadStatus(state)->Error, "start");
  // Replaces the "failed" status: unparsable text reads as an empty status, like no file.
  dir.Write("state/update-status.json", "{not json");
  EXPECT_EQ(ReadStatus(state)->Result, "");
}

TEST(Update, LogTailHasWholeLinesOnly) {
  testing::TempDir dir;
  EXPECT_EQ(*ReadLogTail(dir.path(), 200), "") << "no log";
  // 300 KiB of numbered lines: the tail comes from the last 256 KiB, starting on a whole line.
  std::string log;
  for (int i = 0; log.size() < 300 * 1024; ++i)
    log += "line " + std::to_string(i) + " xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
  dir.Write("update.log", log);
  auto tail = ReadLogTail(dir.path(), 200);
  ASSERT_TRUE(tail);
  // The 200 lines take about 10 KB, well inside the window, so cutting the whole log must give the
  // same text.
  EXPECT_EQ(*tail, lastLines(log, 200));
  // The final newline is dropped, which leaves 199 separators between 200 lines.
  EXPECT_EQ(std::count(tail->begin(), tail->end(), '\n'), 199);
  // More lines than the log holds, so only the byte window limits the result.
  auto all = ReadLogTail(dir.path(), 1'000'000);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->starts_with("line ")) << "the cut first line is dropped";
  EXPECT_LE(all->size(), 256u * 1024);
  EXPECT_EQ(lastLines("a\nb\nc\n\n", 2), "b\nc");
  EXPECT_EQ(lastLines("a\nb", 5), "a\nb");
  EXPECT_EQ(lastLines("a", 0), "");
}

TEST(Update, FreshRunning) {
  const base::Time now = base::FromUnix(1'800'000'000);
  auto at = [&](std::chrono::seconds ago) { return base::FormatRFC3339(now - ago); };
  EXPECT_TRUE(FreshRunning({at(29min), "", "running", ""}, 30min, now));
  EXPECT_FALSE(FreshRunning({at(31min), "", "running", ""}, 30min, now));
  EXPECT_FALSE(FreshRunning({at(1min), "", "waiting", ""}, 30min, now));
  // A start slightly in the future still counts, as clocks differ: 59 s ahead is fresh, 120 s
  // ahead is not.
  EXPECT_TRUE(FreshRunning({at(-59s), "", "running", ""}, 30min, now));
  EXPECT_FALSE(FreshRunning({at(-120s), "", "running", ""}, 30min, now));
  EXPECT_FALSE(FreshRunning({"yesterday", "", "running", ""}, 30min, now));
}

TEST(Update, StartSystemdRunsTheUnitAndReportsItsOutput) {
  testing::TempDir dir;
  const std::string args = dir.Sub("args");
  dir.Write("bin/systemctl", "#!/bin/sh\necho \"$@\" >> " + args +
                                 "\nif [ -n \"$FAIL\" ]; then echo \"  $FAIL  \"; exit 3; fi\n");
  ASSERT_EQ(::chmod(dir.Sub("bin/systemctl").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir.Sub("bin") + ":" + path).c_str(), 1);
  ASSERT_TRUE(StartSystemd(base::Context::Background()));
  EXPECT_EQ(*base::ReadFile(args), "start --no-block wendrix-update.service\n");
  ::setenv("FAIL", "boom", 1);
  auto failed = StartSystemd(base::Context::Background());
  ASSERT_FALSE(failed);
  // The padding is trimmed from the command's output before it becomes the error text.
  EXPECT_EQ(failed.error().Text(), "systemctl: boom");
  ::unsetenv("FAIL");
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace wendrix::update
