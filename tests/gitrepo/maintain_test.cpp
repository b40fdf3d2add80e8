// Git maintenance of one repository with the real git.
#include "gitrepo/maintain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "support/gitfixture.h"
#include "support/testutil.h"

namespace wendrix::gitrepo {
namespace {

// Restores PATH when the test ends.
class PathGuard {
 public:
  PathGuard() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {}
  ~PathGuard() { ::setenv("PATH", saved_.c_str(), 1); }
  const std::string& saved() const { return saved_; }

 private:
  std::string saved_;
};

std::string findGit(const std::string& path) {
  for (const auto& dir : base::Split(path, ":")) {
    std::string candidate = dir + "/git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "git";
}

int packCount(const std::string& bare) {
  int n = 0;
  auto names = base::ListDir(bare + "/objects/pack");
  for (const auto& name : names.value_or(std::vector<std::string>{}))
    if (name.ends_with(".pack")) ++n;
  return n;
}

// Processes whose command line names the folder and "gc" (a detached collection would be one).
int gcProcessesOn(const std::string& dir) {
  int n = 0;
  for (const auto& pid : base::ListDir("/proc").value_or(std::vector<std::string>{})) {
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = base::ReadFile("/proc/" + pid + "/cmdline");
    if (!cmdline) continue;
    std::vector<std::string> args = base::Split(*cmdline, std::string(1, '\0'));
    bool names_dir = false, is_gc = false;
    for (const auto& a : args) {
      if (base::Contains(a, dir)) names_dir = true;
      if (a == "gc") is_gc = true;
    }
    if (names_dir && is_gc) ++n;
  }
  return n;
}

// A bare repository with four packs and a pack limit of two, so "gc --auto" has work to do.
std::string manyPacks(const testing::TempDir& tmp) {
  testing::RepoBuilder b(tmp.Sub("work"));
  b.Write("a.txt", "a\n");
  b.Commit("first", 1700000000);
  std::string bare = b.Bare(tmp.Sub("repo.git"));
  testing::Git({"repack", "-a", "-d", "-q"}, bare);
  for (int i = 0; i < 3; ++i) {
    b.Write("a.txt", "a" + std::to_string(i) + "\n");
    b.Commit("more", 1700000000 + i + 1);
    testing::Git({"push", "-q", bare, "main"}, b.work());  // Small: arrives as loose objects.
    testing::Git({"repack", "-d", "-q"}, bare);
  }
  testing::Git({"config", "gc.autoPackLimit", "2"}, bare);
  return bare;
}

TEST(Maintain, CollectsInTheForegroundUnderNice) {
  testing::TempDir tmp;
  std::string bare = manyPacks(tmp);
  ASSERT_EQ(packCount(bare), 4);
  PathGuard path;
  std::string git = findGit(path.saved());
  // A nice that notes its arguments and runs the rest.
  std::string log = tmp.Sub("nice.log");
  std::string nice =
      tmp.Write("bin/nice", "#!/bin/sh\necho \"$*\" >> '" + log + "'\nshift 2\nexec \"$@\"\n");
  ::chmod(nice.c_str(), 0755);
  ::setenv("PATH", (tmp.Sub("bin") + ":" + path.saved()).c_str(), 1);

  MaintResult res = Maintain(base::Context::Background(), git, bare);
  EXPECT_TRUE(res.OK) << res.Error;
  EXPECT_EQ(res.Error, "");
  EXPECT_EQ(res.Dir, bare);
  EXPECT_GT(res.Duration.count(), 0);
  // The collection was done when Maintain returned, and nothing of it is left running.
  EXPECT_EQ(packCount(bare), 1);
  EXPECT_EQ(gcProcessesOn(bare), 0);
  EXPECT_FALSE(base::Exists(bare + "/gc.pid"));

  std::string prefix =
      "-n 19 " + git + " -c gc.autoDetach=false -c maintenance.autoDetach=false -C " + bare +
      " -c core.hooksPath=" + bare + "/hooks -c core.fsmonitor=false";
  EXPECT_EQ(*base::ReadFile(log), prefix + " gc --auto\n" + prefix +
                                      " maintenance run --task=loose-objects\n" + prefix +
                                      " maintenance run --task=incremental-repack\n");

  // Without nice on the search path git runs directly.
  ::setenv("PATH", tmp.Sub("nowhere").c_str(), 1);
  ASSERT_TRUE(base::RemoveAll(log));
  res = Maintain(base::Context::Background(), git, bare);
  EXPECT_TRUE(res.OK) << res.Error;
  EXPECT_FALSE(base::Exists(log));
}

TEST(Maintain, Failures) {
  MaintResult empty = Maintain(base::Context::Background(), "git", "");
  EXPECT_FALSE(empty.OK);
  EXPECT_EQ(empty.Error, "leeg pad");

  testing::TempDir tmp;
  MaintResult missing = Maintain(base::Context::Background(), "git", tmp.Sub("gone.git"));
  EXPECT_FALSE(missing.OK);
  EXPECT_TRUE(base::Contains(missing.Error, "cannot change to")) << missing.Error;

  // A cancelled context stops git and is reported, never passed off as success.
  std::string bare = testing::EmptyBare(tmp.Sub("empty.git"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  MaintResult cancelled = Maintain(ctx, "git", bare);
  EXPECT_FALSE(cancelled.OK);
  EXPECT_NE(cancelled.Error, "");
}

TEST(Maintain, SkippableTaskFailures) {
  struct Case {
    const char* text;
    bool skippable;
  };
  const Case kCases[] = {
      {"git: 'maintenance' is not a git command. See 'git --help'.", true},
      {"error: unknown subcommand: run", true},
      {"Unknown command", true},
      {"No pack files to repack", true},
      {"nothing to repack", true},
      {"Nothing to do", true},
      {"fatal: bad object HEAD", false},
  };
  EXPECT_TRUE(isSkippableMaint(nullptr));
  for (const auto& c : kCases) {
    Error err(c.text);
    EXPECT_EQ(isSkippableMaint(&err), c.skippable) << c.text;
  }
}

}  // namespace
}  // namespace wendrix::gitrepo
