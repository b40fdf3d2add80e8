// The server streams what it serves whole: while the real git client clones a repository of
// about 200 MB that does not compress, or curl reads a 64 MiB file through the API, the serve
// process's peak resident memory stays far below that size. Heavy (it builds the repositories
// first), so CTest runs it alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gitsite.h"

namespace wendrix::e2e {
namespace {

constexpr std::size_t kFiles = 20;
constexpr std::size_t kFileSize = 10 << 20;  // 20 files of 10 MiB: about 200 MB in all.

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long statusKB(pid_t pid, const std::string& key) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return -1;
  for (const auto& line : base::Split(*text, "\n")) {
    if (!line.starts_with(key + ":")) continue;
    auto fields = base::Fields(line.substr(key.size() + 1));
    return fields.empty() ? -1 : std::stol(fields[0]);
  }
  return -1;
}

TEST(GitHTTPMemory, CloneOfALargeRepositoryStreams) {
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "large", "public");

  // Fill the repository on disk: random files committed without compression, pushed into the
  // bare repository through its hook (as a maintainer) and packed. Random files have no deltas,
  // so git does not look for them (pack.window=0): among twenty files of 10 MiB that search
  // took the push and the repack most of a minute of processor time.
  std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  for (std::size_t i = 0; i < kFiles; ++i)
    WriteRandomFile(work + "/part" + std::to_string(i) + ".bin", kFileSize, i + 1);
  ASSERT_EQ(site.Git({"-c", "core.compression=0", "add", "-A"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"commit", "-q", "-m", "large"}, work).exit_code, 0);
  std::string head = base::Trim(site.Git({"rev-parse", "HEAD"}, work).out);
  base::Command push;
  push.argv = {"git",  "-c", "pack.compression=0", "-c",  "pack.window=0",
               "push", "-q", site.Bare(repo),      "main"};
  push.env = testing::GitTestEnv();
  push.env->Set("WENDRIX_ROLE", "maintainer");
  push.dir = work;
  auto pushed = base::Run(Ctx(), push);
  ASSERT_TRUE(pushed && pushed->ok()) << (pushed ? pushed->err : pushed.error().Text());
  ASSERT_EQ(site.Git({"-C", site.Bare(repo), "-c", "pack.compression=0", "-c", "pack.window=0",
                      "repack", "-adq"})
                .exit_code,
            0);
  ASSERT_TRUE(base::RemoveAll(work));
  auto pack = site.Git({"-C", site.Bare(repo), "count-objects", "-v"});
  EXPECT_THAT(pack.out, ::testing::HasSubstr("size-pack: 2"));  // 2xx xxx KiB.

  site.Start();
  ASSERT_EQ(Curl(site.URL("/healthz")).code, 200);
  pid_t pid = site.server->pid();
  long before = statusKB(pid, "VmHWM");
  ASSERT_GT(before, 0);

  std::string clone = site.dir.Sub("clone.git");
  auto cloned = site.Git({"clone", "-q", "--bare", site.URL(repo), clone});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err << site.server->Out();
  EXPECT_EQ(base::Trim(site.Git({"-C", clone, "rev-parse", "main"}).out), head);

  long after = statusKB(pid, "VmHWM");
  std::cout << "serve peak RSS: " << before / 1024 << " MiB before the clone, " << after / 1024
            << " MiB after it\n";
  // The pack is about 200 MiB; a server that held it would peak above that.
  EXPECT_LT(after - before, 32 * 1024) << "the peak grew while the pack streamed";
  // The whole process under the sanitizers, with every page family loaded; far below the pack.
  EXPECT_LT(after, 192 * 1024);
}

TEST(GitHTTPMemory, FileReadOfTheAPIStreams) {
  constexpr std::size_t kSize = 64 << 20;
  GitSite site;
  store::User ann = site.User("ann");
  store::Repo repo = site.Repo(ann, "big", "public");
  std::string work = site.dir.Sub("work");
  ASSERT_EQ(site.Git({"init", "-q", "--initial-branch", "main", work}).exit_code, 0);
  ASSERT_TRUE(base::MakeDirs(work + "/data", 0755));
  WriteRandomFile(work + "/data/big.bin", kSize, 7);
  ASSERT_EQ(site.Git({"-c", "core.compression=0", "add", "-A"}, work).exit_code, 0);
  ASSERT_EQ(site.Git({"commit", "-q", "-m", "big"}, work).exit_code, 0);
  site.Start();
  auto pushed = site.Git(
      {"-c", "pack.compression=0", "push", "-q", site.URL(repo, "ann", site.Token(ann)), "main"},
      work);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err << site.server->Out();
  // The push's processing follows its answer: over before the peak is taken, so that the peak
  // grows by the file read alone.
  ASSERT_TRUE(site.PushesProcessed());
  pid_t pid = site.server->pid();
  long before = statusKB(pid, "VmHWM");
  ASSERT_GT(before, 0);

  auto got = Curl(site.URL("/api/v1/projects/ann/big/repository/files/data/big.bin"));
  ASSERT_EQ(got.code, 200) << got.body.substr(0, 200);
  ASSERT_EQ(got.body.size(), kSize);
  EXPECT_TRUE(got.body == base::ReadFile(work + "/data/big.bin").value_or("")) << "other bytes";

  long after = statusKB(pid, "VmHWM");
  std::cout << "serve peak RSS: " << before / 1024 << " MiB before the file read, " << after / 1024
            << " MiB after it\n";
  // A server that held the file would peak at least 64 MiB higher.
  EXPECT_LT(after - before, 24 * 1024) << "the peak grew while the file streamed";
}

}  // namespace
}  // namespace wendrix::e2e
