/*
 * Tests the file helpers against a real temporary folder: replacing a file in one step, creating
 * it only if it is absent, the wording and kind of errors, and the handling of paths. The
 * replacing write is tested the hard way, by killing a child process in the middle of its work and
 * reading what is left.
 */
#include "base/files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "support/testutil.h"

namespace wendrix::base {
namespace {

TEST(WriteFileAtomic, AKilledWriterLeavesTheOldOrTheNewContentNeverATornFile) {
  testing::TempDir dir;
  std::string path = dir.Sub("settings.json");
  const std::string a(4 << 20, 'a');
  const std::string b(4 << 20, 'b');
  // This first write gives the file its old content, so the read below succeeds even if the child
  // is killed before it finishes a write.
  ASSERT_TRUE(WriteFileAtomic(path, a));
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    // A failed fork gives -1, and kill with -1 would signal every process it may reach, so the
    // test has to stop here.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)WriteFileAtomic(path, i % 2 ? a : b);
    }
    // The wait grows from 3 ms to 80 ms in the last round, so that the kill lands at different
    // points of the 4 MiB writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 7));
    kill(pid, SIGKILL);
    // Once the child is reaped nobody writes any more, so the read sees a settled file.
    waitpid(pid, nullptr, 0);
    auto got = ReadFile(path);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == a || *got == b) << "torn file after round " << round;
  }
}

TEST(WriteFileAtomic, KeepsTheRequestedMode) {
  testing::TempDir dir;
  std::string path = dir.Sub("hook");
  ASSERT_TRUE(WriteFileAtomic(path, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(WriteFileAtomic(path, "#!/bin/sh\nexit 0\n", 0755));
  // The second write replaces an existing file and must still leave it executable; the mode
  // compared holds the permission bits alone.
  EXPECT_EQ(Stat(path)->mode, 0755u);
  EXPECT_EQ(*ReadFile(path), "#!/bin/sh\nexit 0\n");
}

TEST(WriteFileExclusive, OnlyTheFirstWriterWins) {
  testing::TempDir dir;
  std::string path = dir.Sub("secret.key");
  ASSERT_TRUE(WriteFileExclusive(path, "first", 0600));
  auto second = WriteFileExclusive(path, "second", 0600);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrExist)) << second.error().Text();
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(Stat(path)->mode, 0600u);
  EXPECT_EQ(ListDir(dir.path())->size(), 1u) << "temporary file left behind";
}

TEST(Files, ErrorsNameTheOperationAndPath) {
  auto r = ReadFile("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open /nonexistent/x: no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrNotExist));
}

TEST(Files, MakeDirsAndPaths) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Sub("a/b/c"), 0750));
  EXPECT_TRUE(IsDir(dir.Sub("a/b/c")));
  EXPECT_TRUE(MakeDirs(dir.Sub("a/b/c"), 0750));
  struct Case {
    std::string in, want;
  };
  // Going up removes the component before it, so a//b/./c/.. gives a/b. At the root there is
  // nothing to remove, and a leading .. of a relative path has to stay.
  for (const Case& c : {Case{"a//b/./c/..", "a/b"}, Case{"/../x", "/x"}, Case{"", "."},
                        Case{"../a", "../a"}, Case{"/", "/"}})
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(DirName("/etc/wendrix/config.yml"), "/etc/wendrix");
  EXPECT_EQ(BaseName("/etc/wendrix/"), "wendrix");
  EXPECT_EQ(JoinPath("/etc/wendrix", "images/x"), "/etc/wendrix/images/x");
}

}  // namespace
}  // namespace wendrix::base
